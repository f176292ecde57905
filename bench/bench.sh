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
#   - peak resident memory (GNU time) of velmarod on 1, 2, 3, 10 and 64 threads, each beside
#     `lbzip2 -d -n` on as many, of the reference and of bzip2;
#   - instruction counts (valgrind --tool=callgrind, repeatable to within 0.1 %; all threads
#     together) of velmarod on one thread, of the reference and of `bzip2 -dc`.
#
# compressors: the infrared set's segments as other compressors write them (see bench_compressors):
# velmarod on its default threads and on one against `lbzip2 -d -n 2`, `lbzip2 -d -n 1` and the
# reference, whether the fast path joined each set without libbzip2 (velmarod_traced's trace), and
# the wall time ratios velmarod / `lbzip2 -d -n 2` (at most 0.6 wanted) and, where one segment is a
# stream that our decoder refuses, velmarod / reference (at most 0.6 wanted).
#
# scaling2: what the second CPU gives (see bench_scaling2): velmarod on two threads against one
# (the visible set: at most 0.53 wanted; the visible set's segment 5 alone: at most 0.6) and
# against `lbzip2 -d -n 2` (every set: at most 0.35 wanted).
#
# scaling: the fast path's schedule replayed on 1 to 64 cores (bench/scaling.py) from the CPU time
# of every unit of work of a join on one thread, against lbzip2's best case on as many cores (see
# bench_scaling), for the infrared and visible sets and the visible set's segment 5 alone.
#
# station: a receiving station (see bench_station): the segments of the visible and the infrared
# image moved into an incoming directory a few seconds apart, the time from the last one's arrival
# to the joined file at its place, with velmarod-watch warming and with --no-warm, on two CPUs
# and on all. Wanted: on the visible image, with warming, at most 0.25 of a cold join on two CPUs.
#
# Usage: bench/bench.sh [ir|vis|compressors|scaling2|cores|scaling|batch|overhead|watch|station|all] [RUNS]
#        (default: all, 5 runs; batch: velmarod-batch, see bench_batch and bench_overhead;
#        overhead: that part alone, on OVERHEAD_IMAGES images, 2000 by default; watch:
#        velmarod-watch's latency; station: STATION_GAP seconds between two segments of an
#        image, 2 by default)
# Needs: a Release build with -DVELMAROD_BENCH=ON (made here in build-bench/), bzip2, lbzip2,
# pbzip2, valgrind, GNU time, python3.
set -euo pipefail
cd "$(dirname "$0")/.."
which_sets=${1:-all}
runs=${2:-5}

bash scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELMAROD_TESTS=OFF -DVELMAROD_TOOLS=ON \
    -DVELMAROD_BENCH=ON >/dev/null
