#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and benchmarking need, when missing.
set -euo pipefail
packages=(cmake g++ make libbz2-dev libgtest-dev libpng-dev bzip2 lbzip2 pbzip2 clang libclang-rt-14-dev
          valgrind time bc parallel rsync openssh-server openssh-client python3 python3-pyinotify
          inotify-tools lintian dpkg-dev man-db systemd)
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
