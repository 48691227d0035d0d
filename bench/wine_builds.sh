# Sourced by the benchmarks that run the real program under Wine: brings the
# Windows build they run (the program and the test harness) and the native
# publisher's tool up to date, on CV_JOBS cores (default 2). Sets WIN and
# CVMANIFEST. Expects SRC.
JOBS=${CV_JOBS:-2}
ARCH=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import winehost; print(winehost.preferred_arch())' "$SRC/tests/harness")
if [ "$ARCH" = i686 ]; then WIN_DEFAULT="$SRC/build/win32"; else WIN_DEFAULT="$SRC/build/win64"; fi
WIN=${CV_BENCH_WIN:-$WIN_DEFAULT}
[ -f "$WIN/build.ninja" ] || { echo "build $WIN first (scripts/build)" >&2; exit 1; }
# The floor's fetcher too where the build has it (an older build, measured beside this one, may not).
FLOOR=$(cmake --build "$WIN" --target help | grep -q "wininet_floor" && echo wininet_floor || true)
cmake --build "$WIN" -j "$JOBS" --target Cv_Download cvdriver qolt_standin test_browser md5_bench $FLOOR >/dev/null
# The tool's own speed does not matter here: built as scripts/build builds it.
TOOLS=${CV_BENCH_TOOLS:-$SRC/build-bench/tools}
[ -f "$TOOLS/build.ninja" ] || cmake -S "$SRC" -B "$TOOLS" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$TOOLS" -j "$JOBS" --target cvmanifest >/dev/null
CVMANIFEST="$TOOLS/tools/cvmanifest"
command -v aria2c >/dev/null || [ -n "${CV_BENCH_NO_ARIA2:-}" ] || { echo "aria2c is missing (scripts/setup installs it)" >&2; exit 1; }
