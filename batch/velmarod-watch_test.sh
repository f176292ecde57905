#!/usr/bin/env bash
# Tests of velmarod-watch on an incoming directory that this test fills as a receiving station
# would: a segment written in pieces with pauses longer than the settle time, a set moved in, a
# set with a gap, a set whose last segment comes late, a damaged set, names with spaces and
# newlines, sets that were there before the start (one of them joined before). Every joined file
# is compared with velmarod's own run on the same segments; the log lines are checked; a second
# watch on the directory shows that no joined file was ever written under its final name (only
# renamed there); and the watcher survives a full disk and stops on SIGTERM and SIGINT, also in
# the middle of a join, leaving nothing that looks joined.
#
# usage: velmarod-watch_test.sh VELMAROD VELMAROD_SAMPLE
# Prints one line per failed check and "N passed, M failed" at the end; exits 1 on any failure.
set -uo pipefail

[ $# -eq 2 ] || { echo "usage: $0 VELMAROD VELMAROD_SAMPLE" >&2 && exit 2; }
velmarod=$(realpath -- "$1")
sample=$(realpath -- "$2")
here=$(cd "$(dirname "$0")" && pwd)
watch=$here/velmarod-watch
# shellcheck source=test_common.sh
. "$here/test_common.sh"
T=$(realpath -- "$(mktemp -d "${TMPDIR:-/tmp}/velmarod-watch-test.XXXXXX")")
started=()
queue=/proc/sys/fs/inotify/max_queued_events
old_queue=""
cleanup() {
    local pid
    [ -z "$old_queue" ] || echo "$old_queue" >$queue
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cd "$T" || exit 2
PATH=$(dirname "$velmarod"):$PATH
export PATH
unset VELMAROD_THREADS VELMAROD_CACHE VELMAROD_CACHE_MB
# The watcher's default cache, inside the test's directory.
export XDG_CACHE_HOME=$T/xdg-cache

# entries DIR: the cache entries in DIR, sorted; digests FILE...: the digests of the files' bytes.
entries() { find "$1" -maxdepth 1 -type f -regextype egrep -regex '.*/[0-9a-f]{64}' -printf '%f\n' 2>/dev/null | LC_ALL=C sort; }
digests() { sha256sum -- "$@" | cut -c 1-64 | LC_ALL=C sort -u; }
logged() { grep -qF "	$(esc "$T/$1")	" watch.log; }
# watches PID: how many inotify watches the process holds.
watches() { cat /proc/"$1"/fdinfo/* 2>/dev/null | grep -c '^inotify wd:'; }
# start_watch NAME DIRS OPTION... DIR...: starts velmarod-watch in the background ($watcher), its
# output in NAME.stdout and NAME.stderr, and waits until it watches DIRS directories.
start_watch() {
    local name=$1 dirs=$2
    shift 2
    "$watch" "$@" >"$name.stdout" 2>"$name.stderr" &
    watcher=$!
    started+=("$watcher")
    wait_for eval '[ "$(watches "$watcher")" -ge "$dirs" ] || gone "$watcher"'
    ! gone "$watcher" || fail "$name: the watcher ended at its start: $(cat "$name.stderr")"
}
# stop_watch NAME: stops the watcher with SIGTERM; it must end with status 0.
stop_watch() {
    kill -TERM "$watcher"
    wait "$watcher"
    same "$1: the watcher stopped by SIGTERM ends with status 0" "$?" 0
}
# The records of a log (without time and the segments joined from), from its second line on.
records() { tail -n +2 "$1" | cut -f 2-4; }
record() { printf '%s\t%s\t%s\n' "$1" "$(esc "$T/$2")" "$3"; }
# A velmarod that notes each run (the first segment file it is given) in $T/runs.
cat >counting-velmarod <<EOF
#!/bin/bash
for link in "\$1"0*.bz2; do readlink -- "\$link" >>"$T/runs" && break; done
exec "$velmarod" "\$@"
EOF
chmod +x counting-velmarod
# runs_of PREFIX: how many times velmarod ran on the image PREFIX (relative to $T).
runs_of() { grep -c -F "$T/$1"0 runs 2>/dev/null; }

# expect NAME SEGMENT_DIR: velmarod's own run on the segment files NAME* in SEGMENT_DIR, in a copy;
# its joined file at expect/NAME, its status and message in status_of and message_of.
declare -A status_of message_of
expect() {
    rm -rf own && mkdir own && cp -- "$2/$1"0*.bz2 own/
    message_of[$1]=$("$velmarod" "own/$1" 2>&1 >/dev/null)
    status_of[$1]=$?
    mkdir -p expect
    if [ -e "own/$1" ]; then mv -- "own/$1" "expect/$1"; fi
    rm -rf own
}

# ---------------------------------------------------------------------------------------------
# The segment sets, made beforehand in src/ (the watcher sees them only as they arrive).

weird_dir='with space'
weird_name=$'a b\'s $(touch PWNED)\nnl_'
make_set src A_ 202601010000   # written slowly
make_set src B_ 202601010100   # moved in
make_set src C_ 202601010200 --skip 4   # a gap
make_set src D_ 202601010300   # its segment 10 comes late
make_set src E_ 202601010400   # damaged
make_set src "$weird_name" 202601010500
make_set src G_ 202601010600   # there before the start
make_set src H_ 202601010700   # there before the start, joined before
head -c 1500 src/E_003.bz2 >src/E_003.cut && mv src/E_003.cut src/E_003.bz2
for name in A_ B_ C_ D_ E_ "$weird_name" G_ H_; do expect "$name" src; done
mkdir -p nine && cp src/D_00[1-9].bz2 nine/ && expect D_ nine && mv expect/D_ expect/D_nine
nine_message=${message_of[D_]}
expect D_ src
same "the damaged set fails in velmarod's own run" "${status_of[E_]}" 3

mkdir -p in/old in/done "in/$weird_dir"
cp src/G_0*.bz2 in/old/ && touch -d '1 hour ago' in/old/G_0*.bz2
cp src/H_0*.bz2 in/done/ && touch -d '1 hour ago' in/done/H_0*.bz2 && cp expect/H_ in/done/H_

# A second watch on the incoming directory: every event on a joined file's name.
inotifywait -m -r --format '%e%0%w%f%0' --no-newline -e create -e modify -e close_write \
    -e moved_to in >events 2>events.stderr &
started+=($!)
wait_for grep -q '^Watches established' events.stderr || die "inotifywait: $(cat events.stderr)"
cat >exec-record <<EOF
#!/bin/bash
printf '%s\0' "\$@" >>"$T/exec.args"
EOF
chmod +x exec-record
start_watch watch 4 --settle 2 --log "$T/watch.log" --exec "'$T/exec-record' first {} last" in

# The image there before: joined at the start; the one joined before is left alone.
wait_for lines watch.log 2 || fail "the image there before the start was not joined"

# All the others at once, as they would arrive.
mkdir -p stage && cp src/B_0*.bz2 stage/
# A: segment 5 written in three pieces with pauses longer than the settle time, as a slow link
# would write it (opened before the nine others arrive, so that A is never complete without it).
exec 3>in/A_005.bz2
cp src/A_00[1-46-9].bz2 src/A_010.bz2 in/
(
    size=$(stat -c %s src/A_005.bz2)
    {
        head -c 1000 src/A_005.bz2 && sleep 2.5
        tail -c +1001 src/A_005.bz2 | head -c 1000 && sleep 2.5
        tail -c +2001 src/A_005.bz2
    } >&3
    exec 3>&-
    [ "$(stat -c %s in/A_005.bz2)" = "$size" ] || echo "A_005 written wrongly" >>errors
) &
writer=$!
exec 3>&-
mv stage/B_0*.bz2 in/
cp src/C_0*.bz2 in/
cp src/D_00[1-9].bz2 in/
cp src/E_0*.bz2 in/
cp src/"$weird_name"0*.bz2 "in/$weird_dir/"
# D's last segment once D was joined from nine.
wait_for logged in/D_ || fail "D_ was not joined from nine segments"
cp src/D_010.bz2 in/
wait "$writer"
# A, B, C, D (twice), E, the weird one, and G: nine lines with the header.
wait_for lines watch.log 9 || fail "not every image was joined: $(cat watch.log)"
sleep 3 # nothing more may come

same "the slow writer wrote its segment" "$(cat errors 2>/dev/null)" ""
same "the watcher runs on" "$(kill -0 "$watcher" 2>&1)" ""
log_records() { records watch.log; }
same "the log: a line for each join" "$(log_records | LC_ALL=C sort)" "$({
    for name in A_ B_ C_ E_ "$weird_name" G_; do
        dir=in
        [ "$name" != G_ ] || dir=in/old
        [ "$name" != "$weird_name" ] || dir="in/$weird_dir"
        record "${status_of[$name]}" "$dir/$name" "${message_of[$name]}"
    done
    record 0 in/D_ "$nine_message"
    record 0 in/D_ "${message_of[D_]}"
} | LC_ALL=C sort)"
same "the log: the late segment joined D again" "$(log_records | grep -F "$T/in/D_" | cut -f 3)" \
    "$nine_message
${message_of[D_]}"
same "the log: times" "$(tail -n +2 watch.log | cut -f 1 | grep -cvE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}$')" 0
same "the log: its header" "$(head -c 26 watch.log)" "# velmarod-batch log: time"
same "joined files equal velmarod's own" "$(
    for p in A_ B_ C_ D_ "$weird_dir/$weird_name" old/G_ done/H_; do
        cmp -s -- "in/$p" "expect/${p##*/}" || esc "$p "
    done
)" ""
same "the damaged set has no joined file" "$(ls in/E_ 2>&1 >/dev/null | grep -c 'No such')" 1
same "the image joined before was left alone" "$(grep -c "H_" watch.log)" 0
# Events on other files than segment files and working directories: joined files moved in only.
events_on_joined() {
    local event path
    while IFS= read -r -d '' event && IFS= read -r -d '' path; do
        case $event,$path in
        *ISDIR*,* | *,*.bz2 | *,*/.velmarod-watch.*) ;;
        *) printf '%s %s\n' "$event" "$(esc "$path")" ;;
        esac
    done <events
}
same "no joined file was ever written under its final name" "$(events_on_joined | grep -v '^MOVED_TO ')" ""
same "joined files were moved in" "$(events_on_joined | grep -c '^MOVED_TO ')" 7
exec_calls() {
    local a b c
    while IFS= read -r -d '' a && IFS= read -r -d '' b && IFS= read -r -d '' c; do
        printf '%s|%s|%s\n' "$a" "$(esc "$b")" "$c"
    done <exec.args | LC_ALL=C sort
}
same "--exec: run on each joined file, its path one argument" "$(exec_calls)" "$(
    for p in A_ B_ C_ D_ D_ "$weird_dir/$weird_name" old/G_; do printf 'first|%s|last\n' "$(esc "$T/in/$p")"; done |
        LC_ALL=C sort
)"
same "no working directory left" "$(find in -name '.velmarod-*')" ""
same "the default cache: made in XDG_CACHE_HOME, mode 0700" "$(stat -c %a xdg-cache/velmarod-watch)" 700
wait_for eval '[ -z "$(entries xdg-cache/velmarod-watch)" ]' ||
    fail "the default cache: entries left after every image was joined: $(entries xdg-cache/velmarod-watch | wc -l)"
