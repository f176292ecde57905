#!/usr/bin/env bash
# Benchmark: velmarod against decompressing the same files with other tools.
#
# For the generated infrared (2750 x 2750) and visible (11000 x 11000) sample images it reports:
#   - wall time, medians of alternating runs of `velmarod PREFIX` with its default threads, with
#     VELMAROD_THREADS=1, and with VELMAROD_DECODER=libbzip2 (the passes on one thread with
#     libbzip2, the reference); of `bzip2 -dc` of the same ten files into one output file; of
#     `lbzip2 -d -n 2` and `lbzip2 -d -n 1` of the same; and their ratios;
#   - CPU time (user and system, all threads), medians of the same runs, and its ratios: velmarod
#     on one thread against `bzip2 -dc` (the same work with libbzip2) and `lbzip2 -d -n 1`;
#   - peak resident memory (GNU time) of velmarod on 1, 2, 3 and 10 threads, of the reference, of
#     bzip2 and of lbzip2;
#   - instruction counts (valgrind --tool=callgrind, repeatable to within 0.1 %; all threads
#     together) of velmarod on one thread, of the reference and of `bzip2 -dc`.
#
# Usage: bench/bench.sh [ir|vis|batch|overhead|watch|all] [RUNS]     (default: all, 5 runs)
#        (batch: velmarod-batch, see bench_batch and bench_overhead; overhead: that part alone,
#        on OVERHEAD_IMAGES images, 2000 by default; watch: velmarod-watch's latency)
# Needs: a Release build (made here in build-bench/), bzip2, lbzip2, valgrind, GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
which_sets=${1:-all}
runs=${2:-5}

bash scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELMAROD_TESTS=OFF -DVELMAROD_TOOLS=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target velmarod velmarod-sample >/dev/null
tool=$PWD/build-bench/velmarod
sample=$PWD/build-bench/tools/velmarod-sample
work=${BENCH_DIR:-$PWD/build-bench/data}
mkdir -p "$work"

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
# Wall time of a command in seconds, to the millisecond (GNU time's are hundredths).
seconds() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    echo "$EPOCHREALTIME - $start" | bc -l | awk '{printf "%.3f\n", $1}'
}
# Wall time and CPU time (user and system, of all its threads) of a command, in seconds: "WALL CPU".
wall_and_cpu() {
    local TIMEFORMAT='%R %U %S' times
    times=$({ time "$@" >/dev/null 2>&1; } 2>&1) || true
    awk '{printf "%.3f %.3f\n", $1, $2 + $3}' <<<"$times"
}
peak_kb() { /usr/bin/time -f %M -o "$work/time.txt" "$@" >/dev/null 2>&1; cat "$work/time.txt"; }
# Instructions executed by a command, its standard output thrown away (user-space work is the
# same whatever the output is).
instructions() {
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" >/dev/null 2>&1 || true
    awk '/^summary:/ {print $2}' "$work/callgrind.out"
    rm -f "$work/callgrind.out"
}

