#!/usr/bin/env bash
# Stage: the tree follows .clang-format
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "clang-format: $(git ls-files '*.cpp' '*.h' | wc -l) files formatted"