same "no name was run as a command" "$(find "$T" -name PWNED)" ""
same "nothing on standard output with --log" "$(cat watch.stdout)" ""

kill -INT "$watcher"
wait_for eval '! kill -0 "$watcher" 2>/dev/null' || fail "SIGINT did not stop the watcher"
wait "$watcher"
same "SIGINT: exit status" "$?" 0
same "the log: what each image was joined from" "$(tail -n +2 watch.log | cut -f 5 |
    grep -cvE '^([0-9]+:[0-9]+:[0-9]+:[0-9]+:[0-9]+ ?)+$')" 0
wait_none_running "SIGINT: no inotifywait of the watcher left" "inotifywait -m -r -P .*$T/in"

# ---------------------------------------------------------------------------------------------
# Warming. Each segment file is warmed into the cache as it arrives, while its image waits for
# the others: an entry named by the SHA-256 digest of its bytes appears before the image is
# complete. A segment replaced before the join (by other bytes) is warmed again and its old entry
# removed. velmarod-warm and the join both get the cache in VELMAROD_CACHE; the last segment is
# not warmed (the join decodes it at once); the joined file is velmarod's own on the same files;
# the image's entries are removed once the joined file is in place. The cache directory, missing,
# is made with mode 0700.

# A velmarod and a velmarod-warm that note the cache they are given (or "none") and their
# argument, in $T/runs.env and $T/warms.
cat >env-velmarod <<EOF2
#!/bin/bash
printf '%s\n' "\${VELMAROD_CACHE-none}" >>"$T/runs.env"
exec "$velmarod" "\$@"
EOF2
cat >env-warm <<EOF2
#!/bin/bash
printf '%s %s\n' "\${VELMAROD_CACHE-none}" "\$1" >>"$T/warms"
exec velmarod-warm "\$@"
EOF2
chmod +x env-velmarod env-warm
mkdir -p in18 && rm -f runs.env warms
start_watch warm 1 --settle 100 --velmarod "$T/env-velmarod" --velmarod-warm "$T/env-warm" \
    --cache "$T/cache18" --log "$T/warm.log" in18
