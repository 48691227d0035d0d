#!/bin/sh
# One 1 GiB file over loopback (bench/program_bench.py): the real
# Cv_Download.exe under Wine on Xvfb, from the press of the start button to
# the countdown, with its window visible and minimized, and the frames it
# composed, against curl -o followed by openssl dgst -md5 in the same rounds.
#
#   bench/program.sh                  medians of 3 rounds
#   CV_BENCH_WIN=dir bench/program.sh another Windows build folder (with the test harness built)
#   CV_BENCH_TOOLS=dir                native build folder for cvmanifest (default build-bench/tools)
#   CV_BENCH_ROUNDS, CV_BENCH_SIZE_MB, CV_BENCH_CONNECTIONS: see bench/program_bench.py
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
. "$SRC/bench/wine_builds.sh"
CV_BUILD_DIR="$WIN" CV_SOURCE_DIR="$SRC" CV_CVMANIFEST="$CVMANIFEST" CV_FORCE_XVFB=1 \
  /usr/bin/python3 "$SRC/bench/program_bench.py"
