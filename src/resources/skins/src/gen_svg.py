#!/usr/bin/env python3
"""Writes the SVG source of every Cv_Download skin picture into this folder.

One SVG per picture, named <id>.svg.  The shared look (gold trim, stone
panel, label recesses, the start-button plaque) lives in the helpers below,
so a colour or a shape is changed in one place and every picture follows.

Window coordinates of the controls are listed in CONTROLS; the background
paints its frames and recesses from the same table, so the pictures and the
background always agree.

Run: python3 gen_svg.py   (render.sh does it before rendering)
"""

import math
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))

CJK = "WenQuanYi Micro Hei"
SERIF = "Liberation Serif"

# Controls as they sit on the 800 x 590 window: id -> (x, y, w, h)
CONTROLS = {
    "gamepage": (107, 265, 133, 121),
    "minimize": (685, 125, 26, 29),
    "close": (718, 125, 26, 29),
    "progress": (193, 464, 359, 21),
    "status": (456, 443, 144, 16),
    "folder": (122, 444, 268, 15),
    "folderbtn": (400, 445, 24, 14),
    "start": (612, 434, 146, 75),
    "percent": (557, 467, 37, 14),
    "service": (123, 492, 66, 21),
}
NEWS = (274, 158, 470, 229)  # x, y, w, h of the live web page

WIN_W, WIN_H = 800, 590
# Main panel edges; its centre (429) is also the centre of the crest.
PANEL_L, PANEL_R, PANEL_T, PANEL_B = 74, 784, 108, 544
CX = (PANEL_L + PANEL_R) // 2


# --------------------------------------------------------------------------
# Shared definitions


COMMON_DEFS = """
<linearGradient id="gold" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#fff5c8"/>
  <stop offset="0.2" stop-color="#f2d272"/>
  <stop offset="0.48" stop-color="#b8862c"/>
  <stop offset="0.58" stop-color="#94661a"/>
  <stop offset="0.8" stop-color="#e8c564"/>
  <stop offset="1" stop-color="#6e4a12"/>
</linearGradient>
<linearGradient id="goldMetal" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="90" y2="44" spreadMethod="reflect">
  <stop offset="0" stop-color="#fff1b8"/>
  <stop offset="0.3" stop-color="#e2bb58"/>
  <stop offset="0.6" stop-color="#a0721f"/>
  <stop offset="0.85" stop-color="#d9ad4a"/>
  <stop offset="1" stop-color="#f7e29a"/>
</linearGradient>
<linearGradient id="goldSmall" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="14" y2="9" spreadMethod="reflect">
  <stop offset="0" stop-color="#fff1b8"/>
  <stop offset="0.45" stop-color="#d7ad4c"/>
  <stop offset="1" stop-color="#9a6c1e"/>
</linearGradient>
<linearGradient id="goldBright" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#ffffff"/>
  <stop offset="0.25" stop-color="#ffe89a"/>
  <stop offset="0.55" stop-color="#d9a640"/>
  <stop offset="0.8" stop-color="#ffe38a"/>
  <stop offset="1" stop-color="#a8761c"/>
</linearGradient>
<linearGradient id="lblGrad" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#070b14"/>
  <stop offset="0.15" stop-color="#0a101c"/>
  <stop offset="1" stop-color="#131b2c"/>
</linearGradient>
<linearGradient id="bevel" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#000000" stop-opacity="0.9"/>
  <stop offset="0.5" stop-color="#2a2416" stop-opacity="0.8"/>
  <stop offset="1" stop-color="#b08a3e" stop-opacity="0.85"/>
</linearGradient>
<filter id="textShadow" x="-20%" y="-40%" width="140%" height="180%">
  <feGaussianBlur in="SourceAlpha" stdDeviation="1.2"/>
  <feOffset dx="0" dy="1.2" result="b"/>
  <feComponentTransfer><feFuncA type="linear" slope="0.85"/></feComponentTransfer>
  <feMerge><feMergeNode/><feMergeNode in="SourceGraphic"/></feMerge>
</filter>
"""


def svg(w, h, body, defs=""):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="{w}" height="{h}" '
        f'viewBox="0 0 {w} {h}">\n'
        f"<defs>{COMMON_DEFS}{defs}</defs>\n{body}\n</svg>\n"
    )


def write(name, text):
    with open(os.path.join(HERE, f"{name}.svg"), "w", encoding="utf-8") as f:
        f.write(text)


def octagon(x0, y0, x1, y1, c):
    """Rectangle with 45-degree chamfered corners, as a path."""
    return (
        f"M{x0 + c},{y0} L{x1 - c},{y0} L{x1},{y0 + c} L{x1},{y1 - c} "
        f"L{x1 - c},{y1} L{x0 + c},{y1} L{x0},{y1 - c} L{x0},{y0 + c} Z"
    )


def label_fill(x, y, w, h):
    """Dark fill of a text label; identical in the label picture and in the
    background recess beneath it, so the two join without a seam."""
    return (
        f'<rect x="{x}" y="{y}" width="{w}" height="{h}" fill="url(#lblGrad)"/>'
        f'<rect x="{x}" y="{y}" width="{w}" height="1" fill="#04070d"/>'
    )


def recess(x, y, w, h, m=2, fill=True):
    """Sunken socket around a control: dark rim, then a bevel that catches
    light on its lower edge, then the label fill (unless the control covers
    the whole inside anyway)."""
    return (
        f'<rect x="{x - m}" y="{y - m}" width="{w + 2 * m}" height="{h + 2 * m}" '
        f'rx="2" fill="#02040a"/>'
        f'<rect x="{x - m + 0.5}" y="{y - m + 0.5}" width="{w + 2 * m - 1}" '
        f'height="{h + 2 * m - 1}" rx="1.5" fill="none" stroke="url(#bevel)"/>'
        + (label_fill(x, y, w, h) if fill else "")
    )


# --------------------------------------------------------------------------
# The emblem: a shield with a "C" ring around a falling arrow.  Drawn in a
# 100 x 100 box; the background and the program icon both use it.

SHIELD = "M50,4 L88,15 L88,48 C88,73 71,88 50,97 C29,88 12,73 12,48 L12,15 Z"


