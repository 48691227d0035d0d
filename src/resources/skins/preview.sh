#!/usr/bin/env bash
# Composes the rendered skin the way the program shows it, for a look before
# building: preview.png (normal states) and preview-hover.png (hover states).
# Sample text is drawn on the labels and the progress bar is 62 % full.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
png=$here/png
cjk=$(fc-match -f '%{file}' 'WenQuanYi Micro Hei')

# compose <out> <start> <minimize> <close> <game page>
compose() {
    local out=$1 start=$2 mini=$3 close=$4 game=$5
    local fill_w=$((353 * 62 / 100))
    convert -size 800x590 xc:'#5a6470' \
        "$png/151.png" -composite \
        \( -size 470x229 xc:'#e9e4d8' -fill '#3a3020' -font "$cjk" -pointsize 16 \
           -annotate +20+34 '新闻公告  ·  新版本「星陨之境」今日开启' \
           -fill '#8a7a5a' -pointsize 12 -annotate +20+60 '这里显示官网新闻页面' \) \
           -geometry +274+158 -composite \
        "$png/$game.png" -geometry +107+265 -composite \
        "$png/$mini.png" -geometry +685+125 -composite \
        "$png/$close.png" -geometry +718+125 -composite \
        "$png/138.png" -geometry +193+464 -composite \
        \( "$png/139.png" -crop "${fill_w}x15+0+0" +repage \) -geometry +194+465 -composite \
        "$png/144.png" -geometry +456+443 -composite \
        "$png/155.png" -geometry +122+444 -composite \
        "$png/145.png" -geometry +400+445 -composite \
        "$png/$start.png" -geometry +612+434 -composite \
        "$png/176.png" -geometry +557+467 -composite \
        "$png/201.png" -geometry +123+492 -composite \
        -font "$cjk" -pointsize 12 -fill white \
        -annotate +124+456 'C:\\Games\\Corvella\\Client' \
        -annotate +458+456 '下载中 2.4 MB/s' \
        -fill '#f4f4f4' -annotate +560+479 '62%' \
        -define png:compression-level=9 "$out"
}

compose "$here/preview.png" 186 152 131 134
compose "$here/preview-hover.png" 184 154 133 134

# All start-button states side by side (normal row, hover row).
convert \( "$png/186.png" "$png/148.png" "$png/135.png" "$png/195.png" +append \) \
        \( "$png/184.png" "$png/190.png" "$png/193.png" "$png/196.png" +append \) \
        -append +repage -background '#101626' -alpha remove -alpha off "$here/preview-buttons.png"
echo "preview: $here/preview.png preview-hover.png preview-buttons.png"
