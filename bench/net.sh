#!/bin/sh
# A fresh install over a network with latency (bench/net_bench.py): the real
# Cv_Download.exe under Wine, visible on Xvfb, 300 files of 64 KiB and 30 of
# 4 MiB at +0, +20 and +50 ms per request and connection (bench/delay_proxy.py
# in front of nginx), timed from the press of the start button to
# "下载完成!", against aria2c (its defaults: 5 files at once) and curl (one
# file after another on one connection) in the same rounds.
#
#   bench/net.sh                      medians of 3 rounds
#   CV_BENCH_WIN=dir bench/net.sh     another Windows build folder (with the test harness built)
#   CV_BENCH_TOOLS=dir                native build folder for cvmanifest (default build-bench/tools)
#   CV_BENCH_ROUNDS, CV_BENCH_DELAYS, CV_BENCH_CONNECTIONS, CV_BENCH_SWEEP: see bench/net_bench.py
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
. "$SRC/bench/wine_builds.sh"
CV_BUILD_DIR="$WIN" CV_SOURCE_DIR="$SRC" CV_CVMANIFEST="$CVMANIFEST" CV_FORCE_XVFB=1 \
  /usr/bin/python3 "$SRC/bench/net_bench.py"
