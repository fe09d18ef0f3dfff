// Asking a program to end: the stop flag the recorder and the live bench watch, set when the
// user or the system asks, so that a recording in progress is finished (its header and sidecar
// written) before the program ends.
//
// Linux: SIGINT (Ctrl-C), SIGTERM and SIGHUP (the terminal closed, the SSH connection dropped)
// set it; SIGPIPE and SIGXFSZ are ignored, so that a closed pipe or a file size limit is a
// write error rather than the end of the process.
//
// Windows: the console's Ctrl-C and Ctrl-Break set it. Closing the console window, logging off
// and shutting down set it too, but there Windows ends the process as soon as the handler
// returns (and about 5 s after the event in any case): the handler holds on until the program
// says it has finished, for up to those 5 s.
#pragma once

#include <atomic>

namespace stopRequests {

void install(std::atomic<bool>& stop);

// The program has written what it had to: a handler holding the process lets go.
void finished();

// install() for its lifetime, finished() at its end: made before the work, it is destroyed
// after it, whatever way the work returns.
class Handled {
public:
    explicit Handled(std::atomic<bool>& stop) { install(stop); }
    ~Handled() { finished(); }
    Handled(const Handled&) = delete;
    Handled& operator=(const Handled&) = delete;
};

} // namespace stopRequests
