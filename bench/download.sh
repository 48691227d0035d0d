#!/bin/sh
# Download throughput over loopback: nginx serves a 1 GiB random file; curl
# writing it to a file is the reference, against the HTTP range downloader
# natively (libcurl) and, under Wine, over WinINet. Each round runs all three
# one after the other; the medians of CV_BENCH_ROUNDS rounds (default 3) are
# compared. The downloader's time covers the whole transfer it makes, the size
# request included; its reads per MiB are printed too.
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
ROUNDS=${CV_BENCH_ROUNDS:-3}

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

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: > "$WORK/curl.t"; : > "$WORK/native.t"; : > "$WORK/wine.t"; : > "$WORK/native.r"; : > "$WORK/wine.r"
WINPATH="Z:$(echo "$WORK/out/wine.bin" | tr / '\\')"
round=0
while [ $round -lt "$ROUNDS" ]; do
  round=$((round + 1))
  rm -f "$WORK/out/curl.bin"
  curl -s -o "$WORK/out/curl.bin" -w '%{time_total}\n' "$URL" >> "$WORK/curl.t"
  [ "$(stat -c %s "$WORK/out/curl.bin")" = "$EXPECT" ] || { echo "curl fetched a wrong size" >&2; exit 1; }
  rm -f "$WORK/out/curl.bin"

  out=$("$NATIVE/bench/download_bench" "$URL" "$WORK/out/native.bin" 1)
  echo "$out" | awk '/best_seconds/ {print $2}' >> "$WORK/native.t"
  echo "$out" | awk '/^reads/ {print $2}' >> "$WORK/native.r"
  cmp -s "$WORK/out/native.bin" "$WORK/www/data.bin" || { echo "native download differs" >&2; exit 1; }
  rm -f "$WORK/out/native.bin"

  if [ -z "${CV_BENCH_NO_WINE:-}" ]; then
    out=$(CV_WINE_TIMEOUT=1200 "$SRC/tests/harness/wine-exec" "$WIN/bench/download_bench.exe" "$URL" "$WINPATH" 1 \
          | tr -d '\r')
    echo "$out" | awk '/best_seconds/ {print $2}' >> "$WORK/wine.t"
    echo "$out" | awk '/^reads/ {print $2}' >> "$WORK/wine.r"
    cmp -s "$WORK/out/wine.bin" "$WORK/www/data.bin" || { echo "wine download differs" >&2; exit 1; }
    rm -f "$WORK/out/wine.bin"
  fi
done

curl_s=$(median < "$WORK/curl.t")
native_s=$(median < "$WORK/native.t")
native_r=$(median < "$WORK/native.r")
echo "medians of $ROUNDS interleaved rounds, $SIZE_MB MiB"
echo "curl:           $curl_s s"
echo "native:         $native_s s, $(echo "$native_r $SIZE_MB" | awk '{printf "%.1f", $1 / $2}') reads per MiB"
echo "download ratio native/curl: $(echo "$curl_s $native_s" | awk '{printf "%.2f", $1 / $2}')   (goal >= 0.9)"
if [ -z "${CV_BENCH_NO_WINE:-}" ]; then
  wine_s=$(median < "$WORK/wine.t")
  wine_r=$(median < "$WORK/wine.r")
  echo "wininet(wine):  $wine_s s, $(echo "$wine_r $SIZE_MB" | awk '{printf "%.1f", $1 / $2}') reads per MiB"
  echo "download ratio wininet(wine)/curl: $(echo "$curl_s $wine_s" | awk '{printf "%.2f", $1 / $2}')   (goal >= 0.8)"
fi
