#!/bin/sh
# Install what building and testing need (Debian), build everything with
# AddressSanitizer and UndefinedBehaviorSanitizer, and run every test.
set -e
cd "$(dirname "$0")/.."
sh tools/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DWP_SANITIZE=ON
cmake --build build-test -j "$jobs"
cd build-test
ctest --output-on-failure -j "$jobs" --timeout 900
