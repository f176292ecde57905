#!/usr/bin/env bash
# Tests of velmarod-batch on a generated tree of small images: complete sets, sets with missing
# segments, a damaged set, names with spaces, quotes, $(...), tabs and newlines, and files that
# form no image. Every joined file is compared with velmarod's own run on the same prefix.
# The multi-host path runs through a real OpenSSH server started here on 127.0.0.1.
#
# usage: velmarod-batch_test.sh VELMAROD VELMAROD_SAMPLE
# Prints one line per failed check and "N passed, M failed" at the end; exits 1 on any failure.
set -uo pipefail

[ $# -eq 2 ] || { echo "usage: $0 VELMAROD VELMAROD_SAMPLE" >&2 && exit 2; }
velmarod=$(realpath -- "$1")
sample=$(realpath -- "$2")
here=$(cd "$(dirname "$0")" && pwd)
batch=$here/velmarod-batch
# shellcheck source=test_common.sh
. "$here/test_common.sh"
T=$(realpath -- "$(mktemp -d "${TMPDIR:-/tmp}/velmarod-batch-test.XXXXXX")")
sshd_pid=""
uploader=""
cleanup() {
    [ -z "$uploader" ] || userdel "$uploader" 2>/dev/null
    if [ -n "$sshd_pid" ]; then
        kill "$sshd_pid" 2>/dev/null
        wait "$sshd_pid" 2>/dev/null
    fi
    chmod -R u+w "$T" 2>/dev/null
    rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cd "$T" || exit 2
# velmarod-batch finds velmarod on PATH in most runs here.
PATH=$(dirname "$velmarod"):$PATH
export PATH
unset VELMAROD_THREADS

# ---------------------------------------------------------------------------------------------
# The tree.

weird_dir='with space'
weird_name="a b's \$(touch PWNED) \`touch PWNED\` \"q\" ;x_"
newline_dir=$'new\nline'
newline_name=$'tab\there\nnl_'
prefixes=(
    2024/01/IMG_FD01IR1_202401010000_
    2024/01/IMG_FD01IR1_202401010100_
    2024/01/IMG_FD01IR1_202401010200_
    2024/02/deep/er/IMG_FD01IR1_202402010000_
    "$weird_dir/$weird_name"
    "$newline_dir/$newline_name"
    broken/BR_
)
make_set tree/2024/01 IMG_FD01IR1_202401010000_ 202401010000
make_set tree/2024/01 IMG_FD01IR1_202401010100_ 202401010100 --skip 1,10
make_set tree/2024/01 IMG_FD01IR1_202401010200_ 202401010200 --skip 1,2,3,4,5,6,8,9,10
make_set tree/2024/02/deep/er IMG_FD01IR1_202402010000_ 202402010000 --skip 5
make_set "tree/$weird_dir" "$weird_name" 202401020000
make_set "tree/$newline_dir" "$newline_name" 202401030000
make_set tree/broken BR_ 202401040000
cp tree/broken/BR_004.bz2 good_BR_004.bz2
head -c 2000 good_BR_004.bz2 >tree/broken/BR_004.bz2
# Files that form no image.
mkdir -p tree/other
for f in readme.txt x011.bz2 001.bz2 y001.bz2.tmp z000.bz2; do echo junk >"tree/other/$f"; done

# expect_in DIR: velmarod's own run on each prefix in a copy of the tree at DIR, with its exit
# status and message in status_of[PREFIX] and message_of[PREFIX].
declare -A status_of message_of
expect_in() {
    local p
    for p in "${prefixes[@]}"; do
        message_of[$p]=$("$velmarod" "$1/$p" 2>&1 >/dev/null)
        status_of[$p]=$?
    done
}
cp -a tree expect
expect_in expect
same "the damaged set fails in velmarod's own run" "$((status_of[broken/BR_] != 0))" 1
same "the other sets join in velmarod's own run" \
    "$(for p in "${prefixes[@]}"; do [ "$p" = broken/BR_ ] || printf '%s ' "${status_of[$p]}"; done)" \
    "0 0 0 0 0 0 "

# expected_log DIR PREFIX...: the log records (without time) for the prefixes of the tree DIR
# (relative to $T), whose images the log names by their canonical paths.
expected_log() {
    local dir=$1 p
    shift
    for p in "$@"; do
        printf '%s\t%s\t%s\n' "${status_of[$p]}" "$(esc "$T/$dir/$p")" "${message_of[$p]}"
    done | LC_ALL=C sort
}
# log_records LOG [FROM_LINE]: the records of the log (without time), from the given line on.
log_records() { tail -n "+${2:-2}" "$1" | cut -f 2- | LC_ALL=C sort; }

# expected_summary DIR JOINED_PREFIXES... -- FAILED_PREFIXES... -- SKIPPED LOG (DIR relative to $T)
expected_summary() {
    local dir=$1 p joined=() failed_=()
    shift
    while [ "$1" != -- ]; do joined+=("$1") && shift; done
    shift
    while [ "$1" != -- ]; do failed_+=("$1") && shift; done
    shift
    local skipped=$1 log=$2 all=("${joined[@]}" "${failed_[@]}")
    printf 'velmarod-batch: %d images: %d joined, %d failed, %d skipped (joined before)\n' \
        $((${#all[@]} + skipped)) ${#joined[@]} ${#failed_[@]} "$skipped"
    if ((${#all[@]})); then
        echo "by exit status and message:"
        for p in "${all[@]}"; do printf '%s\t%s\n' "${status_of[$p]}" "${message_of[$p]}"; done |
            LC_ALL=C sort | uniq -c | while read -r count rest; do
            printf '%7d  status %s  %s\n' "$count" "${rest%%$'\t'*}" "${rest#*$'\t'}"
        done | LC_ALL=C sort -k3,3 -k4
    fi
    if ((${#failed_[@]})); then
        echo "failed:"
        for p in "${failed_[@]}"; do printf '  %s\n' "$(esc "$T/$dir/$p")"; done
    fi
    printf 'log: %s\n' "$log"
}

# joined_as_expected DESCRIPTION OUT_DIR PREFIX...: OUT_DIR/PREFIX has the bytes of velmarod's
# own run for each joined prefix, and does not exist for a failed one.
joined_as_expected() {
    local what=$1 out=$2 p bad=""
    shift 2
    for p in "$@"; do
        if [ "${status_of[$p]}" = 0 ]; then
            cmp -s -- "expect/$p" "$out/$p" || bad+=" $(esc "$p")"
        else
            [ ! -e "$out/$p" ] || bad+=" $(esc "$p")(exists)"
        fi
    done
    same "$what: joined files equal velmarod's own" "$bad" ""
}
no_leftovers() { # DESCRIPTION DIR...
    same "$1: no working directory left" "$(find "${@:2}" -name '.velmarod-batch.*')" ""
    same "$1: no name was run as a command" "$(find "$T" / -xdev -maxdepth 1 -name PWNED)" ""
}
# A listing of a tree that changes when anything in it is written, created or removed.
snapshot() { (cd "$1" && find . -printf '%p %y %s %T@ %m\n' | LC_ALL=C sort && find . -type f -exec md5sum {} +); }
identity() { stat -c '%i %Y' -- "$@"; } # inode and time of files: a rejoin changes them

# ---------------------------------------------------------------------------------------------
# Usage errors: exit status 2, a message, nothing on standard output, nothing written.

tree_before=$(snapshot tree)
cp -a tree tree2
# An image whose joined file would be a segment file of another: named so in place, or through
# --out onto an input tree, or onto a hard link of a segment file.
mkdir -p seg seg2 seg3/a seg3/b && echo x >seg/A001.bz2 && echo x >seg/A001.bz2001.bz2
echo x >seg2/x001.bz2 && echo x >seg2/x001.bz2001.bz2
echo x >seg3/b/y001.bz2 && ln seg3/b/y001.bz2 seg3/b/x && echo x >seg3/a/x001.bz2
mkdir -p nopar novel && ln -s "$(command -v dirname)" novel/dirname &&
    ln -s "$(command -v parallel)" novel/parallel
usage_cases=(
    "no directory given|"
    "unknown option --bogus|--bogus tree"
    "not a directory: 'missing'|missing"
    "-j needs a positive number, not '0'|-j 0 tree"
    "-j needs a positive number, not 'x'|--jobs=x tree"
    "--transfer needs --sshlogin or --sshloginfile|--transfer tree"
    "velmarod not found: '$T/none'|--velmarod $T/none tree"
    "cannot read the sshlogin file 'nofile'|--sshloginfile nofile tree"
    "option --out needs a value|tree --out"
    "would both be joined to $T/out/2024/01/IMG_FD01IR1_202401010000_|--out out tree tree2"
    "the image $T/seg/A001.bz2 would be joined onto the input file $T/seg/A001.bz2 (use --out)|seg"
    "the image $T/seg2/x001.bz2 would be joined onto the input file $T/seg2/x001.bz2|--out seg2 seg2"
    "the image $T/seg3/a/x would be joined onto the input file $T/seg3/b/x|--out seg3/b seg3/a seg3/b"
)
for case in "${usage_cases[@]}"; do
    message=${case%%|*}
    read -ra args <<<"${case#*|}"
    stdout=$("$batch" "${args[@]}" 2>stderr)
    status=$?
    same "usage: ${case#*|}: exit status" "$status" 2
    same "usage: ${case#*|}: standard output" "$stdout" ""
    ok "usage: ${case#*|}: message '$message' in: $(head -1 stderr)" grep -qF -- "$message" stderr
done
stdout=$(PATH=$T/nopar /usr/bin/python3 "$batch" tree 2>stderr)
same "without GNU parallel: exit status" "$?" 2
ok "without GNU parallel: message" grep -qF "GNU parallel is not installed" stderr
stdout=$(PATH=$T/novel /usr/bin/python3 "$batch" tree 2>stderr)
same "without velmarod: exit status" "$?" 2
ok "without velmarod: message" grep -qF "velmarod not found beside velmarod-batch or on PATH" stderr
"$batch" --help >stdout 2>stderr
same "--help: exit status" "$?" 0
ok "--help: usage on standard output" grep -q '^usage: velmarod-batch \[options\] DIR\.\.\.$' stdout
same "usage errors wrote nothing" "$(snapshot tree) $(ls -d out 2>/dev/null)" "$tree_before "
same "usage errors wrote nothing in the trees they refused" "$(find seg seg2 seg3 | LC_ALL=C sort | tr '\n' ' ')" \
    "seg seg/A001.bz2 seg/A001.bz2001.bz2 seg2 seg2/x001.bz2 seg2/x001.bz2001.bz2 seg3 seg3/a seg3/a/x001.bz2 seg3/b seg3/b/x seg3/b/y001.bz2 "
rm -rf tree2 seg seg2 seg3

# ---------------------------------------------------------------------------------------------
# Dry run: every image with its output, nothing written.

cp -a tree d
before=$(snapshot d)
"$batch" --dry-run --out dout d >stdout 2>stderr
same "dry run: exit status" "$?" 0
same "dry run: standard error" "$(cat stderr)" ""
same "dry run: the jobs" "$(cat stdout)" "$(
    for p in "${prefixes[@]}"; do printf 'join\t%s\t%s\n' "$(esc "$T/d/$p")" "$(esc "$T/dout/$p")"; done |
        LC_ALL=C sort
    echo "velmarod-batch: 7 images: 7 to join, 0 skipped (joined before, in dout/velmarod-batch.log)"
)"
same "dry run: nothing written" "$(snapshot d) $(ls -d dout 2>/dev/null)" "$before "
"$batch" -n d >stdout 2>stderr
same "dry run without --out: outputs at the prefixes" "$(head -n -1 stdout)" "$(
    for p in "${prefixes[@]}"; do printf 'join\t%s\t%s\n' "$(esc "$T/d/$p")" "$(esc "$T/d/$p")"; done |
        LC_ALL=C sort
)"

# ---------------------------------------------------------------------------------------------
# A run in place, reruns, a repair, --force.

cp -a tree w
"$batch" w >stdout 2>stderr
same "run: exit status (one image failed)" "$?" 1
same "run: nothing on standard error when it is no terminal" "$(cat stderr)" ""
mapfile -t -d '' good < <(for p in "${prefixes[@]}"; do [ "$p" = broken/BR_ ] || printf '%s\0' "$p"; done)
same "run: summary" "$(cat stdout)" "$(expected_summary w "${good[@]}" -- broken/BR_ -- 0 w/velmarod-batch.log)"
same "run: log header" "$(head -c 26 w/velmarod-batch.log)" "# velmarod-batch log: time"
same "run: log records" "$(log_records w/velmarod-batch.log)" "$(expected_log w "${prefixes[@]}")"
same "run: log times" \
    "$(tail -n +2 w/velmarod-batch.log | cut -f 1 | grep -cvE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}$')" 0
joined_as_expected run w "${prefixes[@]}"
no_leftovers run w
same "run: files that form no image are left alone" "$(ls w/other | LC_ALL=C sort | tr '\n' ' ')" \
    "001.bz2 readme.txt x011.bz2 y001.bz2.tmp z000.bz2 "

ids=$(identity "${good[@]/#/w/}")
"$batch" w >stdout 2>stderr
same "rerun: exit status" "$?" 1
same "rerun: summary" "$(cat stdout)" "$(expected_summary w -- broken/BR_ -- 6 w/velmarod-batch.log)"
same "rerun: the failed image tried again, the joined ones skipped" \
    "$(log_records w/velmarod-batch.log 9)" "$(expected_log w broken/BR_)"
same "rerun: joined files untouched" "$(identity "${good[@]/#/w/}")" "$ids"

cp good_BR_004.bz2 w/broken/BR_004.bz2
cp good_BR_004.bz2 expect/broken/BR_004.bz2
expect_in expect
"$batch" w >stdout 2>stderr
same "rerun after repair: exit status" "$?" 0
same "rerun after repair: summary" "$(cat stdout)" \
    "$(expected_summary w broken/BR_ -- -- 6 w/velmarod-batch.log)"
same "rerun after repair: log" "$(log_records w/velmarod-batch.log 10)" "$(expected_log w broken/BR_)"
joined_as_expected "rerun after repair" w broken/BR_

rm "w/${prefixes[0]}"
"$batch" w >stdout 2>stderr
same "rerun after an output was removed: it is joined again" "$(cat stdout)" \
    "$(expected_summary w "${prefixes[0]}" -- -- 6 w/velmarod-batch.log)"
joined_as_expected "rerun after an output was removed" w "${prefixes[0]}"

"$batch" -n w >stdout 2>stderr
same "dry run after the joins: all skipped" "$(cat stdout)" "$(
    for p in "${prefixes[@]}"; do printf 'skip\t%s\t%s\n' "$(esc "$T/w/$p")" "$(esc "$T/w/$p")"; done |
        LC_ALL=C sort
    echo "velmarod-batch: 7 images: 0 to join, 7 skipped (joined before, in w/velmarod-batch.log)"
)"

"$batch" --force -j 2 w >stdout 2>stderr
same "--force: exit status" "$?" 0
same "--force: summary" "$(cat stdout)" "$(expected_summary w "${prefixes[@]}" -- -- 0 w/velmarod-batch.log)"
joined_as_expected "--force" w "${prefixes[@]}"
no_leftovers "--force" w
# Back to the damaged set for the runs below.
cp tree/broken/BR_004.bz2 expect/broken/BR_004.bz2
expect_in expect

# ---------------------------------------------------------------------------------------------
# --out on a read-only tree (a read-only bind mount; as another user than root, no write bits).

cp -a tree ro
before=$(snapshot ro)
if unshare -m true 2>/dev/null; then
    readonly_run() { unshare -m bash -c 'mount --bind -o ro "$1" "$1" && shift && exec "$@"' _ "$T/ro" "$@"; }
elif [ "$(id -u)" -ne 0 ]; then
    chmod -R a-w ro
    readonly_run() { "$@"; }
else
    die "cannot make a read-only tree: no mount namespace for root"
fi
readonly_run "$batch" ro >stdout 2>stderr
same "read-only tree without --out: exit status" "$?" 2
ok "read-only tree without --out: message" grep -qF "cannot write in '$T/ro' (a read-only tree needs --out DIR)" stderr
readonly_run "$batch" --out out/joined ro >stdout 2>stderr
same "--out: exit status" "$?" 1
same "--out: summary" "$(cat stdout)" \
    "$(expected_summary ro "${good[@]}" -- broken/BR_ -- 0 out/joined/velmarod-batch.log)"
same "--out: log" "$(log_records out/joined/velmarod-batch.log)" "$(expected_log ro "${prefixes[@]}")"
joined_as_expected "--out" out/joined "${prefixes[@]}"
same "--out: the input tree is unchanged" "$(snapshot ro)" "$before"
no_leftovers "--out" out ro
chmod -R u+w ro

# ---------------------------------------------------------------------------------------------
# Threads of each velmarod: VELMAROD_THREADS=1 when several jobs run at once, else untouched.

cat >threads-velmarod <<EOF
#!/bin/bash
printf '%s\n' "\${VELMAROD_THREADS-unset}" >>"$T/threads"
exec "$velmarod" "\$@"
EOF
chmod +x threads-velmarod
for case in "-j 2|1" "-j 1|unset" "|1" "-j 2 VELMAROD_THREADS=3|3"; do
    read -ra opts <<<"${case%%|*}"
    env=()
    if ((${#opts[@]})) && [[ ${opts[-1]} == VELMAROD_THREADS=* ]]; then
        env=("${opts[-1]}")
        unset 'opts[-1]'
    fi
    rm -rf threads th && cp -a tree/2024 th
    env "${env[@]}" "$batch" "${opts[@]}" --velmarod "$T/threads-velmarod" th >/dev/null 2>&1
    same "VELMAROD_THREADS with '${case%%|*}'" "$(sort -u threads)" "${case#*|}"
done

# Installed beside velmarod: found there without PATH.
mkdir -p inst && cp "$batch" "${batch%/*}/velmarod_front.py" inst/ && ln -s "$velmarod" inst/velmarod
rm -rf th && cp -a tree/2024 th
PATH=${PATH#*:} inst/velmarod-batch th >stdout 2>&1
same "velmarod beside velmarod-batch: exit status" "$?" 0

# ---------------------------------------------------------------------------------------------
# Progress on a terminal.

cp -a tree tt
script -qec "$(printf '%q ' "$batch" -j 1 tt)" /dev/null </dev/null >typescript 2>&1
same "terminal: exit status" "$?" 1
ok "terminal: progress with jobs done, failed and ETA" \
    grep -qE 'velmarod-batch: [1-6]/7 done, [01] failed, [1-6] left, ETA [0-9]+h[0-9]{2}m[0-9]{2}s' typescript
ok "terminal: summary" grep -qF "velmarod-batch: 7 images: 6 joined, 1 failed, 0 skipped (joined before)" typescript

# ---------------------------------------------------------------------------------------------
# Interrupted while the second image is half-written, in three ways: Ctrl-C (SIGINT to the
# whole process group), SIGINT to a batch that a script started in the background (which starts
# it with SIGINT ignored), and SIGTERM. Each stops the jobs, logs what finished, removes what is
# half-done, prints the summary and says "interrupted".

cat >slow-velmarod <<EOF
#!/bin/bash
case \$(readlink -- "\$1"001.bz2) in
*/IMG_FD01IR1_202401010000_001.bz2) exec "$velmarod" "\$@" ;;
esac
printf 'half-written' >"\$1"
exec sleep 59.$$
EOF
chmod +x slow-velmarod
for way in ctrl-c background sigterm; do
    rm -rf i && cp -a tree i && rm -f batch.pid batch.status
    case $way in
    ctrl-c)
        setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV' "$batch" -j 1 --velmarod "$T/slow-velmarod" i \
            >stdout 2>stderr &
        batch_pid=$! && signal=(-INT -- "-$batch_pid") ;;
    background)
        # shellcheck disable=SC2016
        bash -c '"$@" >stdout 2>stderr & echo $! >batch.pid; wait $!; echo $? >batch.status' _ \
            "$batch" -j 1 --velmarod "$T/slow-velmarod" i &
        wait_for test -s batch.pid || die "interrupted ($way): the batch did not start"
        batch_pid=$(cat batch.pid) && signal=(-INT "$batch_pid") ;;
    sigterm)
        "$batch" -j 1 --velmarod "$T/slow-velmarod" i >stdout 2>stderr &
        batch_pid=$! && signal=(-TERM "$batch_pid") ;;
    esac
    # Once the first image is logged and the second one half-written.
    if ! wait_for eval '[ "$(wc -l 2>/dev/null <i/velmarod-batch.log)" = 2 ] &&
            [ -n "$(find i -path "*/.velmarod-batch.*" -type f -size +0 2>/dev/null)" ]'; then
        fail "interrupted ($way): no image logged and one half-written; the log: $(cat i/velmarod-batch.log 2>&1)"
    fi
    kill "${signal[@]}"
    wait $!
    status=$?
    [ "$way" != background ] || status=$(cat batch.status)
    same "interrupted ($way): exit status" "$status" 130
    ok "interrupted ($way): message" grep -qF \
        "velmarod-batch: interrupted; 6 images not joined yet: run the same command again to resume" stderr
    ok "interrupted ($way): summary" grep -qxF \
        "velmarod-batch: 7 images: 1 joined, 0 failed, 0 skipped (joined before)" stdout
    same "interrupted ($way): only the finished image logged" "$(log_records i/velmarod-batch.log)" \
        "$(expected_log i "${prefixes[0]}")"
    joined_as_expected "interrupted ($way)" i "${prefixes[0]}"
    same "interrupted ($way): no half-written output in place" \
        "$(for p in "${prefixes[@]:1}"; do [ ! -e "i/$p" ] || esc "$p"; done)" ""
    no_leftovers "interrupted ($way)" i
    wait_none_running "interrupted ($way): no job left running" "sleep 59.$$"
done
"$batch" i >stdout 2>stderr
same "resumed: summary" "$(cat stdout)" \
    "$(expected_summary i "${good[@]:1}" -- broken/BR_ -- 1 i/velmarod-batch.log)"
joined_as_expected resumed i "${prefixes[@]}"

# ---------------------------------------------------------------------------------------------
# Killed outright (SIGKILL to the batch and every process it started, as the kernel's OOM killer
# would): its working directories and its job list stay behind; the next run on the tree removes
# them. It never removes those of a run still going.

# kill_tree PID: SIGKILL to PID and all its descendants, each stopped first so that none starts
# another.
kill_tree() {
    local all=() new=("$1") pid
    while ((${#new[@]})); do
        kill -STOP "${new[@]}" 2>/dev/null
        all+=("${new[@]}")
        mapfile -t new < <(for pid in "${new[@]}"; do pgrep -P "$pid"; done)
    done
    kill -KILL "${all[@]}" 2>/dev/null
}
half_written() { [ -n "$(find "$1" -path '*/.velmarod-batch.*' -type f -size +0 2>/dev/null)" ]; }
mkdir -p tmp && rm -rf k && cp -a tree k
TMPDIR=$T/tmp "$batch" -j 1 --velmarod "$T/slow-velmarod" k >stdout 2>stderr &
killed=$!
wait_for half_written k || fail "killed: no image half-written"
kill_tree "$killed"
wait "$killed"
wait_none_running "killed: nothing of it left running" "sleep 59.$$"
ok "killed: working directories left behind" test -n "$(find k -name '.velmarod-batch.*')"
ok "killed: its job list left behind" test -n "$(ls tmp)"
TMPDIR=$T/tmp "$batch" k >stdout 2>stderr
same "killed, then run again: exit status" "$?" 1
ok "killed, then run again: the summary says what was removed: $(grep removed stdout)" \
    grep -qE '^removed: [0-9]+ working directories and job lists of earlier runs that were killed$' stdout
same "killed, then run again: its working directories removed" "$(find k -name '.velmarod-batch.*')" ""
same "killed, then run again: its job list removed" "$(ls tmp)" ""
joined_as_expected "killed, then run again" k "${prefixes[@]}"

rm -rf k2 && cp -a tree k2
TMPDIR=$T/tmp "$batch" -j 1 --velmarod "$T/slow-velmarod" k2 >stdout.live 2>stderr.live &
live=$!
wait_for half_written k2 || fail "a run still going: no image half-written"
live_dirs=$(find k2 -name '.velmarod-batch.*' | LC_ALL=C sort)
TMPDIR=$T/tmp "$batch" k2 >stdout 2>stderr
same "a run still going: its working directories stay" "$(find k2 -name '.velmarod-batch.*' | LC_ALL=C sort)" "$live_dirs"
same "a run still going: its job list stays" "$(ls tmp | wc -l)" 1
same "a run still going: nothing removed" "$(grep -c '^removed' stdout)" 0
kill -TERM "$live"
wait "$live"
same "a run still going: stopped afterwards" "$?" 130
wait_none_running "a run still going: no job left running" "sleep 59.$$"
no_leftovers "a run still going" k2
same "a run still going: no job list left" "$(ls tmp)" ""

# A working directory whose name holds the id of a live process but another start time is of a
# run that is gone, its id taken by another process since: it is removed. One with that live
# process's true start time is of a run still going: it stays.
rm -rf reuse && mkdir reuse && cp -a tree/2024/01/IMG_FD01IR1_202401010000_0* reuse/
sleep 58.$$ &
sleeper=$!
# The 22nd field of /proc/PID/stat, counted after the name in parentheses (sleep's holds no space).
start=$(sed 's/.*) //' "/proc/$sleeper/stat" | cut -d ' ' -f 20)
host=$(uname -n)
mkdir "reuse/.velmarod-batch.$sleeper.$((start + 1)).$host.0a0a" "reuse/.velmarod-batch.$sleeper.$start.$host.1b1b"
touch "reuse/.velmarod-batch.$sleeper.$((start + 1)).$host.0a0a/0"
"$batch" reuse >stdout 2>stderr
same "a process id reused: only the working directory of the live process's run is left" \
    "$(cd reuse && ls -d .velmarod-batch.*)" ".velmarod-batch.$sleeper.$start.$host.1b1b"
ok "a process id reused: the summary says one was removed" grep -qxF \
    'removed: 1 working directories and job lists of earlier runs that were killed' stdout
kill "$sleeper" && wait "$sleeper" 2>/dev/null

# ---------------------------------------------------------------------------------------------
# Links on the command line are followed (as find -H does), links inside the trees are not; the
# log knows an image by its canonical path, however the tree is spelled; overlapping trees give
# each image once; a directory without an image is named in the summary.

mkdir -p canon/empty && cp -a tree/2024 canon/real && ln -s real canon/link
ln -s "$T/tree/broken" canon/real/outside # not followed: its image is not found
"$batch" --out canon/o canon/link/ canon/empty >stdout 2>stderr
same "links: exit status" "$?" 0
mapfile -t -d '' in2024 < <(for p in "${prefixes[@]}"; do [[ $p != 2024/* ]] || printf '%s\0' "${p#2024/}"; done)
for p in "${in2024[@]}"; do status_of[real/$p]=0 && message_of[real/$p]=${message_of[2024/$p]}; done
same "links: summary" "$(cat stdout)" "$(
    expected_summary canon "${in2024[@]/#/real/}" -- -- 0 canon/o/velmarod-batch.log | head -n -1
    printf 'no image in:\n  canon/empty\nlog: canon/o/velmarod-batch.log\n'
)"
same "links: the log names the images by their canonical paths" \
    "$(log_records canon/o/velmarod-batch.log)" "$(expected_log canon "${in2024[@]/#/real/}")"
for p in "${in2024[@]}"; do cmp -s "canon/o/$p" "expect/2024/$p" || fail "links: joined $p"; done
for spelling in canon/real ./canon/real/ "$T/canon/real" canon/link; do
    "$batch" --out canon/o "$spelling" >stdout 2>stderr
    same "the tree spelled $spelling: everything joined before" "$(head -1 stdout)" \
        "velmarod-batch: 4 images: 0 joined, 0 failed, 4 skipped (joined before)"
done
"$batch" --out canon/o2 canon/real canon/real/01 canon/link >stdout 2>stderr
same "overlapping trees: each image once" "$(head -1 stdout)" \
    "velmarod-batch: 4 images: 4 joined, 0 failed, 0 skipped (joined before)"
same "overlapping trees: each image once in the log" "$(log_records canon/o2/velmarod-batch.log | wc -l)" 4
same "overlapping trees: under the first tree that holds it" "$(cd canon/o2 && find . -type f | LC_ALL=C sort)" \
    "$(cd canon/o && find . -type f | LC_ALL=C sort)"

# ---------------------------------------------------------------------------------------------
# Segment files that are symbolic links to files elsewhere (absolute and relative links): the
# image is found and joined, in place and with --out, and the files linked to are left alone.

mkdir -p linked/files linked/tree/sub && cp -a tree/2024/01/IMG_FD01IR1_202401010000_0* linked/files/
for file in linked/files/*.bz2; do
    name=${file##*/}
    case $name in
    *00[1-5].bz2) ln -s "$T/$file" "linked/tree/sub/LN_${name: -7}" ;;
    *) ln -s "../../files/$name" "linked/tree/sub/LN_${name: -7}" ;;
    esac
done
linked_before=$(snapshot linked/files)
for where in in-place out; do
    opts=() && joined=linked/tree/sub/LN_
    [ $where = in-place ] || { opts=(--out linked/out) && joined=linked/out/sub/LN_; }
    "$batch" "${opts[@]}" linked/tree >stdout 2>stderr
    same "links to segment files ($where): exit status" "$?" 0
    same "links to segment files ($where): the image is found and joined" "$(head -1 stdout)" \
        "velmarod-batch: 1 images: 1 joined, 0 failed, 0 skipped (joined before)"
    ok "links to segment files ($where): the joined file" cmp -- "$joined" "expect/${prefixes[0]}"
done
same "links to segment files: the files linked to are untouched" "$(snapshot linked/files)" "$linked_before"

# ---------------------------------------------------------------------------------------------
# The read-only hint names --out only when it was not given.

mkdir -p rohint/tree rohint/locked && cp -a tree/2024/01 rohint/tree/
if unshare -m true 2>/dev/null; then
    # shellcheck disable=SC2016
    unshare -m bash -c 'mount --bind -o ro "$1" "$1" && shift && exec "$@"' _ "$T/rohint/locked" \
        "$batch" --out rohint/locked rohint/tree >stdout 2>stderr
else
    chmod a-w rohint/locked && "$batch" --out rohint/locked rohint/tree >stdout 2>stderr
fi
same "--out not writable: exit status" "$?" 2
same "--out not writable: message" "$(head -1 stderr)" "velmarod-batch: cannot write in '$T/rohint/locked'"
chmod u+w rohint/locked

# ---------------------------------------------------------------------------------------------
# Full disks and other file systems, on a small tmpfs mounted by the test (in a mount namespace
# of its own; skipped where mounting is not allowed).

# in_tmpfs KB DIR SCRIPT: runs the bash SCRIPT with a tmpfs of KB kilobytes mounted on $T/DIR, and
# copies what is on it afterwards to $T/DIR.after.
in_tmpfs() {
    mkdir -p "$T/$2" && rm -rf "$T/$2.after"
    # shellcheck disable=SC2016
    unshare -m bash -c 'mount -t tmpfs -o size="$1"k tmpfs "$2" && eval "$3"; status=$?
        cp -a "$2" "$2.after"; exit $status' _ "$1" "$T/$2" "$3"
}
mkdir -p probe
if unshare -m bash -c "mount -t tmpfs -o size=4k tmpfs '$T/probe'" 2>/dev/null; then
    export T batch here
    # Joined files on a tmpfs too small for all of them (another file system than the segment
    # files and the working directory): each one in place is whole, the others are not there.
    cp -a tree full
    in_tmpfs 64 full-out '"$batch" -j 1 --out "$T/full-out" --log "$T/full.log" "$T/full" >"$T/stdout" 2>"$T/stderr"'
    same "full disk: exit status" "$?" 1
    same "full disk: every joined file in place is whole" "$(
        for p in "${prefixes[@]}"; do [ ! -e "full-out.after/$p" ] || cmp -s "full-out.after/$p" "expect/$p" || esc "$p"; done
    )" ""
    same "full disk: the log has every joined file in place" "$(
        for p in "${prefixes[@]}"; do [ ! -e "full-out.after/$p" ] && continue; esc "$T/full/$p"; echo; done | LC_ALL=C sort
    )" "$(tail -n +2 full.log | awk -F '\t' '$2 == 0 { print $3 }' | LC_ALL=C sort)"
    ok "full disk: some joins failed for want of space" grep -qE '^ +[0-9]+  status 4  write' stdout
    ok "full disk: some images were joined" grep -qE '^ +[0-9]+  status 0  Normal end' stdout
    same "full disk: no working directory left" "$(find full-out.after -name '.velmarod-batch.*')" ""

    # A joined file put into place on another file system (as with --transfer, where the working
    # area is in the base and a directory of joined files may be a mount point): copied to a
    # temporary name there, flushed, renamed, and the original removed; nothing else left.
    mkdir -p xdev-work && printf 'joined bytes' >xdev-work/j
    # shellcheck disable=SC2016
    in_tmpfs 64 xdev '/usr/bin/python3 -c "
import sys
sys.path.insert(0, sys.argv[1])
import velmarod_front as front
work, target = front.Dir.beneath(sys.argv[2], sys.argv[2]), front.Dir.beneath(sys.argv[3], sys.argv[3])
sys.exit(front.place(work, \"j\", target, \"JOINED_\", \"batch\"))
" "$here" "$T/xdev-work" "$T/xdev"' 2>stderr
    same "another file system: placed" "$? $(cat stderr)" "0 "
    same "another file system: the joined file there, nothing else" "$(ls -A xdev.after) $(cat xdev.after/JOINED_)" \
        "JOINED_ joined bytes"
    same "another file system: the original removed" "$(ls -A xdev-work)" ""

    # A log on a full tmpfs: every join is still done, the summary says what the log misses, and
    # the log has no line cut off.
    cp -a tree logfull
    in_tmpfs 8 logfull-log '
        { printf "# velmarod-batch log: time\n"; head -c 4063 /dev/zero | tr "\0" "#"; echo; } >"$T/logfull-log/log"
        head -c 4096 /dev/zero >"$T/logfull-log/filler"
        cp "$T/logfull-log/log" "$T/logfull.before"
        "$batch" --out "$T/logfull-out" --log "$T/logfull-log/log" "$T/logfull" >"$T/stdout" 2>"$T/stderr"'
    same "log on a full disk: exit status" "$?" 1
    joined_as_expected "log on a full disk" logfull-out "${prefixes[@]}"
    ok "log on a full disk: the summary says so" grep -qxF \
        "  cannot write the log: No space left on device (7 images not logged)" stdout
    ok "log on a full disk: the summary counts every image" grep -qxF \
        "velmarod-batch: 7 images: 6 joined, 1 failed, 0 skipped (joined before)" stdout
    ok "log on a full disk: no line cut off" cmp logfull.before logfull-log.after/log
else
    skip "full disks and other file systems: mounting a tmpfs is not allowed here"
fi

# ---------------------------------------------------------------------------------------------
# The batch's own steps that fail for want of rights (as nobody, with setpriv, where this runs
# as root): a directory that cannot be read, a directory in which no working directory can be
# made. Each is reported; the rest is joined.

if [ "$(id -u)" -eq 0 ] && setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null; then
    chmod 755 "$T"
    cp -a tree/2024 np && mkdir -p np/locked np/readonly nobody-home
    cp -a tree/2024/01/IMG_FD01IR1_202401010000_0* np/locked/
    cp -a tree/2024/01/IMG_FD01IR1_202401010100_0* np/readonly/
    chown -R nobody np nobody-home && chown root np/locked np/readonly && chmod 000 np/locked
    setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$T/nobody-home" "$batch" np >stdout 2>stderr
    same "without rights: exit status" "$?" 1
    same "without rights: summary" "$(sed -n '1p;/^failed:/,$p' stdout)" "velmarod-batch: 5 images: 4 joined, 1 failed, 0 skipped (joined before)
failed:
  $T/np/readonly/IMG_FD01IR1_202401010100_
problems:
  cannot read the directory $T/np/locked: Permission denied
log: np/velmarod-batch.log"
    ok "without rights: the image without a working directory is logged" grep -qF \
        "	-	$T/np/readonly/IMG_FD01IR1_202401010100_	(cannot create its working directory: Permission denied)" \
        np/velmarod-batch.log
    for p in "${in2024[@]}"; do cmp -s "np/$p" "expect/2024/$p" || fail "without rights: joined $p"; done
    chmod 755 np/locked
else
    skip "rights: not root, or setpriv cannot change to nobody"
fi

# ---------------------------------------------------------------------------------------------
# Places where no joined file may land: the log (an image named after it, in the first input
# tree, which with --out lands on the log at the same relative path), a directory, a symbolic link
# (here to a private file of the user). Each such image is logged as not joined, with the reason,
# and nothing there is replaced; the others are joined. A regular file there (a joined file of an
# earlier run) is replaced, as a rejoin does.

rm -rf rf && mkdir -p rf/in/sub rf/out/sub rf/private
make_set rf/in velmarod-batch.log 202401050000
make_set rf/in/sub DIR_ 202401050100
make_set rf/in/sub LINK_ 202401050200
make_set rf/in/sub OLD_ 202401050300
cp -a rf/in rf/expect && "$velmarod" rf/expect/sub/OLD_ 2>rf/old.msg
echo private >rf/private/file
for where in in-place out; do
    opts=() && dest=rf/in
    [ $where = in-place ] || { opts=(--out rf/out) && dest=rf/out; }
    mkdir -p "$dest/sub/DIR_" && touch "$dest/sub/DIR_/keep" && echo old >"$dest/sub/OLD_"
    ln -sfn "$T/rf/private/file" "$dest/sub/LINK_"
    "$batch" "${opts[@]}" rf/in >stdout 2>stderr
    same "refused places ($where): exit status" "$?" 1
    same "refused places ($where): log" "$(log_records "$dest/velmarod-batch.log")" "$(printf '%s\n' \
        "-	$T/rf/in/sub/DIR_	(the joined file would replace a directory)" \
        "-	$T/rf/in/sub/LINK_	(the joined file would replace a symbolic link)" \
        "-	$T/rf/in/velmarod-batch.log	(the joined file would replace the log)" \
        "0	$T/rf/in/sub/OLD_	$(cat rf/old.msg)" | LC_ALL=C sort)"
    same "refused places ($where): the log is still the log" "$(head -c 26 "$dest/velmarod-batch.log")" \
        "# velmarod-batch log: time"
    same "refused places ($where): nothing of them replaced" \
        "$(ls "$dest/sub/DIR_") $(readlink "$dest/sub/LINK_") $(cat rf/private/file)" "keep $T/rf/private/file private"
    ok "refused places ($where): a joined file of an earlier run is replaced" cmp "$dest/sub/OLD_" rf/expect/sub/OLD_
    no_leftovers "refused places ($where)" rf
done

# ---------------------------------------------------------------------------------------------
# Names that are no UTF-8 (a name is any bytes but / and NUL): joined, and logged as they are
# (only \ tab CR newline escaped), in place and with --out.

nu_dir=$'\xff\xfe dir\\' nu_name=$'\x80na\tme\xc3_'
rm -rf nu nu-out && make_set "nu/$nu_dir" "$nu_name" 202401060000
cp -a nu nu-expect && nu_message=$("$velmarod" "nu-expect/$nu_dir/$nu_name" 2>&1 >/dev/null)
for where in in-place out; do
    opts=() && dest=nu
    [ $where = in-place ] || { opts=(--out nu-out) && dest=nu-out; }
    "$batch" "${opts[@]}" nu >stdout 2>stderr
    same "names that are no UTF-8 ($where): exit status" "$?" 0
    ok "names that are no UTF-8 ($where): the joined file" cmp -- "$dest/$nu_dir/$nu_name" "nu-expect/$nu_dir/$nu_name"
    same "names that are no UTF-8 ($where): log" "$(log_records "$dest/velmarod-batch.log")" \
        "0	$(esc "$T/nu/$nu_dir/$nu_name")	$nu_message"
done

# ---------------------------------------------------------------------------------------------
# A tree nested 1100 directories deep (deeper than the interpreter's recursion goes; whoever may
# make directories in an archive can make one): its image is joined like any other.

rm -rf dp && deep_dir=$(printf 'a/%.0s' $(seq 1100)) && make_set "dp/$deep_dir" D_ 202401070000
cp -a dp dp-expect && deep_message=$("$velmarod" "dp-expect/${deep_dir}D_" 2>&1 >/dev/null)
"$batch" dp >stdout 2>stderr
same "a deep tree: exit status" "$?" 0
ok "a deep tree: the joined file" cmp -- "dp/${deep_dir}D_" "dp-expect/${deep_dir}D_"
same "a deep tree: log" "$(log_records dp/velmarod-batch.log)" "0	$(esc "$T/dp/${deep_dir}D_")	$deep_message"
rm -rf dp dp-expect

# ---------------------------------------------------------------------------------------------
# An uploader who may write the directory of the segment files (no sticky bit) renames each
# working directory away as soon as it appears and puts one of its own at its name, with links
# named like the joined file to a private file of the joining user and links named like the
# segment files to files of its own. velmarod-batch (beside the segments) and velmarod-watch
# (without --out) run as root, the uploader as a throwaway user. The velmarod that they run waits
# until the uploader has swapped, so that the swap comes between the making of the working
# directory and velmarod's output, whatever the load. Nothing the uploader planted may be
# followed: the private file is untouched, and the image is joined correctly or logged as not
# joined.

if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null || ! command -v setpriv >/dev/null; then
    skip "an uploader who swaps the working directory: needs root (useradd, setpriv)"
elif ! useradd -M -N -r -d /nonexistent -s /usr/sbin/nologin "vmup$$" 2>/dev/null; then
    skip "an uploader who swaps the working directory: useradd failed"
else
    uploader=vmup$$
    as_uploader() { setpriv --reuid="$uploader" --regid="$(id -g "$uploader")" --clear-groups "$@"; }
    chmod 755 "$T"
    rm -rf swap && mkdir -p swap/private swap/up swap/in swap/win
    chmod 700 swap/private && echo private >swap/private/file && chmod 600 swap/private/file
    private_before=$(stat -c '%s %Y %i' swap/private/file)
    make_set swap/up EVIL_ 202401070000
    make_set swap/in IMG_ 202401080000
    cp -a swap/in swap/expect && "$velmarod" swap/expect/IMG_ 2>/dev/null
    chown -R "$uploader" swap/up swap/in && chmod 777 swap/in swap/win
    printf '%s\n' '#!/bin/bash' \
        "for ((i = 0; i < ${WAIT_SECONDS}0; i++)); do [ -e '$T/swap/up/swapped' ] && break; sleep 0.1; done" \
        "exec '$velmarod' \"\$@\"" >swap/velmarod
    # The uploader: swaps each working directory of another user that appears in DIR, until STOP.
    # shellcheck disable=SC2016
    printf '%s\n' '#!/bin/bash' \
        'dir=$1 up=$2 private=$3 n=0' \
        'while [ ! -e "$up/stop" ]; do' \
        '    for work in "$dir"/.velmarod-*; do' \
        '        [ -d "$work" ] && [ ! -O "$work" ] || continue' \
        '        mv -- "$work" "$dir/stolen.$((++n))" 2>/dev/null || continue' \
        '        mkdir -m 777 -- "$work" 2>/dev/null || continue' \
        '        for name in j 0 1; do' \
        '            ln -s "$private" "$work/$name"' \
        '            for s in 001 002 003 004 005 006 007 008 009 010; do ln -s "$up/EVIL_$s.bz2" "$work/$name$s.bz2"; done' \
        '        done' \
        '        touch "$up/swapped"' \
        '    done' \
        'done' >swap/uploader
    chmod 755 swap/velmarod swap/uploader
    is_joined_file() { [ -f "$1" ] && [ ! -L "$1" ] && cmp -s -- "$1" "$2"; }
    # swapped_safely WHAT LOG DEST: the uploader swapped; the private file is untouched; DEST is
    # the joined file (logged 0) or absent (logged as not joined); none of ours left beside it.
    swapped_safely() {
        local status
        status=$(awk -F '\t' -v p="$T/$3" '$3 == p { s = $2 } END { print s }' "$2")
        ok "$1: the uploader swapped the working directory" test -e swap/up/swapped
        same "$1: the private file is untouched" "$(stat -c '%s %Y %i' swap/private/file) $(cat swap/private/file)" \
            "$private_before private"
        if [ "$status" = 0 ]; then
            ok "$1: logged as joined, and it is the joined file: $(ls -l "$3")" \
                is_joined_file "$3" swap/expect/IMG_
        else
            same "$1: logged as not joined ($(grep -F "	$T/$3	" "$2" | tail -1 | cut -f 2-)), and nothing in place" \
                "$status $(ls -d "$3" 2>/dev/null)" "- "
        fi
        same "$1: no directory of ours left" "$(find "$(dirname "$3")" -mindepth 1 -type d -user root)" ""
    }

    as_uploader swap/uploader "$T/swap/in" "$T/swap/up" "$T/swap/private/file" &
    uploader_pid=$!
    "$batch" --velmarod "$T/swap/velmarod" --log "$T/swap/batch.log" swap/in >stdout 2>stderr
    touch swap/up/stop && wait "$uploader_pid"
    swapped_safely "an uploader who swaps (velmarod-batch)" swap/batch.log swap/in/IMG_

    if /usr/bin/python3 -c 'import pyinotify' 2>/dev/null; then
        rm -f swap/up/stop swap/up/swapped
        as_uploader swap/uploader "$T/swap/win" "$T/swap/up" "$T/swap/private/file" &
        uploader_pid=$!
        "$here/velmarod-watch" --velmarod "$T/swap/velmarod" --log "$T/swap/watch.log" swap/win \
            >/dev/null 2>swap/watch.err &
        watch_pid=$!
        wait_for test -s swap/watch.log || fail "an uploader who swaps (velmarod-watch): it did not start"
        as_uploader cp swap/expect/IMG_0*.bz2 swap/win/
        wait_for lines swap/watch.log 2 || fail "an uploader who swaps (velmarod-watch): no join: $(cat swap/watch.err)"
        kill -TERM "$watch_pid" && wait "$watch_pid"
        touch swap/up/stop && wait "$uploader_pid"
        swapped_safely "an uploader who swaps (velmarod-watch)" swap/watch.log swap/win/IMG_
    else
        skip "an uploader who swaps the working directory of velmarod-watch: no pyinotify"
    fi
fi

# ---------------------------------------------------------------------------------------------
# Other hosts over ssh: a real OpenSSH server on 127.0.0.1 with throwaway keys. Its logins get
# an environment of their own: where mount namespaces are allowed, the server runs in one in
# which the user's home directory is an empty directory of the test, so that no shell profile of
# this machine runs in them (tools that profiles start print warnings when several logins start
# at once, as GNU parallel starts them). What is checked is what velmarod-batch itself reports.

mkdir -p ssh ssh-home
user_home=$(getent passwd "$(id -un)" | cut -d: -f6)
if unshare -m true 2>/dev/null; then
    # shellcheck disable=SC2016
    own_home() { exec unshare -m sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' _ "$T/ssh-home" "$user_home" "$@"; }
    parallel_tmp=$T/ssh-home/.parallel/tmp
else
    own_home() { exec "$@"; }
    parallel_tmp=$user_home/.parallel/tmp
fi
ssh-keygen -q -t ed25519 -N '' -C velmarod-test-host -f ssh/host_key || die "ssh-keygen failed"
ssh-keygen -q -t ed25519 -N '' -C velmarod-test-user -f ssh/user_key || die "ssh-keygen failed"
cp ssh/user_key.pub ssh/authorized_keys
user=$(id -un)
# sshd insists on its privilege separation directory.
[ -d /run/sshd ] || mkdir -m 755 /run/sshd || die "cannot create /run/sshd"
for ((try = 0; try < 10; try++)); do
    port=$((20000 + RANDOM % 40000))
    cat >ssh/sshd_config <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $T/ssh/host_key
AuthorizedKeysFile $T/ssh/authorized_keys
PidFile $T/ssh/sshd.pid
AllowUsers $user
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
LogLevel ERROR
EOF
    own_home /usr/sbin/sshd -D -e -f ssh/sshd_config 2>>ssh/sshd.log &
    sshd_pid=$!
    login="ssh -F none -p $port -i $T/ssh/user_key -o BatchMode=yes -o StrictHostKeyChecking=no"
    login+=" -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR $user@127.0.0.1"
    # Until it answers, or ends (its port taken: another one is tried).
    wait_for eval '$login true </dev/null 2>/dev/null || gone "$sshd_pid"' && ! gone "$sshd_pid" && break
    kill "$sshd_pid" 2>/dev/null
    wait "$sshd_pid" 2>/dev/null
    sshd_pid=""
done
[ -n "$sshd_pid" ] || die "could not start sshd on 127.0.0.1: $(tail -3 ssh/sshd.log)"

# The velmarod that the hosts run tells where it ran.
cat >ssh-velmarod <<EOF
#!/bin/bash
printf '%s\n' "\${SSH_CONNECTION%% *}" >>"$T/ssh-ran"
exec "$velmarod" "\$@"
EOF
chmod +x ssh-velmarod
# GNU parallel's working directories on the host; it keeps its cache of hosts in sshlogin/.
remote_dirs() { ls -A "$parallel_tmp" 2>/dev/null | grep -vx sshlogin; }
remote_before=$(remote_dirs)
cp -a tree s
before=$(snapshot s)
for mode in transfer shared; do
    opts=()
    [ $mode = shared ] || opts=(--transfer)
    rm -f ssh-ran
    "$batch" -S "$login" "${opts[@]}" --velmarod "$T/ssh-velmarod" --out "ssh-$mode" s >stdout 2>stderr
    same "ssh, $mode: exit status" "$?" 1
    same "ssh, $mode: no message of velmarod-batch" "$(grep -a '^velmarod-batch' stderr)" ""
    same "ssh, $mode: summary" "$(cat stdout)" \
        "$(expected_summary s "${good[@]}" -- broken/BR_ -- 0 "ssh-$mode/velmarod-batch.log")"
    same "ssh, $mode: log" "$(log_records "ssh-$mode/velmarod-batch.log")" "$(expected_log s "${prefixes[@]}")"
    joined_as_expected "ssh, $mode" "ssh-$mode" "${prefixes[@]}"
    same "ssh, $mode: every job ran over ssh" "$(sort ssh-ran | uniq -c | sed 's/^ *//')" "7 127.0.0.1"
    no_leftovers "ssh, $mode" "ssh-$mode" s
done
same "ssh: the input tree is unchanged" "$(snapshot s)" "$before"
# Names that are no UTF-8 over ssh, sent and on shared storage.
for mode in transfer shared; do
    opts=()
    [ $mode = shared ] || opts=(--transfer)
    "$batch" -S "$login" "${opts[@]}" --velmarod "$T/ssh-velmarod" --out "ssh-nu-$mode" nu >stdout 2>stderr
    same "ssh, $mode, names that are no UTF-8: exit status" "$?" 0
    ok "ssh, $mode, names that are no UTF-8: the joined file" cmp -- "ssh-nu-$mode/$nu_dir/$nu_name" "nu-expect/$nu_dir/$nu_name"
    same "ssh, $mode, names that are no UTF-8: log" "$(log_records "ssh-nu-$mode/velmarod-batch.log")" \
        "0	$(esc "$T/nu/$nu_dir/$nu_name")	$nu_message"
done
same "ssh: no working directory left on the host" "$(remote_dirs)" "$remote_before"

# A host that is gone: every job fails with no result, and the batch still ends.
kill "$sshd_pid" && wait "$sshd_pid" 2>/dev/null
sshd_pid=""
"$batch" -S "$login" --velmarod "$T/ssh-velmarod" --out ssh-gone s >stdout 2>stderr
same "ssh, host gone: exit status" "$?" 1
same "ssh, host gone: log" "$(log_records ssh-gone/velmarod-batch.log | cut -f 1,3 | sort -u)" \
    "-	(the job ended without a result: see GNU parallel's messages)"
same "ssh, host gone: records" "$(tail -n +2 ssh-gone/velmarod-batch.log | wc -l)" 7
no_leftovers "ssh, host gone" ssh-gone

finish
