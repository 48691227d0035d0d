#!/bin/sh
# Frame cost and idle CPU of the translucent main window under Wine + Xvfb:
# the median time to compose one 800 x 590 frame with the ten controls,
# against GDI+ drawing the background alone and a memset + copy of the same
# surface, and the process CPU time over idle seconds with dirty frames
# against composing on every tick (the CPU seconds of both; their ratio only
# when both are measurable, 20 ms or more). Nothing is asserted.
#
#   bench/frame.sh                 builds into build-bench/win-<arch>
#   CV_BENCH_WIN=dir bench/frame.sh    uses another Windows build folder
#   CV_BENCH_FRAMES=300            frames timed
#   CV_BENCH_IDLE_SECONDS=10       idle seconds (whole) per compose rule
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
# The Windows build this machine runs: the shipped i686 one under wine32, or
# x86_64 where the kernel cannot run 32-bit programs.
ARCH=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import winehost; print(winehost.preferred_arch())' "$SRC/tests/harness")
WIN=${CV_BENCH_WIN:-$SRC/build-bench/win-$ARCH}
FRAMES=${CV_BENCH_FRAMES:-300}
IDLE=${CV_BENCH_IDLE_SECONDS:-10}

[ -f "$WIN/build.ninja" ] || cmake -S "$SRC" -B "$WIN" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/toolchain-$ARCH-w64-mingw32.cmake" >/dev/null
cmake --build "$WIN" -j2 --target frame_bench >/dev/null

# wine-exec gives the program the build folder's prefix and a private display.
CV_WINE_TIMEOUT=$((IDLE * 2 + 300)) "$SRC/tests/harness/wine-exec" "$WIN/bench/frame_bench.exe" "$FRAMES" "$IDLE" \
  | tr -d '\r'
