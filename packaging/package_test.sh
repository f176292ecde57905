#!/usr/bin/env bash
# Test of the Debian package: builds it with cpack from the build directory BUILD, checks it with
# lintian (no error allowed) and its unit with systemd-analyze (verify, and an exposure of at most
# 1.5), unpacks it into a throwaway root with dpkg -x and runs the installed commands from there:
# both front ends' --version, velmarod-batch joining a generated image with the velmarod beside
# it, and velmarod-watch joining an image that is there at its start. Its maintainer scripts are
# run for each thing dpkg may ask of them with systemd's commands and the account tools stubbed
# (as any user). Then, as root, where no velmarod package is installed yet: installed with
# dpkg -i (the system user and group, the unit), a running watcher unit restarted by an upgrade
# and stopped by the removal (where systemd runs), removed, purged (the user and group gone);
# where systemd does not run, the same installation, upgrade, removal and purge by dpkg with
# systemd stubbed in a mount namespace of the test's own. The machine is left as it was found.
#
# usage: package_test.sh BUILD VELMAROD_SAMPLE
# Prints one line per failed check and "N passed, M failed" at the end; exits 1 on any failure.
set -uo pipefail

[ $# -eq 2 ] || { echo "usage: $0 BUILD VELMAROD_SAMPLE" >&2 && exit 2; }
build=$(realpath -- "$1")
sample=$(realpath -- "$2")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../batch/test_common.sh
. "$source_dir/batch/test_common.sh"
T=$(realpath -- "$(mktemp -d "${TMPDIR:-/tmp}/velmarod-package-test.XXXXXX")")
watcher=""
installed=""
cleanup() {
    [ -z "$watcher" ] || kill "$watcher" 2>/dev/null
    [ -z "$installed" ] || dpkg -P velmarod >/dev/null 2>&1
    rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cd "$T" || exit 2

version=$(sed -n 's/^project(velmarod VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || die "no version in CMakeLists.txt"
arch=$(dpkg --print-architecture)

cpack -G DEB -B "$T/pkg" --config "$build/CPackConfig.cmake" >cpack.log 2>&1 || { cat cpack.log; die "cpack failed"; }
deb=$T/pkg/velmarod_${version}_$arch.deb
ok "the package is named velmarod_VERSION_ARCH.deb: $(ls pkg/*.deb)" test -f "$deb"

same "control: Package and Version" "$(dpkg-deb -f "$deb" Package Version)" "Package: velmarod
Version: $version"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libbz2 libc6 libssl3 libxxhash0 python3 python3-pyinotify parallel adduser; do
    ok "control: depends on $package: $depends" grep -q "\\b$package" <<<"$depends"
done

lintian --tag-display-limit 0 "$deb" >lintian.out 2>&1
same "lintian: no error" "$(grep '^E:' lintian.out)" ""
grep '^[WIN]:' lintian.out | sed 's/^/    lintian: /'

dpkg -x "$deb" root || die "dpkg -x failed"
same "the files" "$(cd root && find . -type f | LC_ALL=C sort)" "./usr/bin/velmarod
./usr/bin/velmarod-batch
./usr/bin/velmarod-warm
./usr/bin/velmarod-watch
./usr/lib/systemd/system/velmarod-watch@.service
./usr/share/doc/velmarod/changelog.gz
./usr/share/doc/velmarod/copyright
./usr/share/lintian/overrides/velmarod
./usr/share/man/man1/velmarod-batch.1.gz
./usr/share/man/man1/velmarod-warm.1.gz
./usr/share/man/man1/velmarod-watch.1.gz
./usr/share/man/man1/velmarod.1.gz
./usr/share/velmarod/velmarod_front.py
./usr/share/velmarod/version"
if command -v man >/dev/null; then
    for page in root/usr/share/man/man1/*.gz; do
        same "man page $page: no warning" "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" ""
    done
fi
if command -v systemd-analyze >/dev/null; then
    cp root/usr/lib/systemd/system/velmarod-watch@.service velmarod-watch@srv-incoming.service
    # Only what the unit says itself: the programs it names are not installed on this machine.
    same "systemd-analyze verify: the unit" "$(systemd-analyze verify velmarod-watch@srv-incoming.service 2>&1 |
        grep -v 'is not executable: No such file\|Command .man velmarod-watch(1). failed')" ""
    # The unit's exposure as systemd rates it, on its scale of 0 (none) to 10.
    systemd-analyze security --offline=true velmarod-watch@srv-incoming.service >security.out 2>&1
    exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' security.out)
    if [ -z "$exposure" ]; then
        fail "systemd-analyze security: no exposure level: $(tail -3 security.out)"
    elif awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }'; then
        pass
    else
        fail "systemd-analyze security: the unit's exposure $exposure is above 1.5; what is open:"
        grep '✗' security.out | sed 's/^/    /'
    fi
else
    skip "the unit checked with systemd-analyze: systemd-analyze is not installed"
fi

# ---------------------------------------------------------------------------------------------
# The maintainer scripts of the package, each run for what dpkg may ask of it, with systemd's
# commands and the account tools stubbed: each stub logs its call. Where systemd runs is where
# /run/systemd/system is a directory; the scripts are run from copies that look for it in a
# directory of this test instead (and for nothing else under /run).
dpkg-deb -e "$deb" control || die "dpkg-deb -e failed"
mkdir -p stub tools scripts
fake_run=$T/fake-run/systemd/system
for script in prerm postinst postrm; do
    same "$script: the only place under /run it looks at" \
        "$(grep -o '/run/[^ ;]*' "control/$script" | sort -u)" "/run/systemd/system"
    sed "s|/run/systemd/system|$fake_run|g" "control/$script" >"scripts/$script"
done
cat >stub/stub <<'EOF'
#!/bin/sh
# A stand-in for the command it is called as: logs the call (but for getent), answers
# list-units with $STUB_UNITS, getent with an entry for each database in $STUB_ACCOUNTS, and
# fails as a user in use does for deluser and delgroup when $STUB_DELUSER is "fails".
name=${0##*/}
[ "$name" = getent ] || printf '%s\n' "$name $*" >>"$STUB_CALLS"
case $name in
    systemctl)
        case " $* " in *" list-units "*) printf '%b' "$STUB_UNITS" ;; esac ;;
    getent)
        case " $STUB_ACCOUNTS " in *" $1 "*) echo "velmarod:x:999:999::/nonexistent:/usr/sbin/nologin" && exit 0 ;; esac
        exit 2 ;;
    deluser|delgroup)
        if [ "$STUB_DELUSER" = fails ]; then
            echo "$name: user velmarod is currently used by process 4242" >&2
            exit 8
        fi ;;
