#!/usr/bin/env bash
# Runs one program under valgrind's memcheck with its standard streams and exit status untouched,
# unless valgrind finds something: a memory error, memory not freed at exit (of any kind, so also
# a stdio file never closed), or a file descriptor that the program opened and left open. Then the
# exit status is 99 and valgrind's report follows on standard error.
#
#   bash scripts/valgrind-run.sh PROGRAM [ARGUMENT...]
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The one allocation left out is the C++ runtime's own (valgrind.supp).
valgrind -q --log-file="$log" --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
    --errors-for-leak-kinds=all --track-fds=yes --suppressions="$(dirname "$0")/valgrind.supp" "$@"
status=$?
# A descriptor that the program itself opened is listed with the place of its opening; inherited
# ones say so on the next line.
if awk '/Open file descriptor [0-9]+/ { open = 1; next }
        open && !/inherited from parent/ { leaked = 1 }
        { open = 0 }
        END { exit !leaked }' "$log"; then
    status=99
fi
if [ "$status" -eq 99 ]; then
    echo "valgrind:" >&2
    cat "$log" >&2
fi
exit "$status"