cp src/B_00[1-9].bz2 in18/
wait_for eval '[ "$(entries cache18)" = "$(digests in18/B_00[1-9].bz2)" ]' ||
    fail "warming: no entry for each of the nine segments: $(entries cache18 | wc -l) entries"
same "warming: the cache directory made, mode 0700" "$(stat -c %a cache18)" 700
same "warming: nothing joined while a segment is missing" "$(records warm.log)" ""
old5=$(digests in18/B_005.bz2)
cp src/A_005.bz2 in18/B_005.bz2
wait_for eval '[ "$(entries cache18)" = "$(digests in18/B_00[1-9].bz2)" ]' ||
    fail "warming: the replaced segment was not warmed again, or its old entry is left"
ok "warming: the replaced segment's old entry removed" test ! -e "cache18/$old5"
mkdir -p mixed && cp in18/B_00[1-9].bz2 src/B_010.bz2 mixed/ && expect B_ mixed && mv expect/B_ expect/B_mixed
mixed_message=${message_of[B_]}
expect B_ src
cp src/B_010.bz2 in18/
wait_for lines warm.log 2 || fail "warming: the image was not joined"
same "warming: the join" "$(records warm.log)" "$(record 0 in18/B_ "$mixed_message")"
ok "warming: the joined file is velmarod's own, with the replaced segment" cmp in18/B_ expect/B_mixed
wait_for eval '[ -z "$(entries cache18)" ]' || fail "warming: entries left after the join: $(entries cache18 | wc -l)"
same "warming: the join was given the cache" "$(cat runs.env)" "$T/cache18"
same "warming: each segment warmed once as it arrived (the last one not), the replaced one again" \
    "$(LC_ALL=C sort warms)" "$(for n in 1 2 3 4 5 5 6 7 8 9; do printf '%s %s\n' "$T/cache18" "$T/in18/B_00$n.bz2"; done)"
same "warming: nothing said" "$(cat warm.stderr)" ""
stop_watch warming

# --no-warm: no cache at all, also where the environment names one; --cache is not made, and
# velmarod-warm never runs.
mkdir -p in19 && rm -f runs.env warms
export VELMAROD_CACHE=$T/cache19-env
start_watch no-warm 1 --no-warm --settle 100 --velmarod "$T/env-velmarod" --velmarod-warm "$T/env-warm" \
    --cache "$T/cache19" --log "$T/no-warm.log" in19
unset VELMAROD_CACHE
cp src/B_0*.bz2 in19/
wait_for lines no-warm.log 2 || fail "--no-warm: the image was not joined"
ok "--no-warm: the joined file" cmp in19/B_ expect/B_
same "--no-warm: velmarod run without a cache" "$(cat runs.env)" none
same "--no-warm: velmarod-warm never run, no cache made" "$(ls -d warms cache19 cache19-env 2>/dev/null)" ""
stop_watch "--no-warm"

# A velmarod-warm that fails: a line on standard error for each segment, and the join is done,
# its joined file velmarod's own. One that never ends (hung on its first segment): another image
# is joined meanwhile, the image of that segment is joined once complete, and a stop ends it.
cat >failing-warm <<'EOF2'
#!/bin/sh
echo "velmarod-warm: $1: no room in the cache" >&2
exit 1
EOF2
cat >hung-warm <<EOF2
#!/bin/sh
exec sleep 57.$$
EOF2
chmod +x failing-warm hung-warm
mkdir -p in20
start_watch failing-warm 1 --settle 100 --velmarod-warm "$T/failing-warm" --cache "$T/cache20" \
    --log "$T/failing-warm.log" in20
cp src/B_00[1-9].bz2 in20/
wait_for lines failing-warm.stderr 9 || fail "a failing velmarod-warm: not said for each segment"
cp src/B_010.bz2 in20/
wait_for lines failing-warm.log 2 || fail "a failing velmarod-warm: the image was not joined"
same "a failing velmarod-warm: the join" "$(records failing-warm.log)" "$(record 0 in20/B_ "${message_of[B_]}")"
ok "a failing velmarod-warm: the joined file" cmp in20/B_ expect/B_
same "a failing velmarod-warm: one line for each segment warmed" "$(LC_ALL=C sort failing-warm.stderr)" \
    "$(for n in 1 2 3 4 5 6 7 8 9; do
        printf 'velmarod-watch: %s not warmed: velmarod-warm: %s: no room in the cache\n' "$T/in20/B_00$n.bz2" "$T/in20/B_00$n.bz2"
    done)"
