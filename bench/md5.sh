#!/bin/bash
# Compares the throughput of our MD5 (Md5File) with `openssl dgst -md5` on a
# 1 GiB file of random bytes, medians of 3 interleaved rounds, and prints
# the ratio.
# Nothing is asserted.
#
# Usage: bench/md5.sh [MD5_BENCH]
#   MD5_BENCH: the native md5_bench executable of an optimised build, e.g.
#     cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#     cmake --build build-rel --target md5_bench
#   default: build/native/bench/md5_bench
set -euo pipefail

bench=${1:-build/native/bench/md5_bench}
if [[ ! -x $bench ]]; then
  echo "md5.sh: no executable at $bench" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/cv_md5_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/data.bin
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$file"

now_ns() { date +%s%N; }

median() { sort -n | sed -n 2p; }

openssl_ns=()
ours_ns=()
for _ in 1 2 3; do
  t0=$(now_ns)
  ref=$(openssl dgst -md5 -r "$file" | cut -d' ' -f1)
  t1=$(now_ns)
  openssl_ns+=($((t1 - t0)))
  out=$("$bench" "$file")
  secs=$(sed -n 1p <<<"$out")
  ours=$(sed -n 2p <<<"$out")
  ours_ns+=("$(awk -v s="$secs" 'BEGIN { printf "%d", s * 1e9 }')")
done
med_openssl=$(printf '%s\n' "${openssl_ns[@]}" | median)
med_ours=$(printf '%s\n' "${ours_ns[@]}" | median)

if [[ $ours != "$ref" ]]; then
  echo "md5.sh: digests differ: ours $ours, openssl $ref" >&2
  exit 1
fi

awk -v o="$med_openssl" -v u="$med_ours" 'BEGIN {
  mib = 1024
  printf "openssl dgst -md5: %.3f s (%.0f MiB/s)\n", o / 1e9, mib / (o / 1e9)
  printf "md5_bench:         %.3f s (%.0f MiB/s)\n", u / 1e9, mib / (u / 1e9)
  printf "md5 throughput ratio (ours/openssl): %.2f\n", o / u
}'