targets=(velmarod velmarod-sample)
# The traced tool and the maker of a refused segment, only for the modes that use them.
case $which_sets in
compressors | all) targets+=(velmarod_traced velmarod_refused_segment) ;;
scaling) targets+=(velmarod_traced) ;;
esac
case $which_sets in station | all) targets+=(velmarod-warm) ;; esac
cmake --build build-bench -j "$(nproc)" --target "${targets[@]}" >/dev/null
tool=$PWD/build-bench/velmarod
traced=$PWD/build-bench/velmarod_traced
sample=$PWD/build-bench/tools/velmarod-sample
work=${BENCH_DIR:-$PWD/build-bench/data}
mkdir -p "$work"
work=$(cd "$work" && pwd)
# velmarod as it runs by default, but where a run says otherwise.
unset VELMAROD_THREADS VELMAROD_DECODER VELMAROD_TRACE

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
# Wall time of a command in seconds, to the millisecond (GNU time's are hundredths).
seconds() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    echo "$EPOCHREALTIME - $start" | bc -l | awk '{printf "%.3f\n", $1}'
}
# Wall time and CPU time (user and system, of all its threads) of a command, in seconds: "WALL CPU".
# Each run writes a new file, as a join at a station or in the batch does: the outputs of the run
# before (the joined file, `$prefix` of the caller, and bzip2.out, lbzip2.out) are removed first,
# outside the timing. (Cutting the 242 MB of the visible image's last output to empty, and the flush
# that ext4 then does when the file is closed, cost some 0.17 s of wall time alone, whichever tool
# writes it.)
wall_and_cpu() {
    local TIMEFORMAT='%R %U %S' times
    rm -f -- ${prefix:+"$prefix"} bzip2.out lbzip2.out
    times=$({ time "$@" >/dev/null 2>&1; } 2>&1) || true
    awk '{printf "%.3f %.3f\n", $1, $2 + $3}' <<<"$times"
}
# velmarod's threads when VELMAROD_THREADS is not set: the CPUs it may run on, up to 256.
default_threads() { echo $(($(nproc) < 256 ? $(nproc) : 256)); }
# The sample set of `kind` (ir or vis) in the directory `dir`, made once.
sample_set() {
    local kind=$1 dir=$2
    if [ ! -f "$dir/.complete" ]; then
        rm -rf "$dir" && mkdir -p "$dir"
        "$sample" "$kind" "$dir" >/dev/null 2>&1
        touch "$dir/.complete"
    fi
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
    sample_set "$kind" "$dir"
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
    # velmarod's peak on N threads, each beside lbzip2's on as many.
    local peaks=() threads
    for threads in 1 2 3 10 64; do
        peaks+=("$threads threads $(peak_kb env VELMAROD_THREADS=$threads "$tool" "$prefix") kB (lbzip2 -d -n $threads $(peak_kb lbzip2 -d -n "$threads" -c "${segments[@]}") kB)")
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
        "$(nproc)" "$(default_threads)"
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

# --- Sets that other compressors wrote, and the second CPU --------------------------------------

fail() { echo "bench.sh: $*" >&2 && exit 1; }

# One of the commands compared, by name, in the current directory, on the set of the caller's
# `prefix` and `segments`: velmarod on its default threads, on one and on two threads, the
# reference, and lbzip2 decompressing the segments into one file.
run_command() {
    case $1 in
    velmarod) "$tool" "$prefix" ;;
    one) VELMAROD_THREADS=1 "$tool" "$prefix" ;;
    two) VELMAROD_THREADS=2 "$tool" "$prefix" ;;
    reference) VELMAROD_DECODER=libbzip2 "$tool" "$prefix" ;;
    lbzip2-2) lbzip2 -d -n 2 -c "${segments[@]}" >lbzip2.out ;;
    lbzip2-1) lbzip2 -d -n 1 -c "${segments[@]}" >lbzip2.out ;;
    *) fail "no command $1" ;;
    esac
}

# RUNS rounds, each of the commands named (run_command) in turn: the medians of their wall and CPU
# seconds (user and system, all threads) in wall_median and cpu_median, by name.
declare -A wall_median=() cpu_median=()
alternate() {
    local -A walls=() cpus=()
    local i name wall cpu
    for ((i = 0; i < runs; i++)); do
        for name; do
            read -r wall cpu < <(wall_and_cpu run_command "$name")
            walls[$name]+="$wall "
            cpus[$name]+="$cpu "
        done
    done
    for name; do
        wall_median[$name]=$(printf '%s\n' ${walls[$name]} | median)
        cpu_median[$name]=$(printf '%s\n' ${cpus[$name]} | median)
    done
}
# "WALL / CPU" of the command named, from the last alternate.
cell() { printf '%.3f / %.3f' "${wall_median[$1]}" "${cpu_median[$1]}"; }
ratio3() { echo "$1 / $2" | bc -l | awk '{printf "%.3f", $1}'; }

# Runs the reference once (its joined file kept as reference.out), then each of velmarod's runs
# named (run_command): stops the benchmark unless each ends normally and joins the same bytes.
same_as_reference() {
    local name status=0
    rm -f "$prefix" reference.out
    run_command reference >/dev/null 2>&1 || status=$?
    [ "$status" = 0 ] && [ -f "$prefix" ] || fail "the reference did not join $PWD/$prefix (status $status)"
    mv "$prefix" reference.out
    for name; do
        status=0
        run_command "$name" >/dev/null 2>&1 || status=$?
        [ "$status" = 0 ] && cmp -s "$prefix" reference.out ||
            fail "velmarod ($name) on $PWD/$prefix: status $status, or its joined file differs from the reference's"
        rm -f "$prefix"
    done
}