def c_arc(cx, cy, r, gap_deg):
    a0 = math.radians(gap_deg)
    x0, y0 = cx + r * math.cos(a0), cy - r * math.sin(a0)
    x1, y1 = cx + r * math.cos(a0), cy + r * math.sin(a0)
    return f"M{x0:.2f},{y0:.2f} A{r},{r} 0 1 0 {x1:.2f},{y1:.2f}"


EMBLEM_DEFS = """
<radialGradient id="emField" cx="0.5" cy="0.35" r="0.7">
  <stop offset="0" stop-color="#35599c"/>
  <stop offset="0.6" stop-color="#16264d"/>
  <stop offset="1" stop-color="#0a1229"/>
</radialGradient>
<linearGradient id="emArrow" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#e6fbff"/>
  <stop offset="0.5" stop-color="#74d6ff"/>
  <stop offset="1" stop-color="#2a8ee8"/>
</linearGradient>
<filter id="emGlow" x="-50%" y="-50%" width="200%" height="200%">
  <feGaussianBlur in="SourceGraphic" stdDeviation="3"/>
</filter>
"""


def emblem(stroke=4.0):
    arrow = "M44,30 L56,30 L56,50 L64,50 L50,68 L36,50 L44,50 Z"
    return f"""
<path d="{SHIELD}" fill="url(#emField)"/>
<path d="{SHIELD}" fill="none" stroke="#000" stroke-opacity="0.5" stroke-width="{stroke + 2}"/>
<path d="{SHIELD}" fill="none" stroke="url(#gold)" stroke-width="{stroke}" stroke-linejoin="round"/>
<path d="M50,12 L80,20.5 L80,48 C80,68 66,80 50,87.5" fill="none" stroke="#ffffff" stroke-opacity="0.18" stroke-width="1.5"/>
<path d="{c_arc(50, 50, 27, 38)}" fill="none" stroke="#000" stroke-opacity="0.45" stroke-width="{stroke * 2.6}" stroke-linecap="round"/>
<path d="{c_arc(50, 50, 27, 38)}" fill="none" stroke="url(#gold)" stroke-width="{stroke * 2.1}" stroke-linecap="round"/>
<path d="{arrow}" fill="#5fd0ff" filter="url(#emGlow)" opacity="0.9"/>
<path d="{arrow}" fill="url(#emArrow)" stroke="#0b2f66" stroke-width="1.2" stroke-linejoin="round"/>
"""


# --------------------------------------------------------------------------
# Label backgrounds and small pieces


def make_labels():
    for pid, (w, h) in {"155": (268, 15), "144": (144, 16), "176": (37, 14), "143": (37, 14)}.items():
        write(pid, svg(w, h, label_fill(0, 0, w, h)))

    # Spare slim plates, same family as the labels but with rounded ends.
    for pid, (w, h) in {"156": (141, 15), "197": (100, 15)}.items():
        body = (
            f'<rect x="0.5" y="0.5" width="{w - 1}" height="{h - 1}" rx="3" fill="url(#lblGrad)" '
            f'stroke="url(#bevel)"/>'
        )
        write(pid, svg(w, h, body))


def folder_button_body(x=0, y=0):
    return f"""<g transform="translate({x},{y})">
{label_fill(0, 0, 24, 14)}
<rect x="0.5" y="0.5" width="23" height="13" rx="2" fill="url(#fbGrad)" stroke="url(#goldSmall)"/>
<rect x="1.5" y="1.5" width="21" height="5" rx="1" fill="#ffffff" opacity="0.10"/>
<circle cx="7" cy="8" r="1.5" fill="#f6dc8e"/>
<circle cx="12" cy="8" r="1.5" fill="#f6dc8e"/>
<circle cx="17" cy="8" r="1.5" fill="#f6dc8e"/>
</g>"""


FB_DEFS = """
<linearGradient id="fbGrad" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#30406a"/>
  <stop offset="1" stop-color="#121a30"/>
</linearGradient>
"""


def make_folder_button():
    write("145", svg(24, 14, folder_button_body(), FB_DEFS))


def make_service_button():
    defs = """
<linearGradient id="svcGrad" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#2f5a9a"/>
  <stop offset="0.5" stop-color="#1a3566"/>
  <stop offset="1" stop-color="#0c1a38"/>
</linearGradient>
"""
    body = f"""
<rect x="0.5" y="0.5" width="65" height="20" rx="4" fill="url(#svcGrad)" stroke="url(#goldSmall)"/>
<rect x="2" y="2" width="62" height="7" rx="3" fill="#ffffff" opacity="0.12"/>
<text x="33" y="15" text-anchor="middle" font-family="{CJK}" font-size="12"
      fill="#f7e6ae" filter="url(#textShadow)">客服中心</text>
"""
    write("201", svg(66, 21, body, defs))


# --------------------------------------------------------------------------
# Minimize / close


def make_mini_buttons():
    fills = {
        ("min", False): ("#2c3a60", "#121a30"),
        ("min", True): ("#4a7fd0", "#16316e"),
        ("close", False): ("#2c3a60", "#121a30"),
        ("close", True): ("#e2523a", "#6e140a"),
    }
    ids = {("min", False): "152", ("min", True): "154", ("close", False): "131", ("close", True): "133"}
    for (kind, hover), (top, bottom) in fills.items():
        glyph_col = "#ffffff" if hover else "#f2d98f"
        defs = f"""
<linearGradient id="mb" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="{top}"/><stop offset="1" stop-color="{bottom}"/>
</linearGradient>
<filter id="gl" x="-50%" y="-50%" width="200%" height="200%">
  <feGaussianBlur stdDeviation="1.2"/>
</filter>
"""
        if kind == "min":
            glyph = '<rect x="8" y="16.5" width="10" height="2.6" rx="0.8" fill="{c}"/>'
        else:
            glyph = (
                '<path d="M9,10.5 L17,18.5 M17,10.5 L9,18.5" stroke="{c}" '
                'stroke-width="2.3" stroke-linecap="round"/>'
            )
        glow = glyph.format(c="#ffffff" if hover else "#000000")
        body = f"""
<rect x="1" y="1" width="24" height="27" rx="4" fill="url(#mb)" stroke="url(#goldSmall)" stroke-width="1.4"/>
<rect x="3" y="3" width="20" height="10" rx="3" fill="#ffffff" opacity="{0.2 if hover else 0.09}"/>
<g filter="url(#gl)" opacity="{0.9 if hover else 0.8}">{glow}</g>
{glyph.format(c=glyph_col)}
"""
        write(ids[(kind, hover)], svg(26, 29, body, defs))


