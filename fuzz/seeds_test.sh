#!/usr/bin/env bash
# The join fuzzer's committed seeds are what the generator writes: each seed that
# fuzz/make_seeds.cc writes must be in the corpus with the same bytes (the corpus also keeps every
# input that once found a fault, which the generator does not write).
#
#   bash fuzz/seeds_test.sh GENERATOR CORPUS
set -euo pipefail
generator=$1 corpus=$2
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
"$generator" "$seeds"
status=0
for seed in "$seeds"/*; do
    cmp -s "$seed" "$corpus/$(basename "$seed")" ||
        { echo "$corpus/$(basename "$seed") differs from the generator's seed"; status=1; }
done
exit "$status"
