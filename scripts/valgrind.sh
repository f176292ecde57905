#!/usr/bin/env bash
# Runs the end-to-end tests with the tool under valgrind (in build-valgrind/): a memory error,
# memory not freed at exit or a file left open fails them (see scripts/valgrind-run.sh), on the
# success path and on every failure path that the tests take. Left to the other builds: the tests
# that run the tool in-process (the sanitizer build), those that run it with a resource limit
# (valgrind needs descriptors and memory of its own), the many runs with threads that cannot start,
# and the runs killed in the middle of their output (valgrind reports all that a killed process
# still held). Then the bzip2 decoder's tests (its table of streams against libbzip2, its refusals
# and its interface) with the test program itself under valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAROD_TESTS=ON -DVELMAROD_TOOLS=OFF \
    -DVELMAROD_TEST_LAUNCHER="$PWD/scripts/valgrind-run.sh" >/dev/null
cmake --build build-valgrind -j "$(nproc)"
(cd build-valgrind &&
    ctest --output-on-failure -j "$(nproc)" -R '^(Join|DriverTest|Fault)\.' \
        -E '^Fault\.(EveryRecordTypeAtShortLengths|SegmentVanishesAfterItsStreamWasReleased|TransientFaultsOnThreadsNeverShow|KilledInTheMiddleOfItsOutput)$')
bash scripts/valgrind-run.sh build-valgrind/tests/velmarod_tests \
    --gtest_filter='BlockSizes/DifferentialTable.*:Decoder*:HandMade*' --gtest_brief=1
