#!/usr/bin/env bash
# Runs the end-to-end tests with the tool under valgrind: a memory error, memory not freed at exit
# or a file left open fails them (see scripts/valgrind-run.sh), on the success path and on every
# failure path that the tests take, on one thread and on several (the tests' runs on 1 and 3
# threads; the other builds take every count), and with a cache of decoded segments (three of the
# cache's end-to-end tests: stored cold, read warm on both paths, two at once, a failing segment;
# RunOnAnyThreads makes its runs with a cache without a launcher). Left to the other builds: the tests that run the
# tool in-process (the sanitizer build), those that run it with a resource limit (valgrind needs
# descriptors and memory of its own), the many runs with threads that cannot start, and the runs
# killed in the middle of their output (valgrind reports all that a killed process still held).
# Beside them, the bzip2 decoder's tests on a few real streams (libbzip2's at block sizes 1 and 9,
# the hand-made ones), its interface and one of each refusal, with the test program itself under
# valgrind; the sweeps over every block size, cut and flipped bit are left to the other builds.
#
#   bash scripts/valgrind.sh [BUILD]
#
# BUILD is a build directory with the tests (scripts/test.sh passes its plain build, build/), whose
# tests start the tool through the launcher that VELMAROD_TEST_LAUNCHER names. Without it,
# build-valgrind/ is configured and built.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
build=${1:-}
if [ -z "$build" ]; then
    build=build-valgrind
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAROD_TESTS=ON \
        -DVELMAROD_TOOLS=OFF >/dev/null
    cmake --build "$build" -j "$jobs"
fi
export VELMAROD_TEST_LAUNCHER="$PWD/scripts/valgrind-run.sh"

# The decoder's tests in one process, beside the end-to-end tests, which ctest runs -j "$jobs".
decoder_tests='BlockSizes/DifferentialTable.EveryStreamDecodesToLibbzip2sBytes/0'    # block size 1
decoder_tests+=':BlockSizes/DifferentialTable.EveryStreamDecodesToLibbzip2sBytes/8'  # block size 9
decoder_tests+=':HandMadeStreams.*:DecoderInterface.*:DecoderReader.*'
decoder_tests+=':DecoderRefuses.FieldsOutOfRangeAndChecksThatDoNotMatch'
decoder_log=$(mktemp)
trap 'rm -f "$decoder_log"' EXIT
bash scripts/valgrind-run.sh "$build/tests/velmarod_tests" --gtest_filter="$decoder_tests" \
    --gtest_brief=1 >"$decoder_log" 2>&1 &
decoder=$!

status=0
(cd "$build" &&
    ctest --output-on-failure -j "$jobs" \
        -R '^((Join|DriverTest|Fault)\.|CacheJoin\.(AFailingSegmentIsNeverCached|UsesWhatAHitGives|TwoFillingOneEntryAtOnce)$)' \
        -E '^Fault\.(EveryRecordTypeAtShortLengths|SegmentVanishesAfterItsStreamWasReleased|TransientFaultsOnThreadsNeverShow|KilledInTheMiddleOfItsOutput)$') ||
    status=1
wait "$decoder" || status=1
echo "the decoder's tests under valgrind:"
cat "$decoder_log"
exit "$status"
