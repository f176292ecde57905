#!/usr/bin/env bash
# Builds velmarod's Debian package from this tree and installs it, with what it depends on:
# velmarod, velmarod-batch, velmarod-watch, their man pages and velmarod-watch@.service.
#
#   bash scripts/install-package.sh          build (in build-package/) and install
#   bash scripts/install-package.sh --build  build only; prints the package's path
#
# Installs what building needs when it is missing (scripts/install-deps.sh build: the compiler,
# CMake, libbzip2, libpng, dpkg-dev), nothing for tests or development; the package itself
# brings only what running needs (its Depends). Run it as root, or with sudo at hand.
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-} in
"" | --build) ;;
*)
    echo "usage: scripts/install-package.sh [--build]" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh build
dir=build-package
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVELMAROD_TESTS=OFF -DVELMAROD_TOOLS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
rm -f "$dir"/velmarod_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
debs=("$PWD/$dir"/velmarod_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "install-package.sh: cpack wrote no single package in $dir" >&2
    exit 1
fi
deb=${debs[0]}
if [ "${1:-}" = --build ]; then
    echo "$deb"
    exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# apt installs a package file named by a path (./ or /), and what it depends on from the archive.
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "$deb"
echo "installed: $deb"
