#!/bin/sh
# Update check under Wine against nginx (bench/check_bench.py): the real
# Cv_Download.exe with 1,000 present files of 1 MiB and 1,000 of 4 KiB, at 0
# and 20 ms per request, the first check and the second one (digest record),
# against curl --parallel -I plus openssl dgst -md5 in the same rounds; and
# 1,000 files still to download, whose sizes the check asks for.
#
#   bench/check.sh [COUNT] [ROUNDS]        defaults 1000 3
#   CV_BENCH_WIN=dir bench/check.sh        another Windows build folder (with the test harness built)
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
ARCH=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import winehost; print(winehost.preferred_arch())' "$SRC/tests/harness")
if [ "$ARCH" = i686 ]; then DEFAULT="$SRC/build/win32"; else DEFAULT="$SRC/build/win64"; fi
WIN=${CV_BENCH_WIN:-$DEFAULT}
[ -f "$WIN/build.ninja" ] || { echo "build $WIN first (scripts/build)" >&2; exit 1; }
cmake --build "$WIN" -j2 >/dev/null
CV_BUILD_DIR="$WIN" CV_SOURCE_DIR="$SRC" /usr/bin/python3 "$SRC/bench/check_bench.py" "$@"
