#!/usr/bin/env bash
# Builds app.ico from the SVG sources: app-small.svg (drawn on a 16-pixel
# grid) gives the 16 and 24 pixel images, app.svg the 32, 48 and 256 ones.
# The 256 image is stored as PNG inside the icon, the others as 32-bit
# bitmaps with alpha.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
for tool in rsvg-convert convert icotool python3; do
    command -v "$tool" >/dev/null || { echo "render.sh: $tool is missing" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for size in 16 24 32 48 256; do
    if [ "$size" -le 24 ]; then svg=$here/app-small.svg; else svg=$here/app.svg; fi
    rsvg-convert -w "$size" -h "$size" -o "$tmp/raw$size.png" "$svg"
    convert "$tmp/raw$size.png" -define png:compression-level=9 -strip PNG32:"$tmp/$size.png"
done

icotool -c -o "$here/app.ico" "$tmp/16.png" "$tmp/24.png" "$tmp/32.png" "$tmp/48.png" \
    -r "$tmp/256.png"

# Check: every size present, 32 bits per pixel.
icotool -l "$here/app.ico" | python3 -c '
import re, sys
want = {16, 24, 32, 48, 256}
seen = set()
for line in sys.stdin:
    w = re.search(r"--width=(\d+)", line)
    d = re.search(r"--bit-depth=(\d+)", line)
    if w and d and int(d.group(1)) == 32:
        seen.add(int(w.group(1)))
if seen != want:
    sys.exit(f"render.sh: app.ico has 32-bit sizes {sorted(seen)}, want {sorted(want)}")
print("render.sh: app.ico ok,", sorted(seen))
'
