#!/usr/bin/env bash
# Builds the interface resource sheet tool and runs it offscreen. Writes
# build/artefacts/resources/icons.png, locale-<code>.png for every locale and
# the montage locales.png, for a person to check glyphs, wrapping and icons.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/scripts/common.sh"

"$ROOT/scripts/install-deps"
VL_TARGET=vlui_resource_sheets velvane_build build/sheets -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_TESTS=OFF
OUT="$ROOT/build/artefacts/resources"
mkdir -p "$OUT"
QT_QPA_PLATFORM=offscreen "$ROOT/build/sheets/ui/vlui_resource_sheets" "$OUT"
