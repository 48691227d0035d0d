#!/bin/sh
# The program's own cost against the platform's floor (bench/floor_bench.py):
# the real Cv_Download.exe under Wine, visible on Xvfb, against the least
# WinINet fetcher (bench/wininet_floor.cpp) under the same Wine, in the same
# rounds: 300 files of 64 KiB, 30 of 4 MiB and one of 1 GiB at +0 ms.
#
#   bench/floor.sh                    medians of 3 rounds
#   CV_BENCH_WIN=dir bench/floor.sh   another Windows build folder (with the test harness built)
#   CV_BENCH_TOOLS=dir                native build folder for cvmanifest (default build-bench/tools)
#   CV_BENCH_ROUNDS, CV_BENCH_GAMES, CV_BENCH_HUGE_MB: see bench/floor_bench.py
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
. "$SRC/bench/wine_builds.sh"
CV_BUILD_DIR="$WIN" CV_SOURCE_DIR="$SRC" CV_CVMANIFEST="$CVMANIFEST" CV_FORCE_XVFB=1 \
  /usr/bin/python3 "$SRC/bench/floor_bench.py"
