#!/usr/bin/env bash
# A Windows program under wine64 as a command of its own, for a test that starts a program by
# its path and stops it with a signal (tests/live/*.mjs): ADCBOARD_WINE, the wine64 loader, runs
# ADCBOARD_WINE_PROGRAM with the arguments given. exec: the signal reaches wine itself.
exec "$ADCBOARD_WINE" "$ADCBOARD_WINE_PROGRAM" "$@"
