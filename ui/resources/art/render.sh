#!/usr/bin/env bash
# Renders the raster artwork of the interface from the SVG sources in this
# folder into ../assets. The rendered files are committed, so the build needs
# no extra tool; run this after changing a source.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ASSETS="$HERE/../assets"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

g++ -std=c++20 -O1 -fPIC -o "$WORK/render_art" "$HERE/render_art.cpp" \
  $(pkg-config --cflags --libs Qt6Gui Qt6Svg)

"$WORK/render_art" "$HERE/velvane_dst_logo.svg" 256 256 "$ASSETS/velvane_dst_logo.png"
"$WORK/render_art" "$HERE/velvane_src_logo.svg" 256 256 "$ASSETS/velvane_src_logo.png"
"$WORK/render_art" "$HERE/music_play_bg.svg" 1920 1080 "$ASSETS/images/music_play_bg.jpg"
"$WORK/render_art" "$HERE/music_play_alpha.svg" 512 512 "$ASSETS/images/music_play_alpha.png"
echo "render.sh: artwork written to $ASSETS"
