# What the front ends' tests share (sourced by batch/velmarod-batch_test.sh,
# batch/velmarod-watch_test.sh and packaging/package_test.sh): counting checks, comparing, the
# escaping of names in logs, making segment sets, and waiting for events.
#
# Every wait is for an event (a line in a log, a file, a process's end) and returns as soon as it
# happens; its bound is generous (WAIT_SECONDS, 120 by default), so that a busy machine only makes
# a test slower, never makes it fail.

passed=0
failed=0
skipped=0
WAIT_SECONDS=${WAIT_SECONDS:-120}
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)) && printf 'FAIL: %s\n' "$1"; }
skip() { skipped=$((skipped + 1)) && printf 'SKIPPED: %s\n' "$1"; }
# same DESCRIPTION ACTUAL EXPECTED: on a difference, the description and a diff (expected, seen).
same() {
    if [ "$2" == "$3" ]; then
        pass
    else
        fail "$1"
        diff <(printf '%s\n' "$3") <(printf '%s\n' "$2") | sed 's/^/    /' | head -40
    fi
}
# ok DESCRIPTION COMMAND...: the command succeeds.
ok() { if "${@:2}"; then pass; else fail "$1"; fi; }
die() { printf 'ERROR: %s\n' "$1" >&2 && exit 1; }
# The end of a test: the counts, and the exit status.
finish() {
    if ((skipped)); then
        printf '%d passed, %d failed, %d skipped\n' "$passed" "$failed" "$skipped"
    else
        printf '%d passed, %d failed\n' "$passed" "$failed"
    fi
    ((failed == 0))
}

# The names in logs and listings: backslash, tab, CR and newline escaped.
esc() {
    local s=${1//\\/\\\\}
    s=${s//$'\t'/\\t}
    s=${s//$'\r'/\\r}
    printf '%s' "${s//$'\n'/\\n}"
}

# make_set DIR NAME TIME [velmarod-sample options]: segment files DIR/NAME001.bz2 ... of a small
# image, made with $sample.
make_set() {
    local dir=$1 name=$2 time=$3 file
    shift 3
    rm -rf gen && mkdir -p gen "$dir" || die "cannot create $dir"
    "$sample" ir gen --size 20 --time "$time" "$@" >/dev/null 2>&1 || die "velmarod-sample failed"
    for file in gen/*.bz2; do mv -- "$file" "$dir/$name${file: -7}" || die "cannot move $file"; done
    rm -rf gen
}

# wait_for COMMAND...: until the command succeeds (looked at ten times a second); false when
# WAIT_SECONDS ran out.
wait_for() {
    local until=$((SECONDS + WAIT_SECONDS))
    while ! "$@"; do
        ((SECONDS < until)) || return 1
        sleep 0.1
    done
}
# lines FILE N: FILE has at least N non-empty lines.
lines() {
    local count
    count=$(grep -c . "$1" 2>/dev/null)
    [ "${count:-0}" -ge "$2" ]
}
# gone PID: the process has ended (also one that is no child of this shell).
gone() { ! kill -0 "$1" 2>/dev/null; }
# none_running PATTERN: no process whose command line matches PATTERN (pgrep -f).
none_running() { ! pgrep -f -- "$1" >/dev/null; }
# wait_none_running DESCRIPTION PATTERN: waits until no such process runs; else a failure that
# names what still runs.
wait_none_running() {
    if wait_for none_running "$2"; then
        pass
    else
        fail "$1: still running: $(pgrep -af -- "$2" | head -5 | tr '\n' ';')"
    fi
}