# How the fast path joined the set, from the first line of velmarod_traced's trace on its default
# threads ("join  fast|handedback  threads N  libbzip2 K ..."): "fast path, ours alone", "fast
# path, K by libbzip2" or "handed back". Its joined file too must be the reference's (kept by
# same_as_reference).
fast_path_of() {
    local status=0 fields=()
    rm -f trace.tsv "$prefix"
    VELMAROD_TRACE=$PWD/trace.tsv "$traced" "$prefix" >/dev/null 2>&1 || status=$?
    [ "$status" = 0 ] && cmp -s "$prefix" reference.out ||
        fail "velmarod_traced on $PWD/$prefix: status $status, or its joined file differs from the reference's"
    rm -f "$prefix"
    [ -s trace.tsv ] || { echo "no trace: not on the fast path" && return; }
    read -r -a fields < trace.tsv
    [ "${fields[0]}" = join ] && [ "${fields[4]}" = libbzip2 ] || fail "a trace that begins otherwise: ${fields[*]}"
    case ${fields[1]} in
    handedback) echo "handed back" ;;
    fast) if [ "${fields[5]}" = 0 ]; then echo "fast path, ours alone"; else echo "fast path, ${fields[5]} by libbzip2"; fi ;;
    *) fail "a trace that begins otherwise: ${fields[*]}" ;;
    esac
}

# The sets of bench_compressors, by name: how the decompressed content of each infrared segment is
# compressed again (lbzip2 on one thread: its output is the same on any number, which the making
# checks), and what the table calls the set. Two sets are bzip2 -9 but for one segment:
# `repeated`, whose segment 3 keeps its header and has its image bytes replaced by a short period,
# so that one block of 900 kB is an exact repetition (bench/repeated_segment.py); and `refused`,
# whose segment 5 is a stream that our decoder refuses, a tiny randomised block of image bytes
# amid the normal streams (velmarod_refused_segment).
compressor_sets=(bzip2-9 lbzip2-1 lbzip2-5 lbzip2-9 pbzip2-9 pbzip2-b1 bzip2-1 repeated refused)
declare -A compressor_command=(
    [bzip2-9]="bzip2 -9" [lbzip2-1]="lbzip2 -1 -n 1" [lbzip2-5]="lbzip2 -5 -n 1"
    [lbzip2-9]="lbzip2 -9 -n 1" [pbzip2-9]="pbzip2 -9" [pbzip2-b1]="pbzip2 -b1" [bzip2-1]="bzip2 -1"
    [repeated]="bzip2 -9" [refused]="bzip2 -9")
declare -A compressor_label=(
    [bzip2-9]="bzip2 -9" [lbzip2-1]="lbzip2 -1" [lbzip2-5]="lbzip2 -5" [lbzip2-9]="lbzip2 -9"
    [pbzip2-9]="pbzip2 -9" [pbzip2-b1]="pbzip2 -b1" [bzip2-1]="bzip2 -1"
    [repeated]="bzip2 -9, 3 repeated" [refused]="bzip2 -9, 5 refused")

