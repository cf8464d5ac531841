#!/usr/bin/env bash
# Draws the application icons (a dark rounded tile with an orange Z) with
# ImageMagick. The results are committed; run again only to change the artwork.
set -euo pipefail
cd "$(dirname "$0")"

draw=(
  -fill '#171717' -stroke '#ff7a1a' -strokewidth 40
  -draw 'roundrectangle 64,64 960,960 200,200'
  -fill none -strokewidth 104
  -draw 'stroke-linecap round stroke-linejoin round polyline 300,300 724,300 380,684 724,684'
  -stroke none -fill '#fff1e6' -draw 'circle 724,300 724,334'
)
master=$(mktemp --suffix=.png)
trap 'rm -f "$master"' EXIT
convert -size 1024x1024 xc:none "${draw[@]}" "PNG32:$master"

render() { convert "$master" -filter Lanczos -resize "$1x$1" -depth 8 "PNG32:$2"; }
render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
render 1024 icon.png
convert 32x32.png 128x128.png 128x128@2x.png -depth 8 icon.ico

# icns: the magic, the total length, then one entry per size holding its PNG.
python3 - <<'PY'
import struct
entries = [(b"ic07", "128x128.png"), (b"ic08", "128x128@2x.png"), (b"ic10", "icon.png")]
body = b""
for kind, name in entries:
    data = open(name, "rb").read()
    body += kind + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
