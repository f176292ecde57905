#!/usr/bin/env bash
# Demo, from a fresh clone: installs what building needs when it is missing (scripts/install-deps.sh
# build), builds velmarod and its two tools, generates the infrared sample image with segment 5
# left out, joins it with velmarod, shows what velmarod printed and its exit status, and draws a
# quick-look picture of the joined image. Everything lands in out/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAROD_TOOLS=ON >/dev/null
cmake --build build -j "$(nproc)" --target velmarod velmarod-sample velmarod-quicklook >/dev/null

demo=out/demo
prefix=IMG_FD01IR1_202612150000_
rm -rf "$demo" && mkdir -p "$demo"
build/tools/velmarod-sample ir "$demo" --skip 5
echo
echo "segment files:"
(cd "$demo" && ls -l ${prefix}0??.bz2)

echo
echo "\$ velmarod $prefix"
status=0
(cd "$demo" && ../../build/velmarod "$prefix") || status=$?
echo "exit status: $status"
[ "$status" -eq 0 ] || exit "$status"

echo
ls -l "$demo/$prefix"
build/tools/velmarod-quicklook "$demo/$prefix" "$demo/$prefix.png"
echo "quick-look picture: $demo/$prefix.png"