esac
exit 0
EOF
chmod +x stub/stub
for command in systemctl deb-systemd-invoke getent adduser deluser delgroup; do
    ln -s stub "stub/$command"
done
ln -s "$(command -v sed)" tools/sed
units='velmarod-watch@srv-incoming.service loaded active running Join HRIT images arriving in /srv/incoming\n'
units+='velmarod-watch@srv-in\\x2dcoming.service loaded failed failed Join HRIT images arriving in /srv/in-coming\n'
list='systemctl list-units --all --plain --no-legend --full velmarod-watch@*.service'
reload='systemctl --system daemon-reload'
stop='deb-systemd-invoke stop velmarod-watch@*.service'
restart='deb-systemd-invoke restart velmarod-watch@srv-incoming.service velmarod-watch@srv-in\x2dcoming.service'
user_in_use='deluser: user velmarod is currently used by process 4242
postrm: warning: deluser --system velmarod failed: the system user velmarod is left
delgroup: user velmarod is currently used by process 4242
postrm: warning: delgroup --system velmarod failed: the system group velmarod is left'
no_deluser='postrm: warning: deluser is not installed: the system user velmarod is left
postrm: warning: delgroup is not installed: the system group velmarod is left'
# maintainer_script SYSTEMD ACCOUNTS DELUSER STATUS CALLS STDERR SCRIPT ARGUMENT...: SCRIPT run
# with ARGUMENTs where systemd runs (SYSTEMD yes) or not, with the accounts ACCOUNTS ("passwd
# group", "" for none), deluser and delgroup working (ok), failing (fails) or not installed
# (missing); it must end with STATUS, its calls of the stubs being CALLS (one a line) and its
# standard error STDERR.
maintainer_script() {
    local systemd=$1 accounts=$2 deluser=$3 status=$4 calls=$5 stderr=$6 script=$7
    shift 7
    local what="$script $*: systemd running: $systemd, accounts: '$accounts', deluser: $deluser"
    rm -rf "$T/fake-run" calls && : >calls
    [ "$systemd" = no ] || mkdir -p "$fake_run"
    if [ "$deluser" = missing ]; then rm stub/deluser stub/delgroup; fi
    STUB_CALLS=$T/calls STUB_UNITS=${STUB_UNITS-$units} STUB_ACCOUNTS=$accounts STUB_DELUSER=$deluser \
        PATH=$T/stub:$T/tools /bin/sh "scripts/$script" "$@" >script.out 2>script.err
    same "$what: exit status" "$?" "$status"
    same "$what: the commands it ran" "$(cat calls)" "$calls"
    same "$what: standard error" "$(cat script.err)" "$stderr"
    same "$what: standard output" "$(cat script.out)" ""
    if [ "$deluser" = missing ]; then ln -s stub stub/deluser && ln -s stub stub/delgroup; fi
}
# An upgrade leaves the watchers running (prerm stops nothing), and restarts them once the new
# files are in place (postinst configure with the version before): the running ones and the
# failed or stopped ones that systemd has loaded (deb-systemd-invoke restart starts only the
# enabled ones of these).
maintainer_script yes "passwd group" ok 0 "" "" prerm upgrade 1.0
maintainer_script yes "passwd group" ok 0 "" "" prerm failed-upgrade 1.0
maintainer_script yes "passwd group" ok 0 "" "" postrm upgrade 1.0
maintainer_script yes "passwd group" ok 0 "$reload
$list
$restart" "" postinst configure 1.0
STUB_UNITS='' maintainer_script yes "passwd group" ok 0 "$reload
$list" "" postinst configure 1.0
maintainer_script yes "passwd group" ok 0 "$list
$restart" "" postinst abort-upgrade 1.0
maintainer_script yes "passwd group" ok 0 "$list
$restart" "" postinst abort-remove
# The first installation: the user and group made, nothing started.
maintainer_script yes "" ok 0 "adduser --system --group --no-create-home --home /nonexistent --quiet velmarod
$reload" "" postinst configure
maintainer_script yes "group" ok 0 "adduser --system --ingroup velmarod --no-create-home --home /nonexistent --quiet velmarod
$reload" "" postinst configure
# Removal and deconfiguration stop every instance before the programs go.
maintainer_script yes "passwd group" ok 0 "$stop" "" prerm remove
maintainer_script yes "passwd group" ok 0 "$stop" "" prerm deconfigure in-favour other 1.0 removing another 2.0
maintainer_script yes "passwd group" ok 0 "$reload" "" postrm remove
# A purge removes the user and group; where that fails it warns, and the purge goes on.
maintainer_script yes "passwd group" ok 0 "$reload
deluser --system --quiet velmarod
delgroup --system --quiet velmarod" "" postrm purge
maintainer_script yes "passwd group" fails 0 "$reload
deluser --system --quiet velmarod
delgroup --system --quiet velmarod" "$user_in_use" postrm purge
maintainer_script yes "passwd group" missing 0 "$reload" "$no_deluser" postrm purge
maintainer_script yes "" ok 0 "$reload" "" postrm purge
# Without systemd, no systemctl.
for args in "prerm remove" "prerm deconfigure" "prerm upgrade 1.0" "postinst configure 1.0" \
        "postinst abort-upgrade 1.0" "postrm remove"; do
    # shellcheck disable=SC2086
    maintainer_script no "passwd group" ok 0 "" "" $args
