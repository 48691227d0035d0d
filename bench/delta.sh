#!/bin/sh
# A patch update over loopback (bench/delta_bench.py): the real
# Cv_Download.exe under Wine, visible on Xvfb, with the player's older copy
# of a file in its download folder, from the press of the start button to
# the countdown, against zsync 0.6 (zsyncmake -b 65536; zsync -i OLDCOPY)
# and a whole download (the program without the older copy, and curl -o),
# over the same nginx: seconds and the bytes nginx sent. Files of 64 MiB and
# 1 GiB, each changed in two patterns (24 scattered 64 KiB regions and 1,000
# bytes inserted near the start; one region of 1 %).
#
#   bench/delta.sh                    medians of 3 rounds
#   CV_BENCH_WIN=dir bench/delta.sh   another Windows build folder (with the test harness built)
#   CV_BENCH_TOOLS=dir                native build folder for cvmanifest (default build-bench/tools)
#   CV_BENCH_ROUNDS, CV_BENCH_SIZES_MB, CV_BENCH_PATTERNS: see bench/delta_bench.py
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
. "$SRC/bench/wine_builds.sh"
command -v zsync >/dev/null && command -v zsyncmake >/dev/null || { echo "zsync is missing (scripts/setup installs it)" >&2; exit 1; }
CV_BUILD_DIR="$WIN" CV_SOURCE_DIR="$SRC" CV_CVMANIFEST="$CVMANIFEST" CV_FORCE_XVFB=1 \
  /usr/bin/python3 "$SRC/bench/delta_bench.py"
