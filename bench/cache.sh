#!/usr/bin/env bash
# Benchmark: a join of the visible sample image (10 x 24 MB decompressed) with a cache of decoded
# segments (VELMAROD_CACHE), against the same join without one, as a station has it: the nine
# earlier segments warmed by velmarod-warm as they arrived, the last one not.
#
# Reports, medians of RUNS alternating runs on the CPUs CPUS (default 0,1: two of them), wall time:
#   cold        velmarod without a cache
#   storing     velmarod with an empty cache (what storing every segment costs a cold join)
#   9 cached    velmarod with nine segments' entries in the cache (segment 5's, the largest, not)
#   10 cached   velmarod with every entry in the cache
#   warm one    velmarod-warm of segment 5 alone (what a station spends on a segment as it arrives)
# and the ratios to cold (wanted: 9 cached within 0.25 of cold). Every join's output is compared
# with the reference's.
#
# Usage: bench/cache.sh [RUNS]   (default 5; BENCH_DIR: where the sample set lives, CPUS: as above)
# Needs: what bench/bench.sh needs to build (a Release build in build-bench/), GNU time, bc.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
cpus=${CPUS:-0,1}

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELMAROD_TESTS=OFF -DVELMAROD_TOOLS=ON \
    -DVELMAROD_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target velmarod velmarod-warm velmarod-sample >/dev/null
tool=$PWD/build-bench/velmarod
warm=$PWD/build-bench/velmarod-warm
sample=$PWD/build-bench/tools/velmarod-sample
work=${BENCH_DIR:-$PWD/build-bench/data}
mkdir -p "$work"
work=$(cd "$work" && pwd)
unset VELMAROD_THREADS VELMAROD_DECODER VELMAROD_CACHE VELMAROD_CACHE_MB

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
seconds() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    echo "$EPOCHREALTIME - $start" | bc -l | awk '{printf "%.3f\n", $1}'
}

dir=$work/vis
if [ ! -f "$dir/.complete" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    "$sample" vis "$dir" >/dev/null 2>&1
    touch "$dir/.complete"
fi
cd "$dir"
prefix=$(ls *_001.bz2 | sed 's/001\.bz2$//')
last=${prefix}005.bz2
cache=$work/cache
entry() { echo "$cache/$(sha256sum "$1" | cut -c1-64)"; }
"$tool" "$prefix" 2>/dev/null
cp "$prefix" "$work/reference"
rm -rf "$cache"
VELMAROD_CACHE=$cache "$warm" "$prefix"0??.bz2
check() { cmp -s "$prefix" "$work/reference" || { echo "bench/cache.sh: $1: output differs" >&2; exit 1; }; }

declare -A times
names=(cold storing "9 cached" "10 cached" "warm one")
for ((r = 0; r < runs; r++)); do
    rm -f "$prefix"
    times[cold]+="$(seconds taskset -c "$cpus" "$tool" "$prefix") "
    check cold
    rm -rf "$cache.empty" "$prefix"
    times[storing]+="$(VELMAROD_CACHE=$cache.empty seconds taskset -c "$cpus" "$tool" "$prefix") "
    check storing
    rm -f "$(entry "$last")" "$prefix"
    times["9 cached"]+="$(VELMAROD_CACHE=$cache seconds taskset -c "$cpus" "$tool" "$prefix") "
    check "9 cached"
    VELMAROD_CACHE=$cache "$warm" "$last"
    rm -f "$prefix"
    times["10 cached"]+="$(VELMAROD_CACHE=$cache seconds taskset -c "$cpus" "$tool" "$prefix") "
    check "10 cached"
    rm -f "$(entry "$last")"
    times["warm one"]+="$(VELMAROD_CACHE=$cache seconds taskset -c "$cpus" "$warm" "$last") "
done
rm -rf "$cache.empty"
cold=$(tr ' ' '\n' <<<"${times[cold]}" | grep . | median)
printf '%-10s %8s %8s\n' "" "wall s" "/ cold"
for name in "${names[@]}"; do
    m=$(tr ' ' '\n' <<<"${times[$name]}" | grep . | median)
    printf '%-10s %8.3f %8.2f\n' "$name" "$m" "$(echo "$m / $cold" | bc -l)"
done
echo "(medians of $runs runs on CPUs $cpus; segment 5: $(stat -c %s "$last") compressed bytes)"
