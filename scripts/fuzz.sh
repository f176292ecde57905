#!/usr/bin/env bash
# Builds the join fuzzer with clang (in build-fuzz/), replays the committed corpus (fuzz/corpus/:
# the seeds and every input that once found a fault), then fuzzes for a bounded time with one
# process. New inputs go to build-fuzz/corpus/, findings to build-fuzz/artifacts/; a finding
# makes the script fail. Then the same for the bzip2 decoder's fuzzer (fuzz/decoder-corpus/,
# build-fuzz/decoder-corpus/ and build-fuzz/decoder-artifacts/), for a shorter time.
#
# It is run by hand (see doc/testing.md), for as long as a change to the parsing or the decoder
# deserves: scripts/test.sh replays both corpora and checks the seeds in each of its test builds,
# but fuzzes no further.
#
#   bash scripts/fuzz.sh [SECONDS [DECODER_SECONDS]]     (default 90 and 30)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-90}
decoder_seconds=${2:-30}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMAROD_FUZZ=ON -DVELMAROD_TESTS=OFF -DVELMAROD_TOOLS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target velmarod_fuzzer velmarod_fuzz_seeds \
    velmarod_decoder_fuzzer
fuzzer=build-fuzz/fuzz/velmarod_fuzzer

# The committed seeds are what the generator writes (as FuzzCorpus.SeedsAreTheGenerators checks
# in the test builds).
bash fuzz/seeds_test.sh build-fuzz/fuzz/velmarod_fuzz_seeds fuzz/corpus

# Runs the fuzzer with the given arguments, its output kept in a log: a summary when it passes,
# the end of the log (the finding's report) when it fails.
run_fuzzer() {
    local log=build-fuzz/fuzz.log
    if "$fuzzer" "$@" >"$log" 2>&1; then
        grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^Done |^stat::' "$log" || true
    else
        local status=$?
        tail -n 80 "$log"
        echo "fuzzer failed (status $status); its log: $log"
        exit "$status"
    fi
}

echo "replaying fuzz/corpus"
run_fuzzer -runs=0 fuzz/corpus

echo "fuzzing for $seconds s"
mkdir -p build-fuzz/corpus build-fuzz/artifacts
run_fuzzer build-fuzz/corpus fuzz/corpus -dict=fuzz/velmarod.dict -max_len=4096 -timeout=20 \
    -rss_limit_mb=2048 -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=build-fuzz/artifacts/

fuzzer=build-fuzz/fuzz/velmarod_decoder_fuzzer
echo "replaying fuzz/decoder-corpus"
run_fuzzer -runs=0 fuzz/decoder-corpus

echo "fuzzing the decoder for $decoder_seconds s"
mkdir -p build-fuzz/decoder-corpus build-fuzz/decoder-artifacts
run_fuzzer build-fuzz/decoder-corpus fuzz/decoder-corpus -max_len=8192 -timeout=20 \
    -rss_limit_mb=2048 -max_total_time="$decoder_seconds" -print_final_stats=1 \
    -artifact_prefix=build-fuzz/decoder-artifacts/