stop_watch "a failing velmarod-warm"
mkdir -p in21/hung in21/other
start_watch hung-warm 3 --settle 100 --velmarod-warm "$T/hung-warm" --cache "$T/cache21" \
    --log "$T/hung-warm.log" in21
cp src/B_00[1-9].bz2 in21/hung/
wait_for eval '! none_running "sleep 57.$$"' || fail "a hung velmarod-warm: it did not start"
cp src/G_0*.bz2 in21/other/
wait_for lines hung-warm.log 2 || fail "a hung velmarod-warm: another image was not joined meanwhile"
cp src/B_010.bz2 in21/hung/
wait_for lines hung-warm.log 3 || fail "a hung velmarod-warm: the image of its segment was not joined"
same "a hung velmarod-warm: both joined" "$(records hung-warm.log | LC_ALL=C sort)" "$({
    record 0 in21/other/G_ "${message_of[G_]}"
    record 0 in21/hung/B_ "${message_of[B_]}"
} | LC_ALL=C sort)"
ok "a hung velmarod-warm: the joined file of the other image" cmp in21/other/G_ expect/G_
ok "a hung velmarod-warm: the joined file of its image" cmp in21/hung/B_ expect/B_
stop_watch "a hung velmarod-warm"
wait_none_running "a hung velmarod-warm: ended by the stop" "sleep 57.$$"
same "a hung velmarod-warm: nothing said" "$(cat hung-warm.stderr)" ""

# A cache directory that others may write in (they could put entries there that a join would
# take for decoded segments) is not used: one line says so, and the image is joined without a
# cache.
mkdir -p in22 cache22 && chmod 777 cache22 && rm -f runs.env
start_watch open-cache 1 --settle 100 --velmarod "$T/env-velmarod" --cache "$T/cache22" --log "$T/open-cache.log" in22
cp src/B_0*.bz2 in22/
wait_for lines open-cache.log 2 || fail "a cache that others may write in: the image was not joined"
ok "a cache that others may write in: the joined file" cmp in22/B_ expect/B_
same "a cache that others may write in: said once" "$(cat open-cache.stderr)" \
    "velmarod-watch: cannot use the cache directory $T/cache22: others may write in it: not warming"
same "a cache that others may write in: velmarod run without a cache, nothing put in it" \
    "$(cat runs.env) $(ls -A cache22)" "none "
stop_watch "a cache that others may write in"

# ---------------------------------------------------------------------------------------------
# SIGTERM in the middle of a join: the join is abandoned, nothing looks joined, nothing is left.

cat >slow-velmarod <<EOF
#!/bin/bash
printf 'half-written' >"\$1"
exec sleep 58.$$
EOF
chmod +x slow-velmarod
mkdir -p in2 && cp src/B_0*.bz2 in2/
start_watch term 1 --settle 2 --velmarod "$T/slow-velmarod" in2
wait_for eval '[ -n "$(find in2 -path "*/.velmarod-watch.*" -type f -size +0)" ]' ||
    fail "SIGTERM: the join did not start"
kill -TERM "$watcher"
wait_for eval '! kill -0 "$watcher" 2>/dev/null' || fail "SIGTERM did not stop the watcher"
wait "$watcher"
same "SIGTERM: exit status" "$?" 0
same "SIGTERM: no joined file" "$(ls in2 | grep -v '\.bz2$')" velmarod-watch.log
same "SIGTERM: no working directory left" "$(find in2 -name '.velmarod-*')" ""
wait_none_running "SIGTERM: no velmarod left running" "sleep 58.$$"
same "SIGTERM: nothing logged" "$(cat term.stdout) $(records in2/velmarod-watch.log)" " "

# ---------------------------------------------------------------------------------------------
# A segment removed before its image is joined: the image is joined once from the segments that
# remain, and velmarod is not run again and again (every run of it is counted).

mkdir -p two && cp src/C_001.bz2 src/C_003.bz2 two/ && expect C_ two && mv expect/C_ expect/C_two
two_message=${message_of[C_]}
expect C_ src
mkdir -p in4 && rm -f runs
start_watch removed 1 --settle 2 --velmarod "$T/counting-velmarod" --log "$T/removed.log" in4
cp src/C_001.bz2 src/C_002.bz2 src/C_003.bz2 in4/ && rm in4/C_002.bz2
runs() { if [ -s runs ]; then wc -l <runs; else echo 0; fi; }
wait_for eval 'lines removed.log 2 || [ "$(runs)" -gt 5 ]'
sleep 5 # time for joins that must not come
same "removed segment: one join from the segments that remain" "$(records removed.log)" \
    "$(record 0 in4/C_ "$two_message")"
same "removed segment: velmarod ran once" "$(runs)" 1
ok "removed segment: the joined file" cmp in4/C_ expect/C_two
stop_watch "removed segment"

# ---------------------------------------------------------------------------------------------
# --out on a full disk (a small tmpfs, in a mount namespace of its own; skipped where mounting is
# not allowed): the join that does not fit fails, and the watcher goes on to join the next one.