make_compressor_sets() {
    local dir=$1 ir=$2 segment content set level differ=()
    [ -f "$dir/.complete" ] && return 0
    rm -rf "$dir" && mkdir -p "$dir/content"
    for segment in "$ir"/*_0??.bz2; do
        content=${segment##*/}
        bzip2 -dc "$segment" >"$dir/content/${content%.bz2}"
    done
    for set in "${compressor_sets[@]}"; do
        mkdir "$dir/$set"
        for content in "$dir"/content/*; do
            ${compressor_command[$set]} -c <"$content" >"$dir/$set/${content##*/}.bz2"
        done
    done
    for level in 1 5 9; do
        for content in "$dir"/content/*; do
            lbzip2 -$level -n 2 -c <"$content" | cmp -s - "$dir/lbzip2-$level/${content##*/}.bz2" ||
                differ+=("-$level ${content##*/}")
        done
    done
    if ((${#differ[@]})); then
        echo "lbzip2 wrote other bytes on two threads (-n 2) than on one: ${differ[*]}"
    else
        echo "lbzip2 -1, -5 and -9 wrote the same bytes on two threads (-n 2) as on one, for all ten segments"
    fi >"$dir/notes.txt"
    content=$(echo "$dir"/content/*_003)
    echo "segment 3 repeated: $(python3 bench/repeated_segment.py "$content" "$dir/repeated/${content##*/}.bz2")" \
        >>"$dir/notes.txt"
    content=$(echo "$dir"/content/*_005)
    "$PWD/build-bench/velmarod_refused_segment" "$content" "$dir/refused/${content##*/}.bz2"
    touch "$dir/.complete"
}

# velmarod on the infrared set as other compressors write it (see compressor_sets): on its
# default threads and on one, against `lbzip2 -d -n 2`, `lbzip2 -d -n 1` and the reference,
# medians of RUNS alternating runs; every run of velmarod checked against the reference's output,
# and how the fast path joined each set (velmarod_traced, once a set). Then the wall time ratios
# wanted: velmarod / `lbzip2 -d -n 2` at most 0.6 on every set but the refused one, and on that
# one velmarod / reference at most 0.6.
bench_compressors() {
    local dir="$work/compressors" ir="$work/ir" set prefix segments compressed fast note
    local above=() by_lbzip2=() refused_ratio=""
    sample_set ir "$ir"
    make_compressor_sets "$dir" "$ir"
    printf '\ncompressors: the infrared set (ten segments) decompressed and compressed again; %s CPUs, default threads %s\n' \
        "$(nproc)" "$(default_threads)"
    sed 's/^/  /' "$dir/notes.txt"
    printf '  medians of %d alternating runs, wall / CPU seconds; velmarod on its default threads and on one\n' "$runs"
    printf '  %-22s %9s  %-15s  %-15s  %-15s  %-15s  %-15s  %8s  %8s  %s\n' set "compressed" velmarod "1 thread" \
        "lbzip2 -d -n 2" "lbzip2 -d -n 1" reference "/lbzip2" "/ref" "joined by"
    for set in "${compressor_sets[@]}"; do
        cd "$dir/$set"
        segments=(*_0??.bz2)
        prefix=${segments[0]%0??.bz2}
        compressed=$(cat "${segments[@]}" | wc -c)
        same_as_reference velmarod one
        fast=$(fast_path_of)
        note=""
        bzip2 -dc "${segments[@]}" >bzip2.out
        lbzip2 -d -n 2 -c "${segments[@]}" >lbzip2.out 2>/dev/null && cmp -s bzip2.out lbzip2.out ||
            note=" (lbzip2 failed: its times are of a failed run)"
        alternate velmarod one lbzip2-2 lbzip2-1 reference
        rm -f "$prefix" reference.out bzip2.out lbzip2.out trace.tsv
        cd - >/dev/null
        local to_lbzip2 to_reference
        to_lbzip2=$(ratio3 "${wall_median[velmarod]}" "${wall_median[lbzip2-2]}")
        to_reference=$(ratio3 "${wall_median[velmarod]}" "${wall_median[reference]}")
        printf '  %-22s %6.2f MB  %-15s  %-15s  %-15s  %-15s  %-15s  %8s  %8s  %s%s\n' "${compressor_label[$set]}" \
            "$(echo "$compressed / 1000000" | bc -l)" "$(cell velmarod)" "$(cell one)" "$(cell lbzip2-2)" \
            "$(cell lbzip2-1)" "$(cell reference)" "$to_lbzip2" "$to_reference" "$fast" "$note"
        if [ "$set" = refused ]; then
            refused_ratio=$to_reference
            [ "$fast" = "fast path, 1 by libbzip2" ] || by_lbzip2+=("${compressor_label[$set]}: $fast")
        else
            (($(echo "$to_lbzip2 > 0.6" | bc))) && above+=("${compressor_label[$set]} $to_lbzip2")
            [ "$fast" = "fast path, ours alone" ] || by_lbzip2+=("${compressor_label[$set]}: $fast")
        fi
    done
    printf '  velmarod / lbzip2 -d -n 2, wall, at most 0.6 wanted on every set but the refused one: %s\n' \
        "$(((${#above[@]})) && echo "above on $(IFS=,; echo "${above[*]}" | sed 's/,/, /g')" || echo "so on every one")"
    printf '  velmarod / reference, wall, at most 0.6 wanted where segment 5 is refused: %s (%s)\n' "$refused_ratio" \
        "$( (($(echo "$refused_ratio > 0.6" | bc))) && echo above || echo within)"
    printf '  joined on the fast path by our decoder alone (the refused set: with its segment 5 by libbzip2): %s\n' \
        "$(((${#by_lbzip2[@]})) && echo "not so on $(IFS=';'; echo "${by_lbzip2[*]}" | sed 's/;/; /g')" || echo "so on every set")"
}

# What the second CPU gives: velmarod on two threads (VELMAROD_THREADS=2) against one, and against
# `lbzip2 -d -n 2`, medians of RUNS alternating runs, on the infrared and visible sets and on the
# visible set's segment 5 alone (a link to it in a directory of its own: one segment of some 27
# blocks); every run of velmarod checked against the reference's output. Wanted: on the visible
# set two threads at most 0.53 of one thread's wall time, on its segment 5 alone at most 0.6; on
# both sets two threads at most 0.45 of `lbzip2 -d -n 2`'s wall time.
# The infrared and visible sets, and the visible set's segment 5 alone in a directory of its own.
prepare_segment5() {
    local alone="$work/vis-segment5"
    sample_set ir "$work/ir"
    sample_set vis "$work/vis"
    if [ ! -f "$alone/.complete" ]; then
        rm -rf "$alone" && mkdir -p "$alone"
        ln "$work"/vis/*_005.bz2 "$alone/" 2>/dev/null || cp "$work"/vis/*_005.bz2 "$alone/"
        touch "$alone/.complete"
    fi
}

bench_scaling2() {
    local kind dir prefix segments
    prepare_segment5
    printf '\nscaling2: velmarod on two threads against one and against lbzip2 -d -n 2; %s CPUs%s\n' "$(nproc)" \
        "$( (($(nproc) >= 2)) || echo " (fewer than two: the threads share one)")"
    printf '  medians of %d alternating runs, wall / CPU seconds\n' "$runs"
    printf '  %-24s  %-15s  %-15s  %-15s  %-20s  %s\n' set "2 threads" "1 thread" "lbzip2 -d -n 2" \
        "2 / 1 thread, wall" "2 threads / lbzip2 -d -n 2, wall"
    for kind in ir vis vis-segment5; do
        cd "$work/$kind"
        segments=(*_0??.bz2)
        prefix=${segments[0]%0??.bz2}
        same_as_reference one two
        case $kind in
        vis-segment5)
            alternate two one lbzip2-2
            printf '  %-24s  %-15s  %-15s  %-15s  %-20s  %s\n' "visible, segment 5 alone" "$(cell two)" "$(cell one)" \
                "$(cell lbzip2-2)" "$(ratio3 "${wall_median[two]}" "${wall_median[one]}") (0.6)" \
                "$(ratio3 "${wall_median[two]}" "${wall_median[lbzip2-2]}") (0.35)" ;;
        *)
            alternate two one lbzip2-2
            printf '  %-24s  %-15s  %-15s  %-15s  %-20s  %s\n' "$([ "$kind" = ir ] && echo infrared || echo visible)" \
                "$(cell two)" "$(cell one)" "$(cell lbzip2-2)" \
                "$(ratio3 "${wall_median[two]}" "${wall_median[one]}")$([ "$kind" = vis ] && echo " (0.53)")" \
                "$(ratio3 "${wall_median[two]}" "${wall_median[lbzip2-2]}") (0.35)" ;;
        esac
        rm -f "$prefix" reference.out lbzip2.out
        cd - >/dev/null
    done
    printf '  (in parentheses: the most wanted)\n'
}

# scaling: the wall time that the fast path's schedule would reach on 1 to 64 cores
# (bench/scaling.py), replayed from the CPU time of each unit of work of one join on one thread
# (velmarod_traced; a thread alone, so that no other thread's work inflates its units), beside
# lbzip2's best case (the median CPU time of `lbzip2 -d -n 1` over RUNS runs, divided by the
# smaller of the cores and the number of blocks). The infrared and visible sets, and the visible
# set's segment 5 alone.
bench_scaling() {
    local kind prefix segments name lbzip2_cpu replay=$PWD/bench/scaling.py
    prepare_segment5
    printf '\nscaling: the fast path replayed on 1 to 64 cores against lbzip2 -d -n 1 / min(cores, blocks)\n'
    for kind in ir vis vis-segment5; do
        cd "$work/$kind"
        segments=(*_0??.bz2)
        prefix=${segments[0]%0??.bz2}
        same_as_reference one
        alternate one lbzip2-1
        lbzip2_cpu=${cpu_median[lbzip2-1]}
        rm -f trace.tsv "$prefix"
        VELMAROD_THREADS=1 VELMAROD_TRACE=$PWD/trace.tsv "$traced" "$prefix" >/dev/null 2>&1 &&
            cmp -s "$prefix" reference.out || fail "velmarod_traced on $PWD/$prefix joined otherwise"
        case $kind in ir) name=infrared ;; vis) name=visible ;; *) name="visible, segment 5 alone" ;; esac
        python3 "$replay" trace.tsv "$lbzip2_cpu" --name "$name"
        rm -f "$prefix" reference.out lbzip2.out trace.tsv
        cd - >/dev/null
    done
    printf '  (/ideal: velmarod / the ideal, at most 1.25 wanted; ratio: velmarod / lbzip2 best, at most 0.5 wanted)\n'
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

# A receiving station: the visible and the infrared image, their segments moved in STATION_GAP
# seconds apart (2 by default), infrared and visible in turn (bench/station.py); the time from
# the last segment's arrival to the joined file at its place, with warming (velmarod-warm beside
# velmarod, in build-bench/) and with --no-warm, in alternating runs, against velmarod's own cold
# join of the visible image; on CPUs 0 and 1, then on every CPU.
bench_station() {
    local cpus all
    sample_set ir "$work/ir"
    sample_set vis "$work/vis"
    all=$(taskset -pc $$ | sed 's/.*: //')
    for cpus in 0,1 "$all"; do
        printf '\nstation: visible and infrared segments arriving %s s apart, on CPUs %s, %d runs\n' \
            "${STATION_GAP:-2}" "$cpus" "$runs"
        PATH=$PWD/build-bench:$PATH taskset -c "$cpus" /usr/bin/python3 bench/station.py \
            "$PWD/batch/velmarod-watch" "$tool" "$work/vis" "$work/ir" "$work/station" "$runs" \
            "${STATION_GAP:-2}"
    done
}

case $which_sets in
    ir | vis) bench_set "$which_sets" ;;
    compressors) bench_compressors ;;
    scaling2) bench_scaling2 ;;
    cores) bench_set ir && bench_set vis && bench_scaling2 ;;
    scaling) bench_scaling ;;
    batch) bench_batch && bench_overhead ;;
    overhead) bench_overhead ;;
    watch) bench_watch ;;
    station) bench_station ;;
    all) bench_set ir && bench_set vis && bench_compressors && bench_scaling2 && bench_scaling && bench_batch && bench_overhead &&
        bench_watch && bench_station ;;
    *) echo "usage: bench/bench.sh [ir|vis|compressors|scaling2|cores|scaling|batch|overhead|watch|station|all] [RUNS]" >&2 && exit 2 ;;
esac
