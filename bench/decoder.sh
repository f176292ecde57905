#!/usr/bin/env bash
# Benchmark of our bzip2 decoder (src/bzip2/) against libbzip2, and lbzip2 as a reference, on the
# infrared (2750 x 2750) and visible (11000 x 11000) sample sets of velmarod-sample.
#
# For each set, RUNS rounds, each of: libbzip2 and our decoder on the same compressed bytes in
# memory (velmarod_decoder_bench, one thread, CPU time), then `lbzip2 -d -n 1` on the same files
# (CPU time, user + system, its output thrown away). Prints the medians as MB/s of decompressed
# bytes, the speed ratios, the median time of each stage of our decoder (measured from outside it,
# in a run of its own), and the speed of the scan for block magics over the compressed bytes. The first round also
# checks that both decoders give the same bytes. With CALLGRIND=1, also the instructions of each
# decoder on the infrared set (valgrind --tool=callgrind: repeatable to well within 1 %).
#
# Usage: bench/decoder.sh [ir|vis|all] [RUNS]     (default: all, 5 runs)
# Needs: a Release build with -DVELMAROD_BENCH=ON (made here in build-bench/), lbzip2, GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
which_sets=${1:-all}
runs=${2:-5}

bash scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELMAROD_TESTS=OFF -DVELMAROD_TOOLS=ON \
    -DVELMAROD_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target velmarod_decoder_bench velmarod-sample >/dev/null
bench=$PWD/build-bench/velmarod_decoder_bench
sample=$PWD/build-bench/tools/velmarod-sample
work=${BENCH_DIR:-$PWD/build-bench/data}
mkdir -p "$work"

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

bench_set() {
    local kind=$1 dir="$work/$1"
    if [ ! -f "$dir/.complete" ]; then
        rm -rf "$dir" && mkdir -p "$dir"
        "$sample" "$kind" "$dir" >/dev/null 2>&1
        touch "$dir/.complete"
    fi
    local segments=("$dir"/*_0??.bz2)
    local rows="$work/$kind.runs" check=()
    : >"$rows"
    for ((i = 0; i < runs; i++)); do
        ((i == 0)) || check=(--no-check)
        local line lbzip2
        line=$("$bench" --raw --runs 1 "${check[@]}" "${segments[@]}")
        /usr/bin/time -f '%U %S' -o "$work/time.txt" lbzip2 -d -n 1 -c "${segments[@]}" >/dev/null
        lbzip2=$(awk '{print $1 + $2}' "$work/time.txt")
        echo "$line $lbzip2" >>"$rows"
    done
    local bytes libbzip2 ours symbols bwt output scan compressed lbzip2
    bytes=$(awk 'NR == 1 {print $1}' "$rows")
    libbzip2=$(awk '{print $2}' "$rows" | median)
    ours=$(awk '{print $3}' "$rows" | median)
    symbols=$(awk '{print $4}' "$rows" | median)
    bwt=$(awk '{print $5}' "$rows" | median)
    output=$(awk '{print $6}' "$rows" | median)
    scan=$(awk '{print $7}' "$rows" | median)
    compressed=$(awk 'NR == 1 {print $8}' "$rows")
    lbzip2=$(awk '{print $9}' "$rows" | median)
    awk -v kind="$kind" -v n="${#segments[@]}" -v runs="$runs" -v bytes="$bytes" -v lib="$libbzip2" \
        -v ours="$ours" -v lbz="$lbzip2" -v sym="$symbols" -v bwt="$bwt" -v out="$output" \
        -v scan="$scan" -v compressed="$compressed" 'BEGIN {
        mb = bytes / 1e6
        printf "\n%s: %d segment files, %d bytes decompressed; CPU time, one thread, median of %d\n", kind, n, bytes, runs
        printf "  libbzip2 (in memory)     %7.3f s  %6.1f MB/s\n", lib, mb / lib
        printf "  lbzip2 -d -n 1 (files)   %7.3f s  %6.1f MB/s\n", lbz, mb / lbz
        printf "  our decoder (in memory)  %7.3f s  %6.1f MB/s\n", ours, mb / ours
        printf "  speed ratios: ours / libbzip2 %.3f   ours / lbzip2 -d -n 1 %.3f   lbzip2 / libbzip2 %.3f\n", lib / ours, lbz / ours, lib / lbz
        printf "  our stages: tables, Huffman and MTF %.3f s (%.0f %%), inverse BWT %.3f s (%.0f %%), final run-length stage, CRC and output %.3f s (%.0f %%)\n", sym, 100 * sym / ours, bwt, 100 * bwt / ours, out, 100 * out / ours
        printf "  scan for block magics (bzip2/markers.h): %.4f s, %.0f MB/s of %d compressed bytes\n", scan, compressed / 1e6 / scan, compressed
    }'
    if [ "${CALLGRIND:-0}" = 1 ] && [ "$kind" = ir ]; then
        local who counts=()
        for who in libbzip2 ours; do
            valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
                "$bench" --runs 1 --no-check --only "$who" "${segments[@]}" >/dev/null 2>&1
            counts+=("$(awk '/^summary:/ {print $2}' "$work/callgrind.out")")
            rm -f "$work/callgrind.out"
        done
        awk -v lib="${counts[0]}" -v ours="${counts[1]}" 'BEGIN {
            printf "  instructions (whole program, files read once): libbzip2 %.0f, ours %.0f, ratio %.3f\n", lib, ours, lib / ours }'
    fi
}

case $which_sets in
    ir | vis) bench_set "$which_sets" ;;
    all) bench_set ir && bench_set vis ;;
    *) echo "usage: bench/decoder.sh [ir|vis|all] [RUNS]" >&2 && exit 2 ;;
esac
