#!/bin/sh
# Download throughput over loopback: nginx serves a 1 GiB file; curl fetches it
# (the reference), then the HTTP range downloader natively and, under Wine,
# over WinINet. Best of 3 (Wine: CV_BENCH_WINE_RUNS, default 1).
#
#   bench/download.sh            builds into build-bench/{native,win-<arch>}
#   CV_BENCH_NATIVE=dir CV_BENCH_WIN=dir bench/download.sh   uses other build folders
#   CV_BENCH_SIZE_MB=1024        file size
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
NATIVE=${CV_BENCH_NATIVE:-$SRC/build-bench/native}
# The Windows build this machine runs: the shipped i686 one under wine32, or
# x86_64 where the kernel cannot run 32-bit programs.
ARCH=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import winehost; print(winehost.preferred_arch())' "$SRC/tests/harness")
WIN=${CV_BENCH_WIN:-$SRC/build-bench/win-$ARCH}
SIZE_MB=${CV_BENCH_SIZE_MB:-1024}
WINE_RUNS=${CV_BENCH_WINE_RUNS:-1}

[ -f "$NATIVE/build.ninja" ] || cmake -S "$SRC" -B "$NATIVE" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$NATIVE" -j2 --target download_bench >/dev/null
if [ -z "${CV_BENCH_NO_WINE:-}" ]; then
  [ -f "$WIN/build.ninja" ] || cmake -S "$SRC" -B "$WIN" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/toolchain-$ARCH-w64-mingw32.cmake" >/dev/null
  cmake --build "$WIN" -j2 --target download_bench >/dev/null
fi

WORK=$(mktemp -d /tmp/cv-dlbench-XXXXXX)
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

mkdir -p "$WORK/www" "$WORK/out"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom > "$WORK/www/data.bin"
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
USER_LINE=""
[ "$(id -u)" = 0 ] && USER_LINE="user root;"
cat > "$WORK/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
$USER_LINE
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK;
  uwsgi_temp_path $WORK; scgi_temp_path $WORK;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/www;
    sendfile on;
    gzip off;
  }
}
CONF
/usr/sbin/nginx -c "$WORK/nginx.conf" -p "$WORK" -e "$WORK/error.log" &
NGINX_PID=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$PORT/"; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "nginx did not start" >&2; cat "$WORK/error.log" >&2; exit 1; }
  sleep 0.1
done
URL="http://127.0.0.1:$PORT/data.bin"
EXPECT=$(stat -c %s "$WORK/www/data.bin")

best_curl=""
for _ in 1 2 3; do
  rm -f "$WORK/out/curl.bin"
  t=$(curl -s -o "$WORK/out/curl.bin" -w '%{time_total}' "$URL")
  [ "$(stat -c %s "$WORK/out/curl.bin")" = "$EXPECT" ] || { echo "curl fetched a wrong size" >&2; exit 1; }
  best_curl=$(echo "$t ${best_curl:-$t}" | awk '{print ($1 < $2) ? $1 : $2}')
done
rm -f "$WORK/out/curl.bin"

native=$("$NATIVE/bench/download_bench" "$URL" "$WORK/out/native.bin" 3 | awk '/best_seconds/ {print $2}')
cmp -s "$WORK/out/native.bin" "$WORK/www/data.bin" || { echo "native download differs" >&2; exit 1; }
rm -f "$WORK/out/native.bin"

echo "curl:           $best_curl s for $SIZE_MB MiB"
echo "native:         $native s"
echo "download ratio native/curl: $(echo "$best_curl $native" | awk '{printf "%.2f", $1 / $2}')"

if [ -z "${CV_BENCH_NO_WINE:-}" ]; then
  WINPATH="Z:$(echo "$WORK/out/wine.bin" | tr / '\\')"
  wine=$(CV_WINE_TIMEOUT=1200 "$SRC/tests/harness/wine-exec" "$WIN/bench/download_bench.exe" "$URL" "$WINPATH" \
         "$WINE_RUNS" | tr -d '\r' | awk '/best_seconds/ {print $2}')
  cmp -s "$WORK/out/wine.bin" "$WORK/www/data.bin" || { echo "wine download differs" >&2; exit 1; }
  echo "wininet(wine):  $wine s"
  echo "download ratio wininet(wine)/curl: $(echo "$best_curl $wine" | awk '{printf "%.2f", $1 / $2}')"
fi
