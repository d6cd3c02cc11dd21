#!/bin/sh
# SPDX-License-Identifier: MIT
# Install what building and testing need (Debian), build everything with
# AddressSanitizer and UndefinedBehaviorSanitizer, and run every test.
set -e
cd "$(dirname "$0")/.."
sh tools/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
# Every part named: a tool that is missing stops the build, rather than
# leave its part and its tests out.
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DWP_SANITIZE=ON \
    -DWP_BUILD_DOS=ON -DWP_BUILD_WINDOWS=ON -DWP_BUILD_FUZZERS=ON -DWP_BUILD_QEMU_TESTS=ON -DWP_WITH_ICU=ON
cmake --build build-test -j "$jobs"
cd build-test
ctest --output-on-failure -j "$jobs" --timeout 900