bench_set() {
    local kind=$1 dir="$work/$1" prefix
    if [ ! -f "$dir/.complete" ]; then
        rm -rf "$dir" && mkdir -p "$dir"
        "$sample" "$kind" "$dir" >/dev/null 2>&1
        touch "$dir/.complete"
    fi
    prefix=$(cd "$dir" && ls *_001.bz2 | sed 's/001\.bz2$//')
    local segments=("$dir/$prefix"0??.bz2)
    local compressed decompressed
    compressed=$(cat "${segments[@]}" | wc -c)

    cd "$dir"
    # The commands compared, by name, run in turn in every round.
    local names=(velmarod one reference bzip2 lbzip2-2 lbzip2-1)
    declare -A command=(
        [velmarod]="$tool $prefix"
        [one]="env VELMAROD_THREADS=1 $tool $prefix"
        [reference]="env VELMAROD_DECODER=libbzip2 $tool $prefix"
    )
    declare -A walls=() cpus=()
    local name wall cpu
    for ((i = 0; i < runs; i++)); do
        for name in "${names[@]}"; do
            case $name in
            bzip2) read -r wall cpu < <(wall_and_cpu sh -c 'exec bzip2 -dc "$@" > bzip2.out' sh "${segments[@]}") ;;
            lbzip2-2) read -r wall cpu < <(wall_and_cpu sh -c 'exec lbzip2 -d -n 2 -c "$@" > bzip2.out' sh "${segments[@]}") ;;
            lbzip2-1) read -r wall cpu < <(wall_and_cpu sh -c 'exec lbzip2 -d -n 1 -c "$@" > bzip2.out' sh "${segments[@]}") ;;
            *) read -r wall cpu < <(wall_and_cpu ${command[$name]}) ;;
            esac
            walls[$name]+="$wall "
            cpus[$name]+="$cpu "
        done
    done
    "$tool" "$prefix" 2>/dev/null && mv "$prefix" fast.out
    env VELMAROD_DECODER=libbzip2 "$tool" "$prefix" 2>/dev/null
    cmp -s "$prefix" fast.out || { echo "velmarod's output differs from the reference's" >&2 && exit 1; }
    rm -f fast.out
    decompressed=$(wc -c < "$prefix")
    declare -A wall_median=() cpu_median=()
    for name in "${names[@]}"; do
        wall_median[$name]=$(printf '%s\n' ${walls[$name]} | median)
        cpu_median[$name]=$(printf '%s\n' ${cpus[$name]} | median)
    done
    local peaks=() threads
    for threads in 1 2 3 10; do
        peaks+=("$threads threads $(peak_kb env VELMAROD_THREADS=$threads "$tool" "$prefix") kB")
    done
    local reference_peak bzip2_peak lbzip2_peak
    reference_peak=$(peak_kb env VELMAROD_DECODER=libbzip2 "$tool" "$prefix")
    bzip2_peak=$(peak_kb bzip2 -dc "${segments[@]}")
    lbzip2_peak=$(peak_kb lbzip2 -d -n 2 -c "${segments[@]}")

    local one_ir reference_ir bzip2_ir
    one_ir=$(VELMAROD_THREADS=1 instructions "$tool" "$prefix")
    reference_ir=$(VELMAROD_DECODER=libbzip2 instructions "$tool" "$prefix")
    bzip2_ir=$(instructions bzip2 -dc "${segments[@]}")
    rm -f bzip2.out "$prefix"
    cd - >/dev/null

    ratio() { echo "$1 / $2" | bc -l; }
    printf '\n%s: %s segment files, %s bytes compressed, %s bytes joined (%.2f x); %s CPUs, default threads %s\n' \
        "$kind" "${#segments[@]}" "$compressed" "$decompressed" "$(ratio "$decompressed" "$compressed")" \
        "$(nproc)" "$(($(nproc) < 10 ? $(nproc) : 10))"
    printf '  medians of %d alternating runs, wall / CPU seconds:\n' "$runs"
    for name in "${names[@]}"; do
        printf '    %-10s %7.3f / %7.3f\n' "$name" "${wall_median[$name]}" "${cpu_median[$name]}"
    done
    printf '  wall time:   velmarod / lbzip2 -d -n 2 %.3f   velmarod / bzip2 -dc %.3f   reference / bzip2 -dc %.3f\n' \
        "$(ratio "${wall_median[velmarod]}" "${wall_median[lbzip2-2]}")" \
        "$(ratio "${wall_median[velmarod]}" "${wall_median[bzip2]}")" \
        "$(ratio "${wall_median[reference]}" "${wall_median[bzip2]}")"
    printf '  CPU time:    velmarod, 1 thread / bzip2 -dc %.3f   velmarod, 1 thread / lbzip2 -d -n 1 %.3f\n' \
        "$(ratio "${cpu_median[one]}" "${cpu_median[bzip2]}")" \
        "$(ratio "${cpu_median[one]}" "${cpu_median[lbzip2-1]}")"
    printf '  peak memory: velmarod on %s; reference %s kB; bzip2 -dc %s kB; lbzip2 -d -n 2 %s kB\n' \
        "$(IFS=,; echo "${peaks[*]}" | sed 's/,/, /g')" "$reference_peak" "$bzip2_peak" "$lbzip2_peak"
    printf '  instructions: velmarod, 1 thread %s   reference %s   bzip2 -dc %s   (1 thread / bzip2 -dc %.3f)\n' \
        "$one_ir" "$reference_ir" "$bzip2_ir" "$(ratio "$one_ir" "$bzip2_ir")"
}