# --------------------------------------------------------------------------
# Progress bar


def make_progress():
    track = """
<filter id="sh" x="-5%" y="-50%" width="110%" height="200%">
  <feGaussianBlur in="SourceAlpha" stdDeviation="1.3"/>
  <feOffset dx="1.5" dy="2"/>
  <feComponentTransfer><feFuncA type="linear" slope="0.8"/></feComponentTransfer>
</filter>
<linearGradient id="chan" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#010204"/>
  <stop offset="0.4" stop-color="#060a14"/>
  <stop offset="1" stop-color="#0d1424"/>
</linearGradient>
"""
    body = """
<rect x="0" y="0" width="355" height="17" rx="2" fill="#000" filter="url(#sh)"/>
<rect x="1" y="1" width="353" height="15" fill="url(#chan)"/>
<rect x="1" y="1" width="353" height="2" fill="#000" opacity="0.6"/>
<rect x="0.5" y="0.5" width="354" height="16" rx="1.5" fill="none" stroke="url(#goldMetal)"/>
"""
    write("138", svg(359, 21, body, track))

    fill_defs = """
<linearGradient id="pf" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#e8fbff"/>
  <stop offset="0.22" stop-color="#7fdcff"/>
  <stop offset="0.5" stop-color="#2b9af0"/>
  <stop offset="0.8" stop-color="#1262c4"/>
  <stop offset="1" stop-color="#0a3a86"/>
</linearGradient>
<pattern id="stripes" x="0" y="0" width="12" height="15" patternUnits="userSpaceOnUse">
  <path d="M0,15 L8,0 L14,0 L6,15 Z" fill="#ffffff" opacity="0.13"/>
  <path d="M-12,15 L-4,0 L2,0 L-6,15 Z" fill="#ffffff" opacity="0.13"/>
</pattern>
"""
    body = """
<rect x="0" y="0" width="353" height="15" fill="url(#pf)"/>
<rect x="0" y="0" width="353" height="15" fill="url(#stripes)"/>
<rect x="0" y="1" width="353" height="1" fill="#ffffff" opacity="0.55"/>
<rect x="0" y="14" width="353" height="1" fill="#031a45" opacity="0.7"/>
"""
    write("139", svg(353, 15, body, fill_defs))


# --------------------------------------------------------------------------
# Start button family: one plaque, four colour families, normal and hover.

BUTTON_COLOURS = {
    # name: (light top, mid, deep, darkest, text outline)
    "start": ("#ffe38a", "#f0ae26", "#b36c06", "#5e3300", "#4a2600"),
    "pause": ("#ffb48c", "#ec6a2e", "#ad330e", "#561202", "#4a1200"),
    "continue": ("#b4f6c8", "#3ccd72", "#14854a", "#053d1e", "#04361a"),
    "install": ("#c4e8ff", "#43a8f6", "#1762ba", "#082a60", "#06204a"),
}
# The same families, lit up for hover: brighter but still saturated.
BUTTON_HOVER = {
    "start": ("#fff6c0", "#ffcf40", "#e08e0c", "#7a4502"),
    "pause": ("#ffd6b8", "#ff8442", "#dc4a16", "#701a04"),
    "continue": ("#d6ffe0", "#55ee8c", "#1cae5f", "#075028"),
    "install": ("#e0f4ff", "#62c4ff", "#2183e6", "#0a3a80"),
}
BUTTON_TEXT = {"start": "开始下载", "pause": "暂停下载", "continue": "继续下载", "install": "开始安装"}
BUTTON_IDS = {
    ("start", False): "186", ("start", True): "184",
    ("pause", False): "148", ("pause", True): "190",
    ("continue", False): "135", ("continue", True): "193",
    ("install", False): "195", ("install", True): "196",
}


def lighten(hex_colour, t):
    r, g, b = (int(hex_colour[i:i + 2], 16) for i in (1, 3, 5))
    r, g, b = (round(v + (255 - v) * t) for v in (r, g, b))
    return f"#{r:02x}{g:02x}{b:02x}"


def gear_path(cx, cy, r_out, r_in, teeth):
    pts = []
    for i in range(teeth * 4):
        a = 2 * math.pi * i / (teeth * 4)
        r = r_out if i % 4 in (1, 2) else r_in
        pts.append(f"{cx + r * math.cos(a):.2f},{cy + r * math.sin(a):.2f}")
    return "M" + " L".join(pts) + " Z"


def button_icon(kind, x, y):
    """18 x 18 glyph with its top-left at (x, y)."""
    if kind == "start":
        d = (f"M{x + 6},{y} L{x + 12},{y} L{x + 12},{y + 7} L{x + 17},{y + 7} L{x + 9},{y + 15} "
             f"L{x + 1},{y + 7} L{x + 6},{y + 7} Z M{x},{y + 16} L{x + 18},{y + 16} L{x + 18},{y + 18.5} "
             f"L{x},{y + 18.5} Z")
    elif kind == "pause":
        d = (f"M{x + 3},{y + 1} L{x + 7.5},{y + 1} L{x + 7.5},{y + 17} L{x + 3},{y + 17} Z "
             f"M{x + 10.5},{y + 1} L{x + 15},{y + 1} L{x + 15},{y + 17} L{x + 10.5},{y + 17} Z")
    elif kind == "continue":
        d = f"M{x + 3},{y} L{x + 17},{y + 9} L{x + 3},{y + 18} Z"
    else:
        gear = gear_path(x + 9, y + 9, 9.2, 7, 8)
        hole = (f"M{x + 9 + 3.2},{y + 9} A3.2,3.2 0 1 0 {x + 9 - 3.2},{y + 9} "
                f"A3.2,3.2 0 1 0 {x + 9 + 3.2},{y + 9} Z")
        d = gear + " " + hole
    return d


