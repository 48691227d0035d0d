#!/bin/bash
# Compares the throughput of our MD5 (Md5File) with `openssl dgst -md5` on a
# 1 GiB file of random bytes, best of 3 runs each, and prints the ratio.
# Nothing is asserted.
#
# Usage: bench/md5.sh [MD5_BENCH]
#   MD5_BENCH: the native md5_bench executable of an optimised build, e.g.
#     cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#     cmake --build build-rel --target md5_bench
#   default: build/bench/md5_bench
set -euo pipefail

bench=${1:-build/bench/md5_bench}
if [[ ! -x $bench ]]; then
  echo "md5.sh: no executable at $bench" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/cv_md5_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/data.bin
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$file"

now_ns() { date +%s%N; }

best_openssl=
for _ in 1 2 3; do
  t0=$(now_ns)
  ref=$(openssl dgst -md5 -r "$file" | cut -d' ' -f1)
  t1=$(now_ns)
  ns=$((t1 - t0))
  if [[ -z $best_openssl || $ns -lt $best_openssl ]]; then best_openssl=$ns; fi
done

best_ours=
for _ in 1 2 3; do
  out=$("$bench" "$file")
  secs=$(sed -n 1p <<<"$out")
  ours=$(sed -n 2p <<<"$out")
  ns=$(awk -v s="$secs" 'BEGIN { printf "%d", s * 1e9 }')
  if [[ -z $best_ours || $ns -lt $best_ours ]]; then best_ours=$ns; fi
done

if [[ $ours != "$ref" ]]; then
  echo "md5.sh: digests differ: ours $ours, openssl $ref" >&2
  exit 1
fi

awk -v o="$best_openssl" -v u="$best_ours" 'BEGIN {
  mib = 1024
  printf "openssl dgst -md5: %.3f s (%.0f MiB/s)\n", o / 1e9, mib / (o / 1e9)
  printf "md5_bench:         %.3f s (%.0f MiB/s)\n", u / 1e9, mib / (u / 1e9)
  printf "md5 throughput ratio (ours/openssl): %.2f\n", o / u
}'