# velmarod-batch: ten infrared images (2750 x 2750, ten hours of one day) joined by
# `velmarod-batch -j 2` against ten `velmarod` runs one after the other; medians of alternating
# runs of both, and their wall time ratio.
bench_batch() {
    local dir="$work/batch" batch=$PWD/batch/velmarod-batch prefixes=() hour
    if [ ! -f "$dir/.complete" ]; then
        rm -rf "$dir" && mkdir -p "$dir/images"
        for hour in 00 01 02 03 04 05 06 07 08 09; do
            "$sample" ir "$dir/images" --time "20261215${hour}00" >/dev/null 2>&1
        done
        touch "$dir/.complete"
    fi
    for hour in 00 01 02 03 04 05 06 07 08 09; do
        prefixes+=("$dir/images/IMG_FD01IR1_20261215${hour}00_")
    done
    local sequential_times=() threaded_times=() batch_times=()
    for ((i = 0; i < runs; i++)); do
        sequential_times+=("$(seconds env VELMAROD_THREADS=1 sh -c 'for p; do "$0" "$p" || exit 1; done' "$tool" "${prefixes[@]}")")
        threaded_times+=("$(seconds sh -c 'for p; do "$0" "$p" || exit 1; done' "$tool" "${prefixes[@]}")")
        rm -rf "$dir/out"
        batch_times+=("$(seconds "$batch" -j 2 --velmarod "$tool" --out "$dir/out" "$dir/images")")
    done
    for prefix in "${prefixes[@]}"; do
        cmp -s "$prefix" "$dir/out/${prefix##*/}" || { echo "velmarod-batch joined ${prefix##*/} wrongly" >&2 && exit 1; }
    done
    local sequential_median threaded_median batch_median
    sequential_median=$(printf '%s\n' "${sequential_times[@]}" | median)
    threaded_median=$(printf '%s\n' "${threaded_times[@]}" | median)
    batch_median=$(printf '%s\n' "${batch_times[@]}" | median)
    printf '\nbatch: ten infrared images, %d cores\n' "$(nproc)"
    printf '  wall time, median of %d:  ten velmarod in a row, 1 thread each %ss   the same with default threads %ss   velmarod-batch -j 2 %ss\n' \
        "$runs" "$sequential_median" "$threaded_median" "$batch_median"
    printf '  ratios:                   batch / in a row, 1 thread %.3f   batch / in a row, default threads %.3f\n' \
        "$(echo "$batch_median / $sequential_median" | bc -l)" "$(echo "$batch_median / $threaded_median" | bc -l)"
}