def make_start_buttons():
    for (kind, hover), pid in BUTTON_IDS.items():
        top, mid, deep, darkest, outline = BUTTON_COLOURS[kind]
        if hover:
            top, mid, deep, darkest = BUTTON_HOVER[kind]
        outer = octagon(6, 6, 140, 69, 14)
        inner = octagon(9, 9, 137, 66, 12.8)
        defs = f"""
<linearGradient id="face" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="{top}"/>
  <stop offset="0.45" stop-color="{mid}"/>
  <stop offset="0.8" stop-color="{deep}"/>
  <stop offset="1" stop-color="{darkest}"/>
</linearGradient>
<linearGradient id="gloss" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#ffffff" stop-opacity="{0.6 if hover else 0.45}"/>
  <stop offset="1" stop-color="#ffffff" stop-opacity="0.04"/>
</linearGradient>
<radialGradient id="under" cx="0.5" cy="1" r="0.6">
  <stop offset="0" stop-color="{lighten(mid, 0.5)}" stop-opacity="{0.75 if hover else 0.5}"/>
  <stop offset="1" stop-color="{mid}" stop-opacity="0"/>
</radialGradient>
<clipPath id="clipInner"><path d="{inner}"/></clipPath>
<filter id="drop" x="-10%" y="-20%" width="120%" height="140%">
  <feMorphology in="SourceAlpha" operator="dilate" radius="{2 if hover else 0.01}"/>
  <feGaussianBlur stdDeviation="{2.4 if hover else 2.2}"/>
  <feOffset dx="0" dy="{0 if hover else 2}" result="a"/>
  <feFlood flood-color="{lighten(mid, 0.3) if hover else '#000000'}"/>
  <feComposite in2="a" operator="in"/>
</filter>
<filter id="soft" x="-20%" y="-50%" width="140%" height="200%">
  <feGaussianBlur stdDeviation="2"/>
</filter>
"""
        text_w = 4 * 20 + 3 * 1
        total = 18 + 6 + text_w
        x0 = 73 - total / 2
        icon_d = button_icon(kind, x0, 28.5)
        label = BUTTON_TEXT[kind]
        text_glow = (
            f'<text x="{x0 + 24}" y="45" font-family="{CJK}" font-size="20" font-weight="bold" '
            f'letter-spacing="1" fill="#ffffff" filter="url(#soft)" opacity="0.9">{label}</text>'
            if hover else ""
        )
        body = f"""
<path d="{outer}" fill="#000" opacity="{1 if hover else 0.75}" filter="url(#drop)"/>
<path d="{outer}" fill="url({'#goldBright' if hover else '#gold'})"/>
<path d="{outer}" fill="none" stroke="#2a1a04" stroke-opacity="0.8" stroke-width="1"/>
<path d="{inner}" fill="url(#face)"/>
<g clip-path="url(#clipInner)">
  <rect x="0" y="40" width="146" height="30" fill="url(#under)"/>
  <path d="M9,9 L137,9 L137,30 C110,36 40,36 9,30 Z" fill="url(#gloss)"/>
  {'<path d="M84,0 L108,0 L78,75 L54,75 Z M114,0 L122,0 L92,75 L84,75 Z" fill="#ffffff" opacity="0.22"/>' if hover else ''}
</g>
<path d="{inner}" fill="none" stroke="#000000" stroke-opacity="0.45" stroke-width="1"/>
<path d="{octagon(10.5, 10.5, 135.5, 64.5, 12)}" fill="none" stroke="#ffffff" stroke-opacity="{0.45 if hover else 0.25}" stroke-width="1"/>
{text_glow}
<g filter="url(#textShadow)">
  <path d="{icon_d}" fill="#ffffff" stroke="{outline}" stroke-width="1.2" stroke-linejoin="round" fill-rule="evenodd"/>
  <text x="{x0 + 24}" y="45" font-family="{CJK}" font-size="20" font-weight="bold" letter-spacing="1"
        fill="#ffffff" stroke="{outline}" stroke-width="2.6" stroke-linejoin="round"
        paint-order="stroke">{label}</text>
</g>
"""
        write(pid, svg(146, 75, body, defs))


# --------------------------------------------------------------------------
# Game page card