mkdir -p probe
if unshare -m bash -c "mount -t tmpfs -o size=4k tmpfs '$T/probe'" 2>/dev/null; then
    # A joined file of about 14 kB fits, one of about 21 kB does not.
    "$sample" ir small --size 10 --time 202601020000 >/dev/null 2>&1 || die "velmarod-sample failed"
    make_set big BIG_ 202601020100 --size 60
    expect IMG_FD01IR1_202601020000_ small
    mkdir -p in3 full
    export T watch
    # shellcheck disable=SC2016
    unshare -m bash -c '
        mount -t tmpfs -o size=16k tmpfs "$T/full" || exit 99
        "$watch" --settle 2 --out "$T/full" --log "$T/full.log" in3 >/dev/null 2>full.stderr &
        watcher=$!
        sleep 1
        cp big/BIG_0*.bz2 in3/
        until [ "$(wc -l <full.log)" -ge 2 ] || ((SECONDS > 120)); do sleep 0.1; done
        cp small/*.bz2 in3/
        until [ "$(wc -l <full.log)" -ge 3 ] || ((SECONDS > 240)); do sleep 0.1; done
        kill -TERM $watcher && wait $watcher
        echo $? >full.status
        cp -a "$T/full" "$T/full.after"'
    same "full disk: watcher ended normally" "$(cat full.status)" 0
    same "full disk: the join that does not fit fails, the next one is done" \
        "$(tail -n +2 full.log | cut -f 2,4 | sed 's/^4\twrite .*error!$/4\twrite error/')" "4	write error
0	${message_of[IMG_FD01IR1_202601020000_]}"
    same "full disk: only the whole joined file is there" "$(cd full.after && ls -A)" IMG_FD01IR1_202601020000_
    ok "full disk: the joined file" cmp full.after/IMG_FD01IR1_202601020000_ expect/IMG_FD01IR1_202601020000_
else
    skip "full disk: mounting a tmpfs is not allowed here"
fi

# ---------------------------------------------------------------------------------------------
# Times changed after a close without a write: touch, os.utime, and Python's shutil.copy2, which
# sets them after closing. Each image is joined, at most once for each change (velmarod's runs
# are counted), and then left alone: no loop.

mkdir -p in5 && rm -f runs
start_watch times 1 --settle 2 --velmarod "$T/counting-velmarod" --log "$T/times.log" in5
cp src/B_0*.bz2 in5/ && touch in5/B_010.bz2
cp src/G_0*.bz2 in5/ && python3 -c 'import os, sys; os.utime(sys.argv[1], (1e9, 1e9))' in5/G_003.bz2
python3 -c 'import glob, shutil, sys; [shutil.copy2(f, sys.argv[1]) for f in sorted(glob.glob(sys.argv[2]))]' \
    in5 'src/H_0*.bz2'
wait_for eval '[ "$(records times.log | cut -f 2 | sort -u | wc -l)" -ge 3 ]' ||
    fail "times: not every image was joined: $(records times.log)"
sleep 5 # more than twice the settle time: joins that must not come
for name in B_ G_ H_; do
    same "times ($name): every join of it ended well" "$(records times.log | grep -F "$T/in5/$name" | cut -f 1 | sort -u)" 0
    ok "times ($name): velmarod ran once or twice, not $(runs_of "in5/$name")" \
        test "$(runs_of "in5/$name")" -ge 1 -a "$(runs_of "in5/$name")" -le 2
    ok "times ($name): the joined file" cmp "in5/$name" "expect/$name"
done
ran=$(wc -l <runs)
touch in5/G_005.bz2
wait_for eval '[ "$(wc -l <runs)" -gt "$ran" ]' || fail "times: a touched segment of a joined image was not joined again"
sleep 5
same "times: a segment touched after the join: one join more" "$(wc -l <runs)" $((ran + 1))
stop_watch times

# ---------------------------------------------------------------------------------------------
# The kernel's event queue overflows while a join keeps the watcher busy (the queue made small for
# the watcher's inotify instance where this may be set, else more files than the queue holds):
# the watcher says so, looks at every directory again, and joins every image. That look is not a
# periodic rescan's: A's segment 5, written whole before and closed only once the queue is full
# (its close among the events lost), counts as closed once it has not changed for the settle
# time, so A is joined too (a periodic rescan leaves a segment being written as it is, and the
# next one is 300 s away).

cat >slow-counting <<EOF
#!/bin/bash
touch "$T/busy"
until [ -e "$T/go" ]; do sleep 0.05; done
exec "$T/counting-velmarod" "\$@"
EOF
chmod +x slow-counting
mkdir -p in6/junk && rm -f runs busy go
files=$(($(cat $queue) + 2000))
if [ -w $queue ] && old_queue=$(cat $queue) && echo 64 2>/dev/null >$queue; then
    files=500
    start_watch overflow 2 --settle 2 --velmarod "$T/slow-counting" --log "$T/overflow.log" in6
    echo "$old_queue" >$queue && old_queue=""
else
    old_queue=""
    echo "the event queue cannot be made small here: $files files instead"
    start_watch overflow 2 --settle 2 --velmarod "$T/slow-counting" --log "$T/overflow.log" in6
fi
exec 4>in6/A_005.bz2 && cat src/A_005.bz2 >&4
cp src/A_00[1-46-9].bz2 src/A_010.bz2 in6/
cp src/B_0*.bz2 in6/
# While the first join keeps the watcher busy: more events than the queue holds.
wait_for test -e busy || fail "overflow: the first join did not start"
(cd in6/junk && seq -f 'f%06g' "$files" | xargs touch)
exec 4>&-
cp src/C_0*.bz2 src/D_0*.bz2 in6/
touch go
wait_for eval '[ "$(records overflow.log | wc -l)" -ge 4 ]' || fail "overflow: not every image was joined: $(records overflow.log)"
ok "overflow: the watcher said so: $(cat overflow.stderr)" grep -qF "too many events at once: looking at every directory again" overflow.stderr
same "overflow: every image joined, A too (its segment's close lost)" "$(records overflow.log | LC_ALL=C sort)" "$(
    for name in A_ B_ C_ D_; do record "${status_of[$name]}" "in6/$name" "${message_of[$name]}"; done | LC_ALL=C sort)"
for name in A_ B_ C_ D_; do ok "overflow: the joined file $name" cmp "in6/$name" "expect/$name"; done
stop_watch overflow
rm -rf in6

# ---------------------------------------------------------------------------------------------
# Directories renamed and moved: a directory with subdirectories renamed, then an image copied
# into the renamed tree, and one whose first half came before the rename and whose second half
# comes after (joined once, from all ten: the settle time is long); a directory moved in from
# outside with an image in it; a directory moved out, then an image copied into it where it went
# (not watched any more); a directory named t-unknown-path (what pyinotify appends to the path of
# a directory it could not follow) moved out, then an image copied into t/u (watched still).

mkdir -p in7/p/q/r in7/s outside/m in7/t/u in7/t-unknown-path
start_watch moved 8 --settle 100 --log "$T/moved.log" in7
cp src/D_00[1-5].bz2 in7/p/q/
mv in7/p in7/p2
cp src/B_0*.bz2 in7/p2/q/r/
cp src/D_00[6-9].bz2 src/D_010.bz2 in7/p2/q/
cp src/A_0*.bz2 outside/m/ && mv outside/m in7/m
mv in7/s outside/s && cp src/G_0*.bz2 outside/s/
mv in7/t-unknown-path outside/ && cp src/B_0*.bz2 in7/t/u/
wait_for eval '[ "$(records moved.log | wc -l)" -ge 4 ]' || fail "moved: not every image was joined: $(records moved.log)"
sleep 3
same "moved: the images in the renamed tree and in the one moved in" "$(records moved.log | LC_ALL=C sort)" "$({
    record "${status_of[B_]}" in7/p2/q/r/B_ "${message_of[B_]}"
    record "${status_of[A_]}" in7/m/A_ "${message_of[A_]}"
    record "${status_of[D_]}" in7/p2/q/D_ "${message_of[D_]}"
    record "${status_of[B_]}" in7/t/u/B_ "${message_of[B_]}"
} | LC_ALL=C sort)"
ok "moved: the joined file in the renamed tree" cmp in7/p2/q/r/B_ expect/B_
ok "moved: the joined file of the image that the rename cut in two" cmp in7/p2/q/D_ expect/D_
same "moved: nothing joined in the tree moved out" "$(ls outside/s | grep -vc '\.bz2$')" 0
same "moved: nothing said" "$(cat moved.stderr)" ""
stop_watch moved

# ---------------------------------------------------------------------------------------------
# The watched directory gone: removed (and made again at once), removed while the watcher's own
# log lies in it (the default: the open log keeps the removed directory alive, so no event of its
# own comes), moved away, its parent moved. Each time the watcher notices at once (the periodic
# rescan, 300 s away, plays no part), ends with status 1 and says why.

n=0
for case in "removed and made again|rm -rf g/in && mkdir g/in|--log $T/gone.log" \
    "removed, the log inside|rm -rf g/in|" "moved away|mv g/in g/in.old|" \
    "its parent moved|mv g g.old|--log $T/gone.log"; do
    n=$((n + 1)) && IFS='|' read -r what action options <<<"$case"
    rm -rf g g.old && mkdir -p g/in
    # shellcheck disable=SC2086
    start_watch "gone-$n" 1 --settle 2 $options g/in
    eval "$action"
    wait_for gone "$watcher" || { fail "gone ($what): the watcher goes on" && kill -KILL "$watcher"; }
    wait "$watcher"
    same "gone ($what): exit status" "$?" 1
    ok "gone ($what): the message: $(cat "gone-$n.stderr")" grep -qF \
        "velmarod-watch: the watched directory $T/g/in is gone (removed or moved away)" "gone-$n.stderr"
done
rm -rf g g.old

# ---------------------------------------------------------------------------------------------
# A restart: an image joined from nine segments, the watcher stopped, segment 10 arriving with
# its source's old time kept (cp -p): the next start joins it from ten. The same where the log
# was lost: the joined file is older than segment 10's last change.

for log in kept lost; do
    rm -rf in9 && mkdir -p in9 && cp src/D_00[1-9].bz2 in9/ && rm -f restart.log
    start_watch "restart-$log" 1 --settle 2 --log "$T/restart.log" in9
    wait_for lines restart.log 2 || fail "restart ($log): not joined from nine: $(cat restart.log)"
    stop_watch "restart ($log)"
    ok "restart ($log): joined from nine" cmp in9/D_ expect/D_nine
    touch -d '1 hour ago' src/D_010.bz2 && cp -p src/D_010.bz2 in9/
    [ $log = kept ] || rm restart.log
    start_watch "restart-$log-2" 1 --settle 2 --log "$T/restart.log" in9
    wait_for eval 'records restart.log | grep -qF "(1-10)"' || fail "restart ($log): segment 10 was not joined: $(cat restart.log)"
    ok "restart ($log): joined from ten" cmp in9/D_ expect/D_
    stop_watch "restart ($log)"
done
# Restarted again with nothing new: nothing is joined (an image that arrives afterwards is the
# mark that the watcher has looked at what was there: that comes first).
records restart.log >restart.before
start_watch restart-again 1 --settle 2 --log "$T/restart.log" in9
cp src/B_0*.bz2 in9/
wait_for eval 'records restart.log | grep -qF "$T/in9/B_"' || fail "restart: the new image was not joined"
same "restart: nothing new, nothing joined again" "$(records restart.log)" "$(cat restart.before
    record "${status_of[B_]}" in9/B_ "${message_of[B_]}")"
stop_watch "restart again"
# Segment 3 rewritten while the watcher is stopped, its inode and size kept and its modification
# time in the same second as before (only the nanoseconds differ): the next start joins D again.
mtime=$(stat -c %.9Y in9/D_003.bz2)
fraction=$(printf '%09d' $(((10#${mtime#*.} + 1) % 1000000000)))
cat src/D_003.bz2 >in9/D_003.bz2 && touch -d "@${mtime%.*}.$fraction" in9/D_003.bz2
records restart.log >restart.before
start_watch restart-ns 1 --settle 2 --log "$T/restart.log" in9
wait_for eval '[ "$(records restart.log | wc -l)" -gt "$(wc -l <restart.before)" ]' ||
    fail "restart: a segment whose time changed by nanoseconds only was not joined again"
same "restart: a change of nanoseconds, one join" "$(records restart.log | tail -n +$(($(wc -l <restart.before) + 1)))" \
    "$(record "${status_of[D_]}" in9/D_ "${message_of[D_]}")"
stop_watch "restart ns"

# ---------------------------------------------------------------------------------------------
# --out with two watched directories that hold the same relative name (what the uploaders name
# never stops the watcher): the image of the directory named first is joined, the other one is
# not, at the start and when it comes again while the watcher runs, and is never joined over the
# first one's joined file.

mkdir -p w1/x w2/x && cp src/B_0*.bz2 w1/x/ && cp src/B_0*.bz2 w2/x/
start_watch collide 4 --settle 2 --out wout --log "$T/collide.log" w1 w2
wait_for lines collide.log 3 || fail "--out collision: the images there at the start were not looked at"
same "--out collision at the start: the first joined, the second refused" "$(records collide.log | LC_ALL=C sort)" "$({
    record "${status_of[B_]}" w1/x/B_ "${message_of[B_]}"
    record - w2/x/B_ "(the joined file would also be that of $T/w1/x/B_)"
} | LC_ALL=C sort)"
rm -rf w2/x
mkdir -p w2/x && cp src/B_00[1-5].bz2 w2/x/
wait_for lines collide.log 4 || fail "--out collision: the second image was not looked at"
same "--out collision: the second image refused" "$(records collide.log | tail -1)" \
    "$(record - w2/x/B_ "(the joined file would also be that of $T/w1/x/B_)")"
ok "--out collision: the first image's joined file is left whole" cmp wout/x/B_ expect/B_
stop_watch "--out collision"

# ---------------------------------------------------------------------------------------------
# Names that are not UTF-8 (a name is any bytes but / and NUL): a directory so named there at the
# start with an image in it, and one made while the watcher runs with an image so named. Both are
# joined, their prefixes logged as they are (escaped as any name), --exec given their paths; a
# restart joins nothing again (an image that arrives afterwards is the mark).

nb=$'\xff\xfe'
mkdir -p "in16/$nb" && cp src/G_0*.bz2 "in16/$nb/" && touch -d '1 hour ago' "in16/$nb/"G_0*.bz2
rm -f exec.args
start_watch bytes 2 --settle 2 --log "$T/bytes.log" --exec "'$T/exec-record' first {} last" in16
mkdir -p "in16/x$nb/y"
for file in src/B_0*.bz2; do cp "$file" "in16/x$nb/y/$nb${file: -7}"; done
wait_for lines bytes.log 3 || fail "names not UTF-8: not every image was joined: $(cat bytes.log)"
same "names not UTF-8: the log" "$(records bytes.log | LC_ALL=C sort)" "$({
    record "${status_of[G_]}" "in16/$nb/G_" "${message_of[G_]}"
    record "${status_of[B_]}" "in16/x$nb/y/$nb" "${message_of[B_]}"
} | LC_ALL=C sort)"
ok "names not UTF-8: the joined file in the directory there at the start" cmp "in16/$nb/G_" expect/G_
ok "names not UTF-8: the joined file in the directory made meanwhile" cmp "in16/x$nb/y/$nb" expect/B_
wait_for eval '[ "$(exec_calls | wc -l)" -ge 2 ]'
same "names not UTF-8: --exec" "$(exec_calls)" "$(printf 'first|%s|last\n' "$T/in16/$nb/G_" "$T/in16/x$nb/y/$nb" | LC_ALL=C sort)"
same "names not UTF-8: nothing said" "$(cat bytes.stderr)" ""
stop_watch "names not UTF-8"
start_watch bytes-again 4 --settle 2 --log "$T/bytes.log" in16
cp src/C_0*.bz2 in16/
wait_for lines bytes.log 4 || fail "names not UTF-8: the new image was not joined after a restart"
same "names not UTF-8: a restart joins nothing again" "$(records bytes.log | cut -f 2 | LC_ALL=C sort)" "$(
    printf '%s\n' "$(esc "$T/in16/$nb/G_")" "$(esc "$T/in16/C_")" "$(esc "$T/in16/x$nb/y/$nb")" | LC_ALL=C sort)"
stop_watch "names not UTF-8, again"

# A tree nested 1100 directories deep (deeper than the interpreter's recursion goes; whoever may
# make a directory may make one): watched like any other, an image at its bottom joined.
deep=in17$(printf '/a%.0s' $(seq 1100))
mkdir -p "$deep"
start_watch deep 1101 --settle 2 --log "$T/deep.log" in17
cp src/B_0*.bz2 "$deep/"
wait_for lines deep.log 2 || fail "deep tree: the image was not joined: $(cat deep.stderr)"
same "deep tree: the log" "$(records deep.log)" "$(record "${status_of[B_]}" "$deep/B_" "${message_of[B_]}")"
ok "deep tree: the joined file" cmp "$deep/B_" expect/B_
stop_watch "deep tree"
rm -rf in17

# ---------------------------------------------------------------------------------------------
# Joined files that would land where they must not, each logged as not joined with its reason
# (status -), and nothing replaced: an image Y_001.bz2 whose joined file would be segment 1 of
# Y_ while that one is being written (Y_ is joined once it is whole); Z_001.bz2 likewise while
# Z_001.bz2 waits for its settle time after the start; X_ whose joined file's name is another
# name (a hard link) of a segment file of W_; velmarod-watch.log001.bz2 ..., whose joined file
# would be the log beside it (the default), and the same with --out; and R_, whose place a file
# takes while it is joined (an upload of a file of that name). The settle time is long: every
# image here has all ten segments (C_ has not), and none may wait.

cat >gated-velmarod <<EOF
#!/bin/bash
for link in "\$1"0*.bz2; do
    case \$(readlink -- "\$link") in */R_0*) touch "$T/busy-R" && until [ -e "$T/go-R" ]; do sleep 0.05; done ;; esac
    break
