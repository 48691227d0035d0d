#!/bin/sh
# The cost of one request, side by side (bench/request_bench.py): the
# program's transport against plain socket calls, under Wine and natively,
# and curl, each fetching 300 files of 64 KiB one after another on one
# connection from nginx on loopback.
#
#   bench/request.sh            medians of 3 rounds
#   CV_BENCH_ROUNDS, CV_BENCH_FILES: see bench/request_bench.py
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
. "$SRC/bench/wine_builds.sh"
cmake --build "$WIN" -j "$JOBS" --target request_bench >/dev/null
cmake --build "$TOOLS" -j "$JOBS" --target request_bench >/dev/null
CV_BUILD_DIR="$WIN" CV_SOURCE_DIR="$SRC" CV_NATIVE_BENCH="$TOOLS/bench/request_bench" \
  /usr/bin/python3 "$SRC/bench/request_bench.py"