def make_game_page():
    rnd = random.Random(17)
    stars = []
    for _ in range(34):
        x, y = rnd.uniform(6, 127), rnd.uniform(6, 62)
        r = rnd.choice((0.5, 0.6, 0.7, 0.9, 1.1))
        o = rnd.uniform(0.35, 0.95)
        stars.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{r}" fill="#ffffff" opacity="{o:.2f}"/>')
    defs = """
<linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#070b22"/>
  <stop offset="0.45" stop-color="#17285a"/>
  <stop offset="0.75" stop-color="#3f5d98"/>
  <stop offset="1" stop-color="#6b6f9a"/>
</linearGradient>
<radialGradient id="moonGlow" cx="0.5" cy="0.5" r="0.5">
  <stop offset="0" stop-color="#fff3c4" stop-opacity="0.9"/>
  <stop offset="0.35" stop-color="#ffe9a0" stop-opacity="0.35"/>
  <stop offset="1" stop-color="#ffe9a0" stop-opacity="0"/>
</radialGradient>
<linearGradient id="band" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#060a18" stop-opacity="0"/>
  <stop offset="0.35" stop-color="#060a18" stop-opacity="0.85"/>
  <stop offset="1" stop-color="#03050c" stop-opacity="0.95"/>
</linearGradient>
<linearGradient id="cardGloss" x1="0" y1="0" x2="1" y2="1">
  <stop offset="0" stop-color="#ffffff" stop-opacity="0.22"/>
  <stop offset="0.4" stop-color="#ffffff" stop-opacity="0"/>
</linearGradient>
<clipPath id="card"><rect x="4" y="4" width="125" height="113" rx="4"/></clipPath>
<filter id="mist" x="-10%" y="-50%" width="120%" height="200%"><feGaussianBlur stdDeviation="2.5"/></filter>
"""
    castle = (
        # central keep and two towers on the hill top
        "M50,74 L50,52 L48,52 L53,42 L58,52 L56,52 L56,58 L62,58 L62,46 L60,46 L66,33 "
        "L72,46 L70,46 L70,58 L76,58 L76,52 L74,52 L79,43 L84,52 L82,52 L82,74 Z"
    )
    windows = "".join(
        f'<rect x="{x}" y="{y}" width="1.6" height="2.6" fill="#ffd36b"/>'
        for x, y in ((65.2, 49), (65.2, 55), (52.2, 60), (78.2, 61), (70.8, 63), (58, 64))
    )
    body = f"""
<rect x="1" y="1" width="131" height="119" rx="7" fill="#05070e"/>
<g clip-path="url(#card)">
  <rect x="0" y="0" width="133" height="121" fill="url(#sky)"/>
  {''.join(stars)}
  <circle cx="100" cy="27" r="24" fill="url(#moonGlow)"/>
  <circle cx="100" cy="27" r="9" fill="#fff6d8"/>
  <circle cx="104" cy="24" r="8" fill="#e9dcb5" opacity="0.35"/>
  <path d="M0,80 L18,62 L30,70 L46,54 L60,66 L78,50 L96,64 L110,56 L133,72 L133,121 L0,121 Z" fill="#2a3d72" opacity="0.85"/>
  <ellipse cx="66" cy="80" rx="70" ry="6" fill="#9fb4e0" opacity="0.35" filter="url(#mist)"/>
  {f'<path d="{castle}" fill="#0b1330"/>'}
  {windows}
  <path d="M0,92 L22,78 L40,84 L54,72 L66,74 L80,72 L94,82 L112,76 L133,86 L133,121 L0,121 Z" fill="#0a1128"/>
  <rect x="0" y="84" width="133" height="37" fill="url(#band)"/>
  <rect x="0" y="0" width="133" height="121" fill="url(#cardGloss)"/>
  <path d="M18,99 L115,99" stroke="url(#goldMetal)" stroke-width="0.8" opacity="0.7"/>
  <text x="66.5" y="114" text-anchor="middle" font-family="{CJK}" font-size="15" font-weight="bold"
        letter-spacing="2" fill="#ffe9a8" filter="url(#textShadow)">游戏官网</text>
  <path d="M108,104.5 L113,108.5 L108,112.5 M113,104.5 L118,108.5 L113,112.5" fill="none" stroke="#ffe9a8" stroke-width="1.3" opacity="0.8"/>
</g>
<rect x="2.5" y="2.5" width="128" height="116" rx="5.5" fill="none" stroke="url(#goldMetal)" stroke-width="3"/>
<rect x="5" y="5" width="123" height="111" rx="3.5" fill="none" stroke="#000" stroke-opacity="0.6"/>
<g fill="url(#gold)" stroke="#3a2606" stroke-width="0.6">
  <path d="M66.5,0.5 L71,3 L66.5,5.5 L62,3 Z"/>
  <path d="M66.5,115.5 L71,118 L66.5,120.5 L62,118 Z"/>
</g>
"""
    write("134", svg(133, 121, body, defs))


# --------------------------------------------------------------------------
# Window background


def panel_path(inset=0.0):
    """Outline of the main panel: chamfered corners, a notch on each side and
    a pendant hanging under the middle of the bottom edge."""
    L, R, T, B = PANEL_L + inset, PANEL_R - inset, PANEL_T + inset, PANEL_B - inset
    c = 18 - inset * 0.4
    ny0, ny1 = 250 + inset, 320 - inset  # side notches
    nd = 6
    px = 80 - inset  # half width of the pendant
    pd = 18 - inset  # its depth
    return (
        f"M{L + c},{T} L{R - c},{T} L{R},{T + c} "
        f"L{R},{ny0} L{R + nd},{ny0 + nd} L{R + nd},{ny1 - nd} L{R},{ny1} "
        f"L{R},{B - c} L{R - c},{B} "
        f"L{CX + px},{B} C{CX + px * 0.55},{B} {CX + 26},{B + pd} {CX},{B + pd} "
        f"C{CX - 26},{B + pd} {CX - px * 0.55},{B} {CX - px},{B} "
        f"L{L + c},{B} L{L},{B - c} "
        f"L{L},{ny1} L{L - nd},{ny1 - nd} L{L - nd},{ny0 + nd} L{L},{ny0} "
        f"L{L},{T + c} Z"
    )


CREST_W = 330


def crest_path(inset=0.0):
    x0, x1 = CX - CREST_W / 2 + inset, CX + CREST_W / 2 - inset
    top = 6 + inset * 1.4
    shoulder = 46 + inset
    bottom = 128 - inset
    point = 142 - inset * 1.4
    return (
        f"M{x0},{bottom} L{x0},{shoulder + 14} Q{x0},{shoulder} {x0 + 16},{shoulder - 3} "
        f"C{CX - 90},{shoulder - 14} {CX - 40},{top + 20} {CX},{top} "
        f"C{CX + 40},{top + 20} {CX + 90},{shoulder - 14} {x1 - 16},{shoulder - 3} "
        f"Q{x1},{shoulder} {x1},{shoulder + 14} L{x1},{bottom} "
        f"L{CX + 18},{bottom} L{CX},{point} L{CX - 18},{bottom} Z"
    )


def wing_path(side):
    """Swept wing joining the crest to the panel's top edge."""
    s = side
    x0 = CX + s * CREST_W / 2
    T = PANEL_T
    return (
        f"M{x0},{70} C{x0 + s * 40},{76} {x0 + s * 90},{84} {x0 + s * 150},{T + 1} "
        f"L{x0},{T + 1} Z"
    )


def wing_feathers(side):
    s = side
    x0 = CX + s * CREST_W / 2
    out = []
    for i, k in enumerate((0.25, 0.45, 0.65, 0.85)):
        xa = x0 + s * 150 * k
        ya = 70 + (PANEL_T - 70) * (k ** 1.4)
        out.append(
            f'<path d="M{xa:.1f},{ya + 3:.1f} Q{xa - s * 12:.1f},{ya + 12:.1f} {xa - s * 26:.1f},{PANEL_T - 2}" '
            f'fill="none" stroke="url(#goldMetal)" stroke-width="1" opacity="0.55"/>'
        )
    return "".join(out)