# velmarod-batch's own cost per image, on many small images (20 x 20 pixels, ten segments each,
# hard links of one generated set): the CPU time (user and system, of every process) and the
# wall time of `velmarod-batch -j 1` and `-j 2` against velmarod's own runs one after the other,
# each started directly, all of them with VELMAROD_THREADS=1 (bench/cpu_time.py counts the CPU of the processes it waits for);
# medians of alternating runs. The overhead per image is the batch's CPU per image less
# velmarod's own.
bench_overhead() {
    local dir="$work/overhead" count=${OVERHEAD_IMAGES:-2000} i file
    if [ ! -f "$dir/.complete-$count" ]; then
        rm -rf "$dir" && mkdir -p "$dir/one" "$dir/images"
        "$sample" ir "$dir/one" --size 20 >/dev/null 2>&1
        for ((i = 0; i < count; i++)); do
            for file in "$dir"/one/*.bz2; do ln "$file" "$dir/images/IMG_$(printf %05d "$i")_${file: -7}"; done
        done
        touch "$dir/.complete-$count"
    fi
    local python=/usr/bin/python3 cpu=$PWD/bench/cpu_time.py own=() one=() two=() one_wall=() two_wall=() own_wall=()
    for ((i = 0; i < runs; i++)); do
        read -r wall seconds < <("$python" "$cpu" --each "$tool" "$dir/images")
        own+=("$seconds") && own_wall+=("$wall")
        rm -rf "$dir/out"
        read -r wall seconds < <(VELMAROD_THREADS=1 "$python" "$cpu" "$PWD/batch/velmarod-batch" -j 1 --velmarod "$tool" --out "$dir/out" "$dir/images")
        one+=("$seconds") && one_wall+=("$wall")
        rm -rf "$dir/out"
        read -r wall seconds < <("$python" "$cpu" "$PWD/batch/velmarod-batch" -j 2 --velmarod "$tool" --out "$dir/out" "$dir/images")
        two+=("$seconds") && two_wall+=("$wall")
    done
    [ "$(ls "$dir/out" | grep -c '^IMG_[0-9]*_$')" = "$count" ] || { echo "velmarod-batch did not join every image" >&2 && exit 1; }
    rm -rf "$dir/out"
    per() { echo "$1 * 1000 / $count" | bc -l | awk '{printf "%.1f", $1}'; }
    local own_cpu one_cpu two_cpu
    own_cpu=$(printf '%s\n' "${own[@]}" | median)
    one_cpu=$(printf '%s\n' "${one[@]}" | median)
    two_cpu=$(printf '%s\n' "${two[@]}" | median)
    printf '\nbatch overhead: %d images of 20 x 20 pixels, %d cores, medians of %d\n' "$count" "$(nproc)" "$runs"
    printf '  per image, CPU:   velmarod alone %s ms   velmarod-batch -j 1 %s ms   -j 2 %s ms\n' \
        "$(per "$own_cpu")" "$(per "$one_cpu")" "$(per "$two_cpu")"
    printf '  per image, wall:  velmarod alone, in a row %s ms   velmarod-batch -j 1 %s ms   -j 2 %s ms\n' \
        "$(per "$(printf '%s\n' "${own_wall[@]}" | median)")" "$(per "$(printf '%s\n' "${one_wall[@]}" | median)")" \
        "$(per "$(printf '%s\n' "${two_wall[@]}" | median)")"
    printf '  overhead per image (CPU over velmarod alone):  -j 1 %s ms   -j 2 %s ms\n' \
        "$(per "$(echo "$one_cpu - $own_cpu" | bc -l)")" "$(per "$(echo "$two_cpu - $own_cpu" | bc -l)")"
}

# velmarod-watch's latency: segments of an infrared image (2750 x 2750) arriving one a second;
# the time from the close of the last one to the joined file in place, against velmarod's own
# join (bench/watch_latency.py).
bench_watch() {
    local dir="$work/watch"
    if [ ! -f "$dir/.complete" ]; then
        rm -rf "$dir" && mkdir -p "$dir/segments"
        "$sample" ir "$dir/segments" >/dev/null 2>&1
        touch "$dir/.complete"
    fi
    printf '\nwatch: ten infrared segments arriving one a second, %d runs\n' "$runs"
    /usr/bin/python3 bench/watch_latency.py "$PWD/batch/velmarod-watch" "$tool" "$dir/segments" "$dir/run" "$runs"
}

case $which_sets in
    ir | vis) bench_set "$which_sets" ;;
    batch) bench_batch && bench_overhead ;;
    overhead) bench_overhead ;;
    watch) bench_watch ;;
    all) bench_set ir && bench_set vis && bench_batch && bench_overhead && bench_watch ;;
    *) echo "usage: bench/bench.sh [ir|vis|all|batch|overhead|watch] [RUNS]" >&2 && exit 2 ;;
esac