done
exec "$velmarod" "\$@"
EOF
chmod +x gated-velmarod
rm -f busy-R go-R
mkdir -p in13
# Z_001.bz2 new at the start (waits to settle); the image Z_001.bz2 there long since.
cp src/A_001.bz2 in13/Z_001.bz2
for file in src/B_0*.bz2; do cp "$file" "in13/Z_001.bz2${file: -7}"; done
touch -d '1 hour ago' in13/Z_001.bz20*
start_watch refuse 1 --settle 100 --velmarod "$T/gated-velmarod" in13
refuse_log=in13/velmarod-watch.log
wait_for lines $refuse_log 2 || fail "refused: Z_001.bz2 was not looked at"
exec 4>in13/Y_001.bz2 && head -c 1000 src/A_001.bz2 >&4
for file in src/G_0*.bz2; do cp "$file" "in13/Y_001.bz2${file: -7}"; done
wait_for lines $refuse_log 3 || fail "refused: Y_001.bz2 was not looked at"
tail -c +1001 src/A_001.bz2 >&4 && exec 4>&-
for n in 02 03 04 05 06 07 08 09 10; do cp "src/A_0$n.bz2" "in13/Y_0$n.bz2"; done
for file in src/D_0*.bz2; do cp "$file" "in13/W_${file: -7}"; done
wait_for lines $refuse_log 5 || fail "refused: Y_ and W_ were not joined"
ln in13/W_003.bz2 in13/X_
for file in src/H_0*.bz2; do cp "$file" "in13/X_${file: -7}"; done
for file in src/B_0*.bz2; do cp "$file" "in13/velmarod-watch.log${file: -7}"; done
wait_for lines $refuse_log 7 || fail "refused: X_ and velmarod-watch.log were not looked at"
for file in src/B_0*.bz2; do cp "$file" "in13/R_${file: -7}"; done
wait_for test -e busy-R || fail "refused: R_'s join did not start"
printf 'uploaded' >in13/R_
touch go-R
wait_for lines $refuse_log 8 || fail "refused: R_ was not looked at"
same "refused: the log" "$(records $refuse_log | LC_ALL=C sort)" "$({
    record - in13/Z_001.bz2 "(the joined file would be a segment file of $T/in13/Z_)"
    record - in13/Y_001.bz2 "(the joined file would be a segment file of $T/in13/Y_)"
    record "${status_of[A_]}" in13/Y_ "${message_of[A_]}"
    record "${status_of[D_]}" in13/W_ "${message_of[D_]}"
    record - in13/X_ "(the joined file would replace an input file)"
    record - in13/velmarod-watch.log "(the joined file would replace the log)"
    record - in13/R_ "(the joined file would replace a file that came to its place meanwhile)"
} | LC_ALL=C sort)"
ok "refused: the segment file that waited to settle is left whole" cmp in13/Z_001.bz2 src/A_001.bz2
ok "refused: the segment file that was being written is left whole" cmp in13/Y_001.bz2 src/A_001.bz2
ok "refused: the image of the segment that was being written, joined" cmp in13/Y_ expect/A_
ok "refused: the segment file with another name is left whole" cmp in13/W_003.bz2 src/D_003.bz2
same "refused: the file that came meanwhile is left whole" "$(cat in13/R_)" uploaded
same "refused: the log is the log still" "$(head -c 26 $refuse_log)" "# velmarod-batch log: time"
same "refused: the log's lines on standard output as well" "$(cut -f 2-4 refuse.stdout | LC_ALL=C sort)" \
    "$(records $refuse_log | LC_ALL=C sort)"
