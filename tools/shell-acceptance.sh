#!/usr/bin/env bash
# The desktop program as a new user meets it: VelvaneDst started from a build
# with an empty HOME and XDG folders, inside a network namespace of its own,
# on an X server with a tray (Xvfb + trayer), driven from the keyboard and the
# mouse with xdotool. It leaves PNGs and a montage in <build>/artefacts/shell:
#
# - the devices, receive and settings pages (settings also scrolled to its
#   end with the wheel, wherever the pointer is) in en, de, ja, ar, zh-Hans,
#   hi and th, each language preset in ui.ini (Arabic is checked to put the
#   rail on the right); each page must show its own texts in that language
#   (read from the program's widget dump, VL_WIDGET_DUMP) and more than a
#   few colours, and the wheel over the combo boxes must leave them as they
#   are while the page scrolls;
# - the close prompt and the tray menu;
# - --start-in-tray: no mapped window, an icon embedded in trayer, a click on
#   it maps the window;
# - "Start at login" ticked from the keyboard creates the autostart file,
#   unticking removes it;
# - "Exit application" from the tray menu ends the process within 3 s, code 0.
#
# Usage: tools/shell-acceptance.sh [BUILD_DIR]   (default build/release; the
# program is configured and built there first when it is missing). Needs
# root (unshare -n; exits 77 without it). Exits 1 when a check fails; the
# sheets are for a person to look at either way.
set -euo pipefail

# An X query never waits for ever: with many X servers starting and stopping
# side by side, one that a display number was handed to twice can leave a
# client waiting for a reply that never comes.
xwi() { timeout 10 xwininfo "$@"; }
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath -m "${1:-$ROOT/build/release}")
PROGRAM=$BUILD/app/VelvaneDst
OUT=$BUILD/artefacts/shell
LANGUAGES=(en de ja ar zh-Hans hi th)
# How long "Exit application" may take; the ctest entry, which runs beside
# every other test, allows more and leaves speed to the benchmarks.
EXIT_LIMIT_MS=${VL_SHELL_EXIT_LIMIT_MS:-3000}