def corner_ornament():
    # Top-left variant, origin at the corner; mirrored by transforms.
    return """
<g id="corner">
  <path d="M3,40 L3,19 L19,3 L40,3" fill="none" stroke="#000" stroke-opacity="0.5" stroke-width="5"/>
  <path d="M3,40 L3,19 L19,3 L40,3" fill="none" stroke="url(#gold)" stroke-width="3"/>
  <path d="M11,11 m-7,0 l7,-7 l7,7 l-7,7 z" fill="url(#gold)" stroke="#3a2606" stroke-width="0.7"/>
  <circle cx="11" cy="11" r="2" fill="#7fe0ff"/>
  <path d="M26,9 C31,14 38,13 42,9 M9,26 C14,31 13,38 9,42" fill="none" stroke="url(#gold)" stroke-width="1.3"/>
  <circle cx="44" cy="8.5" r="1.5" fill="url(#gold)"/>
  <circle cx="8.5" cy="44" r="1.5" fill="url(#gold)"/>
</g>
"""


def make_background():
    cl, ct = CONTROLS, NEWS
    nx, ny, nw, nh = ct
    defs = EMBLEM_DEFS + FB_DEFS + f"""
<linearGradient id="stone" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#26314f"/>
  <stop offset="0.35" stop-color="#19223a"/>
  <stop offset="1" stop-color="#0c1120"/>
</linearGradient>
<radialGradient id="aura" gradientUnits="userSpaceOnUse" cx="{CX}" cy="150" r="420">
  <stop offset="0" stop-color="#4c79c9" stop-opacity="0.32"/>
  <stop offset="0.5" stop-color="#2a4a8a" stop-opacity="0.1"/>
  <stop offset="1" stop-color="#2a4a8a" stop-opacity="0"/>
</radialGradient>
<linearGradient id="crestFill" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#2c4680"/>
  <stop offset="0.55" stop-color="#15224a"/>
  <stop offset="1" stop-color="#0b1230"/>
</linearGradient>
<radialGradient id="crestAura" cx="0.5" cy="0.55" r="0.55">
  <stop offset="0" stop-color="#6fb8ff" stop-opacity="0.35"/>
  <stop offset="1" stop-color="#6fb8ff" stop-opacity="0"/>
</radialGradient>
<linearGradient id="wingFill" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#22345f"/>
  <stop offset="1" stop-color="#141d36"/>
</linearGradient>
<linearGradient id="consoleFill" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#0a0f1c"/>
  <stop offset="1" stop-color="#111a2d"/>
</linearGradient>
<linearGradient id="colFill" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#162244"/>
  <stop offset="1" stop-color="#0b1124"/>
</linearGradient>
<radialGradient id="socketGlow" cx="0.5" cy="0.5" r="0.6">
  <stop offset="0" stop-color="#ffcf6a" stop-opacity="0.35"/>
  <stop offset="1" stop-color="#ffcf6a" stop-opacity="0"/>
</radialGradient>
<linearGradient id="logoGold" x1="0" y1="0" x2="0" y2="1">
  <stop offset="0" stop-color="#fffbe6"/>
  <stop offset="0.35" stop-color="#ffe08a"/>
  <stop offset="0.6" stop-color="#d49a2c"/>
  <stop offset="0.75" stop-color="#f6d070"/>
  <stop offset="1" stop-color="#9a6a18"/>
</linearGradient>
<linearGradient id="fadeLine" x1="0" y1="0" x2="1" y2="0">
  <stop offset="0" stop-color="#d9b45a" stop-opacity="0"/>
  <stop offset="0.2" stop-color="#d9b45a" stop-opacity="0.8"/>
  <stop offset="0.8" stop-color="#d9b45a" stop-opacity="0.8"/>
  <stop offset="1" stop-color="#d9b45a" stop-opacity="0"/>
</linearGradient>
<filter id="shadow" x="-10%" y="-10%" width="120%" height="125%">
  <feGaussianBlur in="SourceAlpha" stdDeviation="5.5"/>
  <feOffset dx="0" dy="6"/>
  <feComponentTransfer><feFuncA type="linear" slope="0.75"/></feComponentTransfer>
</filter>
<filter id="clouds" x="0" y="0" width="100%" height="100%">
  <feTurbulence type="fractalNoise" baseFrequency="0.011 0.018" numOctaves="4" seed="11"/>
  <feColorMatrix type="matrix" values="0 0 0 0 0.55  0 0 0 0 0.68  0 0 0 0 1  1.4 0 0 0 -0.62"/>
</filter>
<filter id="grain" x="0" y="0" width="100%" height="100%">
  <feTurbulence type="fractalNoise" baseFrequency="0.9" numOctaves="1" seed="3"/>
  <feColorMatrix type="matrix" values="0 0 0 0 0  0 0 0 0 0  0 0 0 0 0  0 0 0 0.09 -0.02"/>
</filter>
<filter id="logoGlow" x="-20%" y="-40%" width="140%" height="180%">
  <feGaussianBlur in="SourceAlpha" stdDeviation="4"/>
  <feColorMatrix type="matrix" values="0 0 0 0 0.45  0 0 0 0 0.75  0 0 0 0 1  0 0 0 0.9 0"/>
</filter>
<filter id="blur3"><feGaussianBlur stdDeviation="3"/></filter>
<clipPath id="panelClip"><path d="{panel_path()}"/></clipPath>
{corner_ornament()}
"""
    out = []
    add = out.append

    # Drop shadow of the whole silhouette.
    silhouette = (
        f'<path d="{panel_path()}"/><path d="{crest_path()}"/>'
        f'<path d="{wing_path(-1)}"/><path d="{wing_path(1)}"/>'
    )
    add(f'<g filter="url(#shadow)">{silhouette}</g>')

    # Panel body: stone gradient, cloudy marbling, grain, aura.
    add(f'<path d="{panel_path()}" fill="url(#stone)"/>')
    add('<g clip-path="url(#panelClip)">')
    add(f'<rect x="0" y="0" width="{WIN_W}" height="{WIN_H}" filter="url(#clouds)" opacity="0.5"/>')
    add(f'<rect x="0" y="0" width="{WIN_W}" height="{WIN_H}" filter="url(#grain)"/>')
    add(f'<rect x="0" y="0" width="{WIN_W}" height="{WIN_H}" fill="url(#aura)"/>')
    add("</g>")

    # Panel trim.
    add(f'<path d="{panel_path()}" fill="none" stroke="#000" stroke-opacity="0.7" stroke-width="2"/>')
    add(f'<path d="{panel_path(2.5)}" fill="none" stroke="url(#goldMetal)" stroke-width="3" stroke-linejoin="round"/>')
    add(f'<path d="{panel_path(4.5)}" fill="none" stroke="#000" stroke-opacity="0.55" stroke-width="1"/>')
    add(f'<path d="{panel_path(8.5)}" fill="none" stroke="url(#goldMetal)" stroke-width="1" opacity="0.55"/>')
    # Gems in the side notches and on the pendant.
    for gx in (PANEL_L - 1, PANEL_R + 1):
        add(f'<path d="M{gx},272 L{gx + 6},285 L{gx},298 L{gx - 6},285 Z" fill="url(#gold)" stroke="#2a1a04" stroke-width="0.8"/>')
        add(f'<circle cx="{gx}" cy="285" r="2.4" fill="#8fe4ff"/>')
    add(f'<circle cx="{CX}" cy="{PANEL_B + 4}" r="7" fill="url(#gold)" stroke="#2a1a04"/>')
    add(f'<circle cx="{CX}" cy="{PANEL_B + 4}" r="4" fill="#3fa8ff"/>')
    add(f'<circle cx="{CX - 1.2}" cy="{PANEL_B + 2.6}" r="1.4" fill="#e8fbff"/>')

    # Corner ornaments.
    L, R, T, B = PANEL_L + 3, PANEL_R - 3, PANEL_T + 3, PANEL_B - 3
    add(f'<use xlink:href="#corner" transform="translate({L},{T})"/>')
    add(f'<use xlink:href="#corner" transform="translate({R},{T}) scale(-1,1)"/>')
    add(f'<use xlink:href="#corner" transform="translate({L},{B}) scale(1,-1)"/>')
    add(f'<use xlink:href="#corner" transform="translate({R},{B}) scale(-1,-1)"/>')

    # Wings and crest with the game's name.
    for s in (-1, 1):
        add(f'<path d="{wing_path(s)}" fill="url(#wingFill)"/>')
        add(wing_feathers(s))
        x0 = CX + s * CREST_W / 2
        add(f'<path d="M{x0},70 C{x0 + s * 40},76 {x0 + s * 90},84 {x0 + s * 150},{PANEL_T + 1}" '
            f'fill="none" stroke="url(#goldMetal)" stroke-width="2.5"/>')
    add(f'<path d="{crest_path()}" fill="#000" opacity="0.6" filter="url(#blur3)"/>')
    add(f'<path d="{crest_path()}" fill="url(#crestFill)"/>')
    add(f'<path d="{crest_path()}" fill="url(#crestAura)"/>')
    add(f'<path d="{crest_path()}" fill="none" stroke="#000" stroke-opacity="0.7" stroke-width="2"/>')
    add(f'<path d="{crest_path(2.5)}" fill="none" stroke="url(#goldMetal)" stroke-width="3" stroke-linejoin="round"/>')
    add(f'<path d="{crest_path(7)}" fill="none" stroke="url(#goldMetal)" stroke-width="1" opacity="0.6"/>')
    # crown gem
    add(f'<path d="M{CX},18 L{CX + 8},30 L{CX},42 L{CX - 8},30 Z" fill="url(#gold)" stroke="#2a1a04"/>')
    add(f'<path d="M{CX},22 L{CX + 5},30 L{CX},38 L{CX - 5},30 Z" fill="#3fa8ff"/>')
    add(f'<path d="M{CX},22 L{CX + 5},30 L{CX},30 Z" fill="#c8f2ff" opacity="0.8"/>')
    add(f'<circle cx="{CX}" cy="30" r="12" fill="#7fd0ff" opacity="0.25" filter="url(#blur3)"/>')
    logo = (f'x="{CX}" y="90" text-anchor="middle" font-family="{SERIF}" font-size="54" '
            f'font-weight="bold" letter-spacing="2"')
    add(f'<text {logo} fill="#000" filter="url(#logoGlow)">Corvella</text>')
    add(f'<text {logo} fill="url(#logoGold)" stroke="#3a2404" stroke-width="1.2" '
        f'paint-order="stroke">Corvella</text>')
    add(f'<path d="M{CX - 120},100 L{CX - 10},100 M{CX + 10},100 L{CX + 120},100" '
        f'stroke="url(#fadeLine)" stroke-width="1"/>')
    add(f'<path d="M{CX},96 L{CX + 5},100 L{CX},104 L{CX - 5},100 Z" fill="url(#gold)"/>')
    add(f'<text x="{CX}" y="122" text-anchor="middle" font-family="{CJK}" font-size="15" '
        f'letter-spacing="1" fill="#f3e3b4" filter="url(#textShadow)">Corvella极速下载器</text>')

    # Left column: emblem above the game page card.
    gx, gy, gw, gh = cl["gamepage"]
    col = (gx - 8, ny - 6, gw + 16, nh + 12)
    add(f'<rect x="{col[0]}" y="{col[1]}" width="{col[2]}" height="{col[3]}" rx="6" fill="#000" opacity="0.5" filter="url(#blur3)"/>')
    add(f'<rect x="{col[0]}" y="{col[1]}" width="{col[2]}" height="{col[3]}" rx="6" fill="url(#colFill)"/>')
    add(f'<rect x="{col[0] + 1.5}" y="{col[1] + 1.5}" width="{col[2] - 3}" height="{col[3] - 3}" rx="5" '
        f'fill="none" stroke="url(#goldMetal)" stroke-width="3"/>')
    add(f'<rect x="{col[0] + 4.5}" y="{col[1] + 4.5}" width="{col[2] - 9}" height="{col[3] - 9}" rx="3" '
        f'fill="none" stroke="#000" stroke-opacity="0.6"/>')
    ecx = gx + gw / 2
    ecy = (col[1] + gy) / 2 + 1
    add(f'<circle cx="{ecx}" cy="{ecy}" r="46" fill="#5fb4ff" opacity="0.18" filter="url(#blur3)"/>')
    add(f'<circle cx="{ecx}" cy="{ecy}" r="47" fill="none" stroke="url(#goldMetal)" stroke-width="1" opacity="0.6"/>')
    ticks = []
    for i in range(36):
        a = 2 * math.pi * i / 36
        r0, r1 = (42, 46) if i % 3 else (39.5, 46)
        ticks.append(f"M{ecx + r0 * math.cos(a):.2f},{ecy + r0 * math.sin(a):.2f} "
                     f"L{ecx + r1 * math.cos(a):.2f},{ecy + r1 * math.sin(a):.2f}")
    add(f'<path d="{" ".join(ticks)}" stroke="#d9b45a" stroke-width="1" opacity="0.6"/>')
    add(f'<g transform="translate({ecx - 44},{ecy - 44}) scale(0.88)">{emblem()}</g>')
    add(recess(gx, gy, gw, gh, 2, fill=False))

    # News frame.
    add(f'<rect x="{nx - 6}" y="{ny - 6}" width="{nw + 12}" height="{nh + 12}" fill="#000" opacity="0.5" filter="url(#blur3)"/>')
    add(f'<rect x="{nx - 5.5}" y="{ny - 5.5}" width="{nw + 11}" height="{nh + 11}" fill="#05070c" stroke="#000" stroke-opacity="0.7"/>')
    add(f'<rect x="{nx - 3.5}" y="{ny - 3.5}" width="{nw + 7}" height="{nh + 7}" fill="none" stroke="url(#goldMetal)" stroke-width="3"/>')
    add(f'<rect x="{nx}" y="{ny}" width="{nw}" height="{nh}" fill="#18191d"/>')
    for fx, fy in ((nx - 3.5, ny - 3.5), (nx + nw + 3.5, ny - 3.5), (nx - 3.5, ny + nh + 3.5), (nx + nw + 3.5, ny + nh + 3.5)):
        add(f'<path d="M{fx},{fy - 7} L{fx + 7},{fy} L{fx},{fy + 7} L{fx - 7},{fy} Z" fill="url(#gold)" stroke="#2a1a04" stroke-width="0.8"/>')
        add(f'<circle cx="{fx}" cy="{fy}" r="2" fill="#8fe4ff"/>')

    # Tab carrying minimize and close, resting on the news frame.
    mx, my = cl["minimize"][:2]
    kx, _, kw, _ = cl["close"]
    tab = (f"M{mx - 6},{ny - 4} L{mx - 6},{my - 1} Q{mx - 6},{my - 6} {mx - 1},{my - 6} "
           f"L{kx + kw + 1},{my - 6} Q{kx + kw + 6},{my - 6} {kx + kw + 6},{my - 1} L{kx + kw + 6},{ny - 4} Z")
    add(f'<path d="{tab}" fill="#0a0f1c" stroke="url(#goldMetal)" stroke-width="1.5"/>')

    # Divider between the upper half and the console.
    dy = 407
    add(f'<path d="M104,{dy} L{PANEL_R - 30},{dy}" stroke="url(#fadeLine)" stroke-width="1"/>')
    add(f'<path d="M{CX},{dy - 5} L{CX + 5},{dy} L{CX},{dy + 5} L{CX - 5},{dy} Z" fill="url(#gold)"/>')

    # Console holding labels, progress bar and buttons.
    cx0, cy0, cx1, cy1 = 100, 428, 770, 524
    add(f'<rect x="{cx0}" y="{cy0}" width="{cx1 - cx0}" height="{cy1 - cy0}" rx="8" fill="url(#consoleFill)"/>')
    add(f'<rect x="{cx0 + 0.5}" y="{cy0 + 0.5}" width="{cx1 - cx0 - 1}" height="{cy1 - cy0 - 1}" rx="8" '
        f'fill="none" stroke="url(#goldMetal)" stroke-width="1.5"/>')
    add(f'<rect x="{cx0 + 3.5}" y="{cy0 + 3.5}" width="{cx1 - cx0 - 7}" height="{cy1 - cy0 - 7}" rx="6" '
        f'fill="none" stroke="#ffffff" stroke-opacity="0.05"/>')

    for key in ("folder", "status", "percent"):
        x, y, w, h = cl[key]
        add(recess(x, y, w, h))
    x, y, w, h = cl["folderbtn"]
    add(recess(x, y, w, h))  # the folder button itself is drawn only while it is shown

    # Caption to the left of the progress bar.
    px, py, pw, ph = cl["progress"]
    add(f'<text x="{(cl["folder"][0] + px) / 2 - 1}" y="{py + 14}" text-anchor="middle" font-family="{CJK}" '
        f'font-size="12" fill="#c9ad6a">下载进度</text>')

    # Socket of the start button.
    sx, sy, sw, sh = cl["start"]
    sock = octagon(sx - 6, sy - 8, sx + sw + 6, sy + sh + 8, 18)
    add(f'<path d="{sock}" fill="#000" opacity="0.6" filter="url(#blur3)"/>')
    add(f'<path d="{sock}" fill="#060912"/>')
    add(f'<path d="{sock}" fill="url(#socketGlow)"/>')
    add(f'<path d="{octagon(sx - 4.5, sy - 6.5, sx + sw + 4.5, sy + sh + 6.5, 17)}" fill="none" '
        f'stroke="url(#goldMetal)" stroke-width="3"/>')

    add(f'<path d="M200,{cy1 - 23} L560,{cy1 - 23}" stroke="url(#fadeLine)" stroke-width="1" opacity="0.35"/>')

    write("151", svg(WIN_W, WIN_H, "\n".join(out), defs))


# --------------------------------------------------------------------------


def main():
    make_background()
    make_labels()
    make_folder_button()
    make_service_button()
    make_mini_buttons()
    make_progress()
    make_start_buttons()
    make_game_page()


if __name__ == "__main__":
    main()