ok "refused: said on standard error: $(head -1 refuse.stderr)" grep -qF \
    "velmarod-watch: $T/in13/velmarod-watch.log not joined: (the joined file would replace the log)" refuse.stderr
same "refused: no working directory left" "$(find in13 -name '.velmarod-*')" ""
stop_watch refused
# The log in --out's directory, by default.
mkdir -p in14 out14
start_watch refuse-out 1 --settle 100 --out "$T/out14" in14
for file in src/B_0*.bz2; do cp "$file" "in14/velmarod-watch.log${file: -7}"; done
wait_for lines out14/velmarod-watch.log 2 || fail "refused with --out: the image was not looked at"
same "refused with --out: the log" "$(records out14/velmarod-watch.log)" \
    "$(record - in14/velmarod-watch.log "(the joined file would replace the log)")"
stop_watch "refused with --out"

# ---------------------------------------------------------------------------------------------
# The periodic rescan: an image that no event tells of (a file system mounted on a watched
# directory, as a share would be; in a mount namespace of its own, skipped where that is not
# allowed) is joined after at most --rescan seconds.

if unshare -m true 2>/dev/null; then
    mkdir -p in11/share mounted && cp src/B_0*.bz2 mounted/ && touch -d '1 hour ago' mounted/B_0*.bz2
    export T watch
    # shellcheck disable=SC2016
    unshare -m bash -c '
        "$watch" --settle 2 --rescan 2 --log "$T/rescan.log" "$T/in11" >/dev/null 2>"$T/rescan.stderr" &
        watcher=$!
        until [ "$(cat /proc/$watcher/fdinfo/* 2>/dev/null | grep -c "^inotify wd:")" -ge 2 ] ||
            ((SECONDS > 120)); do sleep 0.1; done
        mount --bind "$T/mounted" "$T/in11/share"
        until [ "$(wc -l <"$T/rescan.log")" -ge 2 ] || ((SECONDS > 240)); do sleep 0.1; done
        kill -TERM $watcher && wait $watcher'
    same "rescan: the image that no event told of" "$(records rescan.log)" "$(record 0 in11/share/B_ "${message_of[B_]}")"
    ok "rescan: the joined file" cmp mounted/B_ expect/B_
else
    skip "the periodic rescan: no mount namespace here"
fi

# ---------------------------------------------------------------------------------------------
# The command line.

"$watch" --version >stdout 2>&1
ok "--version" grep -qE '^velmarod-watch [0-9]+\.[0-9]+' stdout
for case in "no directory given|" "not a directory: 'missing'|missing" \
    "--settle needs a number of seconds, not 'x'|--settle x in" "unknown option --bogus|--bogus in" \
    "--rescan needs a number of seconds, not '0'|--rescan 0 in" "option --log needs a value|in --log" \
    "velmarod-warm not found: 'missing-warm'|--velmarod-warm missing-warm in" "option --cache needs a value|in --cache"; do
    read -ra args <<<"${case#*|}"
    "$watch" "${args[@]}" >stdout 2>stderr
    same "usage: ${case#*|}: exit status" "$?" 2
    ok "usage: ${case#*|}: message" grep -qF -- "${case%%|*}" stderr
done

finish