done
maintainer_script no "passwd group" ok 0 "deluser --system --quiet velmarod
delgroup --system --quiet velmarod" "" postrm purge
# What dpkg never asks is refused.
for script in prerm postinst postrm; do
    maintainer_script yes "passwd group" ok 1 "" "$script called with unknown argument 'frobnicate'" \
        "$script" frobnicate
done

# The installed commands, from the throwaway root only.
export PATH=/usr/bin:/bin
bin=$T/root/usr/bin
same "velmarod-batch --version" "$("$bin/velmarod-batch" --version)" "velmarod-batch $version"
same "velmarod-watch --version" "$("$bin/velmarod-watch" --version)" "velmarod-watch $version"
"$bin/velmarod" >/dev/null 2>stderr
same "velmarod: its usage line" "$? $(cat stderr)" "0 velmarod (input file name of HRIT data)"
env -u VELMAROD_CACHE "$bin/velmarod-warm" x.bz2 >/dev/null 2>stderr
same "velmarod-warm: its usage line" "$? $(cat stderr)" "2 usage: VELMAROD_CACHE=DIR velmarod-warm SEGMENT..."

mkdir -p images own && "$sample" ir images --size 20 >/dev/null 2>&1 || die "velmarod-sample failed"
cp images/*.bz2 own/ && "$bin/velmarod" own/IMG_FD01IR1_202612150000_ 2>/dev/null
"$bin/velmarod-batch" images >stdout 2>stderr
same "velmarod-batch: exit status" "$?" 0
ok "velmarod-batch: joined" cmp images/IMG_FD01IR1_202612150000_ own/IMG_FD01IR1_202612150000_

mkdir -p incoming && cp images/*.bz2 incoming/
# Its default cache (it warms with the velmarod-warm beside it) inside this test's directory.
export XDG_CACHE_HOME=$T/xdg-cache
"$bin/velmarod-watch" --settle 1 incoming >watch.log 2>watch.stderr &
watcher=$!
wait_for test -s watch.log || fail "velmarod-watch: no log line: $(cat watch.stderr)"
kill -TERM "$watcher" && wait "$watcher"
same "velmarod-watch: stopped by SIGTERM, nothing said" "$? $(cat watch.stderr)" "0 "
watcher=""
same "velmarod-watch: its cache made, private" "$(stat -c %a xdg-cache/velmarod-watch 2>&1)" 700
same "velmarod-watch: its log line" "$(cut -f 2-4 watch.log)" \
    "0	$T/incoming/IMG_FD01IR1_202612150000_	Normal end (1-10)."
ok "velmarod-watch: joined" cmp incoming/IMG_FD01IR1_202612150000_ own/IMG_FD01IR1_202612150000_

# The watcher under what the unit allows that can be had without systemd: in a user and mount
# namespace of its own, every file system read-only but the watched directory and its cache
# (ProtectSystem=strict, ReadWritePaths=%f, CacheDirectory= with $CACHE_DIRECTORY; /tmp as
# well, which holds this test), and, where the kernel has it (PR_SET_MDWE), no memory both
# writable and executable (MemoryDenyWriteExecute=). It must join as before, and warm.
cat >strict <<'EOF'
#!/bin/bash
# strict DIR CACHE COMMAND...: COMMAND run with every mount read-only but DIR and CACHE.
dir=$1 cache=$2
shift 2
while read -r _ mount _; do
    case $mount in /proc* | /sys* | /dev*) continue ;; esac
    mount -o remount,bind,ro "$mount" 2>/dev/null
done </proc/self/mounts
for rw in "$dir" "$cache"; do
    mount --bind "$rw" "$rw" && mount -o remount,bind,rw "$rw" || exit 99
done
if touch /usr/velmarod-probe 2>/dev/null || touch "$dir/../velmarod-probe" 2>/dev/null; then
    echo "strict: not read-only" >&2
    exit 99
fi
exec /usr/bin/python3 -c '
import ctypes, os, sys
ctypes.CDLL(None).prctl(65, 1, 0, 0, 0)  # PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN; else as it is
os.execv(sys.argv[1], sys.argv[1:])' "$@"
EOF
chmod +x strict
if unshare --user --map-root-user --mount true 2>/dev/null; then
    mkdir -p strict-in strict-cache && chmod 700 strict-cache
    CACHE_DIRECTORY=$T/strict-cache unshare --user --map-root-user --mount ./strict "$T/strict-in" \
        "$T/strict-cache" "$bin/velmarod-watch" --settle 100 "$T/strict-in" >watch.log 2>watch.stderr &
    watcher=$!
    # Watching (its inotify watch is there), it is given nine segments, which it warms into its
    # cache (an entry for each, named by 64 hex digits), then the tenth.
    wait_for eval '[ "$(cat /proc/$watcher/fdinfo/* 2>/dev/null | grep -c "^inotify wd:")" -ge 1 ] || gone $watcher'
    cp images/*_00[1-9].bz2 strict-in/
    wait_for eval '[ "$(ls strict-cache | grep -cE "^[0-9a-f]{64}$")" -ge 9 ] || gone $watcher' ||
        fail "velmarod-watch, the file system read-only but for its directory: not warmed: $(cat watch.stderr)"
    cp images/*_010.bz2 strict-in/
    wait_for grep -q 'Normal end' strict-in/velmarod-watch.log 2>/dev/null ||
        fail "velmarod-watch, the file system read-only but for its directory: no log line: $(cat watch.stderr)"
    kill -TERM "$watcher" && wait "$watcher"
    same "velmarod-watch, the file system read-only but for its directory: stopped by SIGTERM" \
        "$? $(cat watch.stderr)" "0 "
    watcher=""
    ok "velmarod-watch, the file system read-only but for its directory: joined" \
        cmp strict-in/IMG_FD01IR1_202612150000_ own/IMG_FD01IR1_202612150000_
else
    skip "velmarod-watch with the file system read-only but for its directory: no user namespace"
fi

# ---------------------------------------------------------------------------------------------
# Installed, removed and purged.

installed_velmarod() { dpkg-query -W -f='${Status}' velmarod 2>/dev/null | grep -q 'ok installed'; }
unit=velmarod-watch@$(systemd-escape --path "$T/incoming" 2>/dev/null).service
if [ "$(id -u)" -ne 0 ]; then
    skip "installing, removing and purging the package: not root"
elif dpkg-query -W -f='${Status}' velmarod 2>/dev/null | grep -q 'installed'; then
    skip "installing, removing and purging the package: a velmarod package is installed here already"
elif getent passwd velmarod >/dev/null || getent group velmarod >/dev/null; then
    skip "installing, removing and purging the package: a user or group velmarod exists already"
else
    installed=yes
    export PATH=/usr/sbin:/usr/bin:/sbin:/bin
    dpkg -i "$deb" >dpkg.log 2>&1
    status=$?
    same "install: dpkg -i: $(tail -3 dpkg.log)" "$status" 0
    same "install: the system user" "$(getent passwd velmarod | cut -d: -f1,6,7)" \
        "velmarod:/nonexistent:/usr/sbin/nologin"
    same "install: its group" "$(id -gn velmarod 2>&1)" velmarod
    ok "install: the unit" test -f /usr/lib/systemd/system/velmarod-watch@.service
    same "install: the watcher" "$(/usr/bin/velmarod-watch --version)" "velmarod-watch $version"
    if [ -d /run/systemd/system ]; then
        mkdir -p incoming && chown velmarod: incoming && chmod 755 "$T"
        systemctl start "$unit"
        wait_for systemctl --quiet is-active "$unit" || fail "install: the watcher unit did not start: $(systemctl status "$unit" 2>&1 | tail -5)"
        # The same package again: dpkg runs it as an upgrade. The watcher keeps running, restarted.
        before=$(systemctl show -p MainPID --value "$unit")
        dpkg -i "$deb" >dpkg.log 2>&1
        status=$?
        same "upgrade: dpkg -i: $(tail -3 dpkg.log)" "$status" 0
        ok "upgrade: the watcher unit runs" systemctl --quiet is-active "$unit"
        ok "upgrade: the watcher unit was restarted (main process $before before)" \
            test "$(systemctl show -p MainPID --value "$unit")" != "$before"
    else
        skip "a running watcher unit stopped by the package's removal: systemd is not running here"
    fi
    dpkg -r velmarod >dpkg.log 2>&1
    status=$?
    same "remove: dpkg -r: $(tail -3 dpkg.log)" "$status" 0
    if [ -d /run/systemd/system ]; then
        ok "remove: the watcher unit was stopped" eval '! systemctl --quiet is-active "$unit"'
    fi
    ok "remove: the programs are gone" test ! -e /usr/bin/velmarod-watch
    ok "remove: the system user stays until the purge" getent passwd velmarod
    dpkg -P velmarod >dpkg.log 2>&1
    status=$?
    same "purge: dpkg -P: $(tail -3 dpkg.log)" "$status" 0
    same "purge: the system user and group are gone" "$(getent passwd velmarod)$(getent group velmarod)" ""
    ok "purge: the package is gone" eval '! installed_velmarod'
    installed=""
fi

# Installed, upgraded, removed and purged as dpkg runs its scripts where systemd seems to run:
# they see /run/systemd/system in a mount namespace of their own (a tmpfs on /run/systemd, seen
# by nothing else), systemctl and deb-systemd-invoke being the stubs, which say that one
# instance is loaded.
# dpkg_stubbed WHAT CALLS DPKG_ARGUMENT...: dpkg run so succeeds, the stubs' calls being CALLS.
dpkg_stubbed() {
    local what=$1 calls=$2
    shift 2
    : >"$T/calls"
    STUB_CALLS=$T/calls STUB_UNITS=$one_unit PATH=$T/dpkg-stub:$PATH unshare --mount sh -c \
        'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec "$@"' sh \
        dpkg "$@" >dpkg.log 2>&1
    local status=$?
    same "$what: dpkg $*: $(tail -3 dpkg.log)" "$status" 0
    same "$what: the commands its scripts ran" "$(cat "$T/calls")" "$calls"
}
if [ "$(id -u)" -ne 0 ] || [ -d /run/systemd/system ]; then
    : # Not root, or systemd runs here: installed, upgraded and removed for real above.
elif [ ! -d /run/systemd ] || ! unshare --mount true 2>/dev/null; then
    skip "dpkg running the maintainer scripts with systemd stubbed: no /run/systemd, or no mount namespace"
elif installed_velmarod || getent passwd velmarod >/dev/null || getent group velmarod >/dev/null; then
    skip "dpkg running the maintainer scripts with systemd stubbed: velmarod is installed here already"
else
    installed=yes
    mkdir -p dpkg-stub && ln -s "$T/stub/stub" dpkg-stub/systemctl &&
        ln -s "$T/stub/stub" dpkg-stub/deb-systemd-invoke
    one_unit='velmarod-watch@srv-incoming.service loaded active running Join HRIT images arriving in /srv/incoming\n'
    dpkg_stubbed install "$reload" -i "$deb"
    same "install: the system user" "$(getent passwd velmarod | cut -d: -f1,6,7)" \
        "velmarod:/nonexistent:/usr/sbin/nologin"
    # The same package again is an upgrade: the old prerm, the new files, the new postinst.
    dpkg_stubbed upgrade "$reload
$list
deb-systemd-invoke restart velmarod-watch@srv-incoming.service" -i "$deb"
    dpkg_stubbed remove "$stop
$reload" -r velmarod
    dpkg_stubbed purge "$reload" -P velmarod
    same "purge: the system user and group are gone" "$(getent passwd velmarod)$(getent group velmarod)" ""
    ok "purge: the package is gone" eval '! installed_velmarod'
    installed=""
fi

finish
