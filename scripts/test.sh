#!/usr/bin/env bash
# Installs what the build needs (Debian 12), builds velmarod and its tools, and runs every check,
# stopping with a non-zero status at the first failure (doc/testing.md says why each is there and
# how long it takes on two CPUs):
#   1. a plain build (warnings are errors) and all of its tests: unit tests, end-to-end tests of
#      the binary, the tools' tests, the fuzz corpora replayed and the seeds checked, and the tests
#      of the front ends (velmarod-batch, velmarod-watch) and of the Debian package; those of the
#      front ends and the package, which mostly wait, run in the background beside the stages
#      that follow, and are waited for before the last;
#   2. the tool built with clang's -Wthread-safety, warnings as errors: the lock rules that the
#      code declares (src/parallel/mutex.h) checked by the compiler;
#   3. the same tests in a build with AddressSanitizer and UndefinedBehaviorSanitizer, but for
#      those of the front ends and the package (scripts, which would only run the tool slower);
#   4. the same in a build with ThreadSanitizer (the tool's threads and their hand-back to one
#      thread), but for the tests of what runs on one thread only (the decoder's tables, the
#      tools, which this build leaves out);
#   5. the end-to-end tests of the plain build with the tool under valgrind, and the decoder on a
#      few real streams (scripts/valgrind.sh).
# Fuzzing beyond the corpora is run by hand: scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's time (wall clock, whole seconds) on standard output as it ends, and all of them at
# the end.
stage_name="" stage_start=$SECONDS timings=()
stage() {
    if [ -n "$stage_name" ]; then
        local line
        line=$(printf '%-28s %4d s' "$stage_name" $((SECONDS - stage_start)))
        echo "== time: $line"
        timings+=("$line")
    fi
    stage_name=$1 stage_start=$SECONDS
}

stage install
bash scripts/install-deps.sh

jobs=$(nproc)
options=(-DVELMAROD_TESTS=ON -DVELMAROD_WERROR=ON)

stage "plain build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAROD_TOOLS=ON "${options[@]}" >/dev/null
cmake --build build -j "$jobs"

stage "thread-safety build"
# The tool alone: it compiles every source, among them all that take a lock (the fast path's);
# the tests take none of the tool's locks of their own.
cmake -S . -B build-thread-safety -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
    -DVELMAROD_THREAD_SAFETY=ON -DVELMAROD_WERROR=ON >/dev/null
cmake --build build-thread-safety -j "$jobs" --target velmarod

stage "plain tests"
# The tests labelled front-end (velmarod-batch, velmarod-watch, the package) take minutes of
# waiting and little CPU: they run in the background, in a process group of their own (ended if
# this script ends first), while the other stages take the CPUs.
front_log=build/front-end-tests.log
setsid bash -c 'cd build && exec ctest --output-on-failure -L "^front-end$"' >"$front_log" 2>&1 &
front=$!
trap 'kill -- -"$front" 2>/dev/null || true' EXIT
(cd build && ctest --output-on-failure -j "$jobs" -LE '^front-end$')

stage "asan build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELMAROD_SANITIZE=ON -DVELMAROD_TOOLS=ON \
    "${options[@]}" >/dev/null
cmake --build build-asan -j "$jobs"

stage "asan tests"
(cd build-asan && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j "$jobs")

stage "tsan build"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAROD_TSAN=ON -DVELMAROD_TOOLS=OFF \
    "${options[@]}" >/dev/null
cmake --build build-tsan -j "$jobs"

stage "tsan tests"
# ThreadSanitizer looks at what runs on several threads: the fast path, its hand-back, every
# end-to-end table on any number of threads. The decoder's own tables and the tools run on one
# thread, slowly under it; the plain and the AddressSanitizer builds check them (and this build
# does not make the tools).
one_thread='^(Crc|Huffman|InverseBwt|Markers|Portable|BlockSizes/|DecoderAccepts|DecoderRefuses|HandMadeStreams|FuzzCorpus[.]DecoderReplay|HeaderPass[.]NeverGrows|tools[.])'
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --output-on-failure -j "$jobs" -E "$one_thread")

stage "front-end tests (wait)"
front_status=0
wait "$front" || front_status=$?
trap - EXIT
echo "the front-end tests of the plain build, run in the background:"
cat "$front_log"
[ "$front_status" -eq 0 ] || exit "$front_status"

stage valgrind
bash scripts/valgrind.sh build

stage ""
printf '== time: %s\n' "${timings[@]}"
echo "== time: total $SECONDS s"
