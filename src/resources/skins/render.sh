#!/usr/bin/env bash
# Renders the skin pictures: src/gen_svg.py writes src/<id>.svg, rsvg-convert
# turns each into png/<id>.png, ImageMagick fixes the PNG colour type, and
# every result is checked for its exact size and colour type.
#
#   bash render.sh            render and check
#   bash render.sh --preview  also compose preview.png / preview-hover.png
#   bash render.sh --check    only check the existing PNGs
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$here/src
png=$here/png

# id  width  height  type (rgba = colour type 6, rgb = colour type 2)
PICTURES="
131 26 29 rgba
133 26 29 rgba
134 133 121 rgba
135 146 75 rgba
136 146 75 rgba
138 359 21 rgba
139 353 15 rgba
141 146 75 rgba
143 37 14 rgb
144 144 16 rgb
145 24 14 rgb
148 146 75 rgba
149 146 75 rgba
151 800 590 rgba
152 26 29 rgba
154 26 29 rgba
155 268 15 rgb
156 141 15 rgba
157 133 121 rgba
176 37 14 rgb
184 146 75 rgba
186 146 75 rgba
190 146 75 rgba
193 146 75 rgba
195 146 75 rgba
196 146 75 rgba
197 100 15 rgba
201 66 21 rgba
"

# Pictures the program shows for two states with one look: pressed = normal.
COPIES="
186 141
148 149
135 136
134 157
"

die() { echo "render.sh: $*" >&2; exit 1; }

for tool in rsvg-convert convert python3; do
    command -v "$tool" >/dev/null || die "$tool is missing (run scripts/setup)"
done

render() {
    python3 "$src/gen_svg.py"
    mkdir -p "$png"
    local tmp
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' RETURN
    while read -r id w h type; do
        [ -n "$id" ] || continue
        [ -f "$src/$id.svg" ] || continue   # copies are made below
        rsvg-convert -w "$w" -h "$h" -o "$tmp/$id.png" "$src/$id.svg"
        if [ "$type" = rgb ]; then
            convert "$tmp/$id.png" -background black -alpha remove -alpha off \
                -define png:compression-level=9 -define png:exclude-chunks=date,time \
                -strip PNG24:"$png/$id.png"
        else
            convert "$tmp/$id.png" -define png:compression-level=9 \
                -define png:exclude-chunks=date,time -strip PNG32:"$png/$id.png"
        fi
    done <<<"$PICTURES"
    while read -r from to; do
        [ -n "$from" ] || continue
        cp "$png/$from.png" "$png/$to.png"
    done <<<"$COPIES"
}

# Reads width, height, bit depth and colour type straight from the IHDR chunk.
check() {
    python3 - "$png" "$PICTURES" <<'EOF'
import struct, sys
folder, table = sys.argv[1], sys.argv[2]
want_type = {"rgba": 6, "rgb": 2}
bad = 0
total = 0
for line in table.split("\n"):
    if not line.strip():
        continue
    pid, w, h, kind = line.split()
    path = f"{folder}/{pid}.png"
    try:
        data = open(path, "rb").read()
    except OSError:
        print(f"MISSING {path}"); bad += 1; continue
    total += len(data)
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        print(f"NOT A PNG {path}"); bad += 1; continue
    pw, ph, depth, ctype = struct.unpack(">IIBB", data[16:26])
    if (pw, ph) != (int(w), int(h)):
        print(f"WRONG SIZE {pid}: {pw}x{ph}, want {w}x{h}"); bad += 1
    if depth != 8 or ctype != want_type[kind]:
        print(f"WRONG TYPE {pid}: depth {depth} colour type {ctype}, want 8-bit {kind}"); bad += 1
if bad:
    sys.exit(f"render.sh: {bad} problem(s) in {folder}")
print(f"render.sh: all pictures ok, {total} bytes in total")
EOF
    local from to
    while read -r from to; do
        [ -n "$from" ] || continue
        cmp -s "$png/$from.png" "$png/$to.png" || die "$to.png must be identical to $from.png"
    done <<<"$COPIES"
}

preview() {
    bash "$here/preview.sh"
}

case "${1:-}" in
    --check) check ;;
    --preview) render; check; preview ;;
    "") render; check ;;
    *) die "unknown option $1" ;;
esac
