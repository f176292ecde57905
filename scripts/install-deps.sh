#!/usr/bin/env bash
# Installs the Debian packages that velmarod needs, when missing.
#
#   scripts/install-deps.sh build   what building the tool, its tools (sample generator,
#                                   quick-look) and its Debian package needs, and nothing more
#   scripts/install-deps.sh         all that scripts/test.sh needs besides: the build's, and what
#                                   the tests, fuzzing, valgrind and the benchmarks run
set -euo pipefail

# Building: the compiler and CMake, libbzip2, libcrypto (libssl-dev) and xxHash (the cache's digests
# and checksums) and libpng with their headers; the package: cpack's
# Debian generator reads the binary's libraries with dpkg-shlibdeps (dpkg-dev) and file, and the
# man pages are compressed with gzip.
build=(cmake g++ make libbz2-dev libssl-dev libxxhash-dev libpng-dev dpkg-dev file gzip)
# Testing and development: GoogleTest, the peers that the decoder's tests and the benchmarks run,
# clang for the fuzzers, valgrind, what the front ends' tests run (GNU parallel, rsync, a local
# OpenSSH server, pyinotify, inotify-tools), lintian, man and systemd (systemd-analyze) for the
# package's test.
tests=(libgtest-dev bzip2 lbzip2 pbzip2 clang libclang-rt-14-dev valgrind time bc parallel rsync
       openssh-server openssh-client python3 python3-pyinotify inotify-tools lintian man-db systemd)

case ${1:-all} in
build) packages=("${build[@]}") ;;
all) packages=("${build[@]}" "${tests[@]}") ;;
*)
    echo "usage: scripts/install-deps.sh [build]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
