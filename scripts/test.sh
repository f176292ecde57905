#!/usr/bin/env bash
# Installs what the build needs (Debian 12), builds velmarod and its tools, and runs every test:
# first in a plain build, then in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# Exits non-zero as soon as anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAROD_TOOLS=ON -DVELMAROD_TESTS=ON -DVELMAROD_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELMAROD_SANITIZE=ON -DVELMAROD_TOOLS=ON -DVELMAROD_TESTS=ON -DVELMAROD_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j "$jobs")

# The join fuzzer: a replay of its committed corpus, then a short bounded run.
bash scripts/fuzz.sh 60

# Leaks of memory or files, on the success path and on every failure path of the end-to-end tests.
bash scripts/valgrind.sh