if [[ -z ${VL_SHELL_IN_NETNS:-} ]]; then
  if [[ $(id -u) != 0 ]]; then
    echo "skipped: the run needs root for its network namespace (unshare -n)"
    exit 77
  fi
  if [[ ! -x $PROGRAM ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_TESTS=OFF
    cmake --build "$BUILD" -j3 --target VelvaneDst
  fi
  exec unshare -n env VL_SHELL_IN_NETNS=1 VL_SHELL_EXIT_LIMIT_MS="$EXIT_LIMIT_MS" "$0" "$BUILD"
fi
ip link set lo up
# One interface with an address, so discovery has a network to work on and
# the devices page an address to show; both ends stay in this namespace.
ip link add vl-shell0 type veth peer name vl-shell1
ip addr add 192.0.2.10/24 dev vl-shell0
ip link set vl-shell0 up
ip link set vl-shell1 up

WORK=$(mktemp -d /tmp/shell-acceptance-XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
rm -rf "$OUT"
mkdir -p "$OUT"

# A new user: nothing of the caller's desktop session comes along.
export HOME=$WORK/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$WORK/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY SESSION_MANAGER LANGUAGE LC_ALL LC_MESSAGES
export LANG=C.UTF-8 QT_QPA_PLATFORM=xcb
# An instrumented build: libxkbcommon-x11 hands strndup a name without a
# terminator inside its reply buffer, so no strict string checks here.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$ROOT/tests/sanitizer.supp

FAILED=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; FAILED=1; }
check() {  # check "description" command...
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# --- the display and the tray ---------------------------------------------
# This namespace's X server listens on its abstract socket only, which lives
# in the network namespace: on the socket file in /tmp/.X11-unix, shared by
# every namespace, it would unlink the file of a server outside that has the
# same display number, and that server's clients could no longer reach it.
# The number is drawn at random, not the lowest free one that -displayfd
# alone takes: a server with -displayfd writes no lock file, and servers in
# other namespaces (abstract sockets of their own) do not see each other's
# numbers, so with many starting side by side two took the same lowest
# number; they share /tmp, where each compiles its keymap into a file named
# by that number, and one died at start (its client trayer, once, could not
# open the display). -noreset: a server that resets when its last client
# leaves drops a client that connects meanwhile, and the script's clients
# (xdotool, import) come and go.
number=""
for _ in $(seq 20); do
  candidate=$((100 + (RANDOM * 32768 + RANDOM) % 29900))
  [[ -e /tmp/.X$candidate-lock || -e /tmp/.X11-unix/X$candidate ]] && continue
  exec 3<> <(:)
  Xvfb ":$candidate" -displayfd 3 -nolisten tcp -nolisten unix -noreset -screen 0 1280x800x24 \
    >"$WORK/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 40); do
    if read -r -t 0.5 line <&3; then
      [[ $line == "$candidate" ]] && number=$candidate
      break
    fi
    kill -0 "$xvfb" 2>/dev/null || break  # the number was taken: it ends
  done
  exec 3<&-
  if [[ -n $number ]]; then
    PIDS+=("$xvfb")
    break
  fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
done
[[ -n $number ]] || { echo "Xvfb gave no display"; cat "$WORK/xvfb.log"; exit 1; }
export DISPLAY=:$number
trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
  --transparent false --tint 0xffffff >"$WORK/trayer.log" 2>&1 &
TRAYER=$!
PIDS+=("$TRAYER")
for _ in $(seq 100); do
  xwi -root -tree | grep -q '"panel"' && break
  sleep 0.1
done
if ! kill -0 "$TRAYER" 2>/dev/null; then
  echo "trayer has ended:"; cat "$WORK/trayer.log"; exit 1
fi

# --- helpers ----------------------------------------------------------------
wait_until() {  # wait_until SECONDS command...: true once the command succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
# The program's main window: its mapped top-level window that is larger than
# a prompt, a menu or an icon.
main_window() {
  local id width height
  for id in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
    read -r width height < <(xwi -id "$id" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
    if ((width > 600 && height > 450)); then echo "$id"; return 0; fi
  done
  return 1
}
has_main_window() { main_window "$1" >/dev/null; }
no_main_window() { ! main_window "$1" >/dev/null; }
shot_window() {  # shot_window ID NAME
  sleep 0.8  # the last repaint lands first
  import -window "$1" "$OUT/$2.png"
}
shot_screen() {
  sleep 0.8
  import -window root "$OUT/$1.png"
}
keys() {  # keys WINDOW KEY...
  local window=$1; shift
  xdotool windowfocus --sync "$window" key --clearmodifiers --delay 120 "$@"
}
preset() {  # preset DATA_DIR KEY VALUE (section/key), before the program starts
  mkdir -p "$1"
  local section=${2%%/*} key=${2#*/}
  # QSettings keeps top-level keys in [General], so its "General" group is
  # written as [%General].
  [[ $section == general ]] && section=%General
  printf '[%s]\n%s=%s\n' "$section" "$key" "$3" >>"$1/ui.ini"
}
start_program() {  # start_program LOG ARGS...: sets APP
  local log=$1; shift
  "$PROGRAM" "$@" >"$log" 2>&1 &
  APP=$!
  PIDS+=("$APP")
}
stop_program() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# The program's tray icon, once trayer has embedded it: a window named
# "VelvaneDst" inside trayer's panel (xwininfo -tree).
tray_icon() {
  local panel
  panel=$(xwi -root -tree | awk '/"panel": \("panel" "trayer"\)/ {print $1; exit}')
  [[ -n $panel ]] || return 1
  xwi -id "$panel" -tree | awk '/"VelvaneDst"/ {print $1; exit}'
}
has_tray_icon() { [[ -n $(tray_icon) ]]; }
# The program's widget dump (VL_WIDGET_DUMP, rewritten every 250 ms), taken
# once it was written after this call: "class|name|x y w h|text" lines.
dump_widgets() {  # dump_widgets COPY
  local mark=$WORK/dump.mark
  touch "$mark"
  sleep 0.1
  wait_until 10 test "$VL_WIDGET_DUMP" -nt "$mark" || return 1
  cp "$VL_WIDGET_DUMP" "$1"
}
# "x y" of the centre of the widget of that class and object name.
widget_centre() {  # widget_centre DUMP CLASS NAME
  awk -F'|' -v c="$2" -v n="$3" '$1 == c && $2 == n {split($3, g, " "); print int(g[1] + g[3] / 2), int(g[2] + g[4] / 2); exit}' "$1"
}
# The value of the page's vertical scroll bar (the tallest one shown).
page_scroll() {  # page_scroll DUMP
  awk -F'|' '$1 == "QScrollBar" {split($3, g, " "); if (g[4] > g[3] && g[4] > best) {best = g[4]; split($4, v, "/"); value = v[1]}} END {print value + 0}' "$1"
}
# Every combo box's name and current text, one a line.
combo_texts() { awk -F'|' '$1 == "QComboBox" {print $2 "=" $4}' "$1" | sort; }
# The page shows the texts of these string keys in LANG: "title:KEY" must be
# a page title ("title" label), "KEY" any text on the screen.
page_shows() {  # page_shows LANG DUMP KEY...
  python3 - "$ROOT/ui/resources/strings" "$@" <<'PY'
import json, os, sys
folder, lang, dump, keys = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
def load(code):
    with open(os.path.join(folder, code + ".json"), encoding="utf-8") as f:
        return json.load(f)
strings = {**load("en"), **load(lang)}
rows = [line.rstrip("\n").split("|", 3) for line in open(dump, encoding="utf-8")]
rows = [r for r in rows if len(r) == 4]
def clean(text):
    return text.replace("&", "").replace("\u200e", "").replace("\u200f", "").strip()
missing = []
for key in keys:
    title = key.startswith("title:")
    want = clean(strings[key.removeprefix("title:")])
    found = any(want and want in clean(r[3]) and (not title or (r[0] == "QLabel" and r[1] == "title"))
                for r in rows)
    if not found:
        missing.append(key)
if missing:
    print("  not shown: " + ", ".join(missing))
    sys.exit(1)
PY
}
# A picture with more than a handful of colours (not blank, not one fill).
not_blank() { (($(convert "$1" -format %k info:) > 40)); }
# The page of LANG in the picture NAME and dump: not blank and showing KEYs.
check_page() {  # check_page LANG NAME KEY...
  local lang=$1 name=$2; shift 2
  if ! dump_widgets "$OUT/$name.widgets.txt"; then fail "$name: no widget dump"; return; fi
  check "$name: the picture is not blank" not_blank "$OUT/$name.png"
  check "$name: shows $*" page_shows "$lang" "$OUT/$name.widgets.txt" "$@"
}
geometry() {  # geometry ID: sets gx gy gw gh
  eval "$(xwi -id "$1" | awk '/Absolute upper-left X/ {print "gx=" $4} /Absolute upper-left Y/ {print "gy=" $4} /Width:/ {print "gw=" $2} /Height:/ {print "gh=" $2}')"
}
click_window() {  # click_window ID BUTTON: a click in the middle of the window
  geometry "$1"
  xdotool mousemove --sync $((gx + gw / 2)) $((gy + gh / 2)) click "$2"
}
# A mapped window of the program other than its main window (a prompt, a menu).
other_window() {
  local id
  for id in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
    [[ $id != "$2" && $id != "$(tray_icon)" ]] && { echo "$id"; return 0; }
  done
  return 1
}
has_other_window() { other_window "$1" "$2" >/dev/null; }
pixel() {  # pixel PNG X Y: "r,g,b" of one pixel
  convert "$1" -format '%[fx:int(255*p{'"$2"','"$3"'}.r)],%[fx:int(255*p{'"$2"','"$3"'}.g)],%[fx:int(255*p{'"$2"','"$3"'}.b)]' info:
}
is_blue() { local r g b; IFS=, read -r r g b <<<"$1"; ((b > 200 && r < 120)); }
# The selected rail button (filled with the accent colour) on this side only.
rail_at() {  # rail_at left|right LEFT_PIXEL RIGHT_PIXEL
  if [[ $1 == left ]]; then is_blue "$2" && ! is_blue "$3"; else is_blue "$3" && ! is_blue "$2"; fi
}

# --- the three pages in seven languages --------------------------------------
# Focus starts on the first rail button; Down and Up move along the rail and
# Space opens the focused page.
for lang in "${LANGUAGES[@]}"; do
  data=$WORK/data-$lang
  preset "$data" general/language "$lang"
  preset "$data" files/directory "$WORK/receive-$lang"
  mkdir -p "$WORK/receive-$lang"
  export VL_WIDGET_DUMP=$WORK/widgets-$lang.txt
  start_program "$WORK/$lang.log" --directory "$data"
  if ! wait_until 90 has_main_window "$APP"; then
    fail "$lang: no main window"; cat "$WORK/$lang.log"; continue
  fi
  win=$(main_window "$APP")
  sleep 4  # start-up toasts (3.5 s) go first
  shot_window "$win" "${lang}_1_devices"
  check_page "$lang" "${lang}_1_devices" title:tab_devices edit_device_name check_status \
    disconnect manage_pairing
  keys "$win" Down space
  shot_window "$win" "${lang}_2_receive"
  check_page "$lang" "${lang}_2_receive" title:tab_receive
  keys "$win" Down space
  shot_window "$win" "${lang}_3_settings"
  check_page "$lang" "${lang}_3_settings" title:tab_settings general_settings language_setting \
    font_scale_setting cast_settings
  if [[ $lang == en ]]; then
    # From the Settings rail button, six Tabs reach "Start at login"
    # (section fold, language, scale, close action, then the box).
    autostart=$XDG_CONFIG_HOME/autostart/VelvaneDst.desktop
    keys "$win" Tab Tab Tab Tab Tab Tab space
    check "Start at login ticked from the keyboard creates the autostart file" \
      wait_until 10 test -f "$autostart"
    [[ -f $autostart ]] && cp "$autostart" "$OUT/autostart.desktop.txt"
    shot_window "$win" en_5_start_at_login
    keys "$win" space
    check "unticking removes it" wait_until 10 test ! -e "$autostart"
  fi
  # Two notches of the wheel over the Language box: the page scrolls, the
  # language and every other box stay as they are.
  cp "$data/ui.ini" "$WORK/ui-before.ini"
  dump_widgets "$WORK/wheel-before.txt"
  read -r cx cy < <(widget_centre "$WORK/wheel-before.txt" QComboBox general/language)
  if [[ -n ${cx:-} ]]; then
    xdotool mousemove --sync "$cx" "$cy" click 5 sleep 0.2 click 5
    sleep 1
    dump_widgets "$WORK/wheel-after.txt"
    check "$lang: the wheel over Language leaves every combo box" \
      test "$(combo_texts "$WORK/wheel-before.txt")" == "$(combo_texts "$WORK/wheel-after.txt")"
    check "$lang: ... and the stored language" grep -qx "language=$lang" "$data/ui.ini"
    before=$(page_scroll "$WORK/wheel-before.txt") after=$(page_scroll "$WORK/wheel-after.txt")
    check "$lang: ... and scrolls the page ($before -> $after)" test "$after" -gt "$before"
  else
    fail "$lang: no Language box in the dump"
  fi
  # Then to the page's end with the pointer in the middle of the page, over
  # whatever passes below it.
  geometry "$win"
  xdotool mousemove --sync $((gx + gw * 3 / 5)) $((gy + gh / 2))
  for _ in $(seq 40); do xdotool click 5; done
  xdotool mousemove 0 799
  shot_window "$win" "${lang}_4_settings_end"
  check_page "$lang" "${lang}_4_settings_end" playback_settings auto_fullscreen about \
    file_settings
  check "$lang: the wheel changed no setting (ui.ini as before)" cmp -s "$WORK/ui-before.ini" "$data/ui.ini"
  # The selected rail button (filled with the accent) sits left, or right
  # in Arabic: the rail is mirrored.
  geometry "$win"
  left=$(pixel "$OUT/${lang}_1_devices.png" 100 106)
  right=$(pixel "$OUT/${lang}_1_devices.png" $((gw - 100)) 106)
  side=left
  [[ $lang == ar ]] && side=right
  check "$lang: the rail is on the $side ($left | $right)" rail_at "$side" "$left" "$right"
  stop_program "$APP"
  if grep -q "AddressSanitizer\|runtime error\|LeakSanitizer" "$WORK/$lang.log"; then
    fail "$lang: sanitizer report"; cat "$WORK/$lang.log"
  fi
done

# --- start in the tray, the tray menu, the close prompt, exit -------------------
data=$WORK/data-tray
preset "$data" files/directory "$WORK/receive-tray"
mkdir -p "$WORK/receive-tray"
unset VL_WIDGET_DUMP
start_program "$WORK/tray.log" --directory "$data" --start-in-tray
if wait_until 90 has_tray_icon; then
  pass "--start-in-tray: an icon is embedded in trayer"
  xwi -root -tree >"$OUT/start_in_tray_tree.txt"
  sleep 2
  check "--start-in-tray: no mapped window" no_main_window "$APP"
  shot_screen tray_1_start_in_tray
  # The icon's menu.
  click_window "$(tray_icon)" 3
  if wait_until 10 has_other_window "$APP" none; then
    shot_screen tray_2_menu
    pass "the tray menu opens"
    xdotool key Escape
    sleep 0.5
  else
    fail "the tray menu opens"
  fi
  # A click on the icon maps the window.
  click_window "$(tray_icon)" 1
  check "a click on the icon maps the window" wait_until 20 has_main_window "$APP"
  win=$(main_window "$APP" || true)
  if [[ -n $win ]]; then
    shot_screen tray_3_window
    # Closing asks; Cancel (the default) keeps the window.
    python3 "$ROOT/tools/x11_close.py" "$win"
    if wait_until 20 has_other_window "$APP" "$win"; then
      prompt=$(other_window "$APP" "$win")
      shot_screen tray_4_close_prompt
      pass "closing asks"
      keys "$prompt" Return
      sleep 1
      check "Cancel keeps the window" has_main_window "$APP"
      # Closing again, Left reaches "Minimize to tray", Space presses it.
      python3 "$ROOT/tools/x11_close.py" "$win"
      wait_until 20 has_other_window "$APP" "$win" || true
      prompt=$(other_window "$APP" "$win" || true)
      [[ -n $prompt ]] && keys "$prompt" Left space
      check "Minimize to tray hides the window" wait_until 20 no_main_window "$APP"
      check "... and shows the icon again" wait_until 20 has_tray_icon
    else
      fail "closing asks (no prompt)"
    fi
  fi
  # "Exit application" from the tray menu: the second of its two items.
  if has_tray_icon; then
    click_window "$(tray_icon)" 3
    if wait_until 10 has_other_window "$APP" none; then
      menu=$(other_window "$APP" none)
      geometry "$menu"
      xdotool mousemove --sync $((gx + gw / 2)) $((gy + gh * 3 / 4))
      shot_screen tray_5_exit_item
      started=$(date +%s%N)
      xdotool click 1
      ended=""
      for _ in $(seq $((EXIT_LIMIT_MS / 50 + 20))); do
        if ! kill -0 "$APP" 2>/dev/null; then ended=$(date +%s%N); break; fi
        sleep 0.05
      done
      status=0
      wait "$APP" || status=$?
      if [[ -n $ended ]]; then
        elapsed=$(((ended - started) / 1000000))
        check "Exit application ends the program within $EXIT_LIMIT_MS ms (${elapsed} ms)" \
          test "$elapsed" -le "$EXIT_LIMIT_MS"
        check "... with exit code 0 (got $status)" test "$status" -eq 0
      else
        fail "Exit application: the program still runs after $EXIT_LIMIT_MS ms"
      fi
    else
      fail "the tray menu opens for Exit application"
    fi
  fi
else
  fail "--start-in-tray: no icon in trayer"
  # What the tray phase saw: whether the tray and the program still run,
  # their output, the program's windows and the window tree.
  kill -0 "$TRAYER" 2>/dev/null && echo "trayer runs" || echo "trayer has ended"
  kill -0 "$APP" 2>/dev/null && echo "the program runs" || echo "the program has ended"
  echo "--- trayer.log"; cat "$WORK/trayer.log"
  echo "--- tray.log"; cat "$WORK/tray.log"
  echo "--- the program's windows"; xdotool search --pid "$APP" 2>/dev/null || true
  echo "--- the window tree"; xwi -root -tree || true
fi
stop_program "$APP"
grep -q "AddressSanitizer\|runtime error\|LeakSanitizer" "$WORK/tray.log" && { fail "tray run: sanitizer report"; cat "$WORK/tray.log"; }

# --- the sheets --------------------------------------------------------------
pages=()
for lang in "${LANGUAGES[@]}"; do
  for page in 1_devices 2_receive 3_settings 4_settings_end; do
    [[ -f $OUT/${lang}_$page.png ]] && pages+=("$OUT/${lang}_$page.png")
  done
done
((${#pages[@]})) && montage -font DejaVu-Sans -label '%t' -pointsize 14 "${pages[@]}" -tile 4x -geometry 470x340+6+6 \
  "$OUT/montage_pages.png"
extras=("$OUT"/tray_*.png "$OUT"/en_5_start_at_login.png)
montage -font DejaVu-Sans -label '%t' -pointsize 14 "${extras[@]}" -tile 3x -geometry 640x400+6+6 "$OUT/montage_tray.png" \
  2>/dev/null || true
echo "sheets: $OUT/montage_pages.png $OUT/montage_tray.png"

echo
if ((FAILED)); then echo "shell acceptance: FAILED"; else echo "shell acceptance: passed"; fi
exit "$FAILED"
