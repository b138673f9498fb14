#!/usr/bin/env bash
# The desktop window follows GTK's dark preference: with the page's theme left "as the system",
# a window whose GTK settings prefer the dark variant (settings.ini), or whose GTK theme is a dark
# variant (GTK_THEME), draws the page dark; with neither it draws it light. Judged on a screenshot
# of the window's middle (the list and reader panels), kept as BUILD/desktop-theme-NAME.png.
#   desktop_dark_xvfb.sh KESTRO_BINARY OUTPUT_DIR
set -euo pipefail
bin=$1
out=$2
mkdir -p "$out"
. "$(dirname "${BASH_SOURCE[0]}")/xvfb_lib.sh"
need_tools xvfb-run dbus-run-session convert

# Whether a screenshot shows the page itself: more than a few colours (not the view's plain
# background), and no colour where the message list is (not the coloured start screen).
drawn() {
  [ "$(convert "$1" -crop 1200x700+20+60 +repage -format '%k' info:)" -gt 8 ] &&
    [ "$(convert "$1" -crop 1x1+400+300 +repage -format '%[fx:int(255*(max(r,max(g,b))-min(r,min(g,b))))]' info:)" -lt 30 ]
}
# (for the window's own shell, behind programs that pass no shell functions on)
export DRAWN_FN
DRAWN_FN=$(declare -f drawn)

# Starts the window in a fresh home with the given GTK settings and environment; prints the mean
# brightness (0..1) of the window's middle once the page has started.
brightness() {
  local name=$1 ini=$2
  shift 2
  local work
  work=$(mktemp -d)
  mkdir -p "$work/config/gtk-3.0"
  [ -n "$ini" ] && printf '[Settings]\n%s\n' "$ini" >"$work/config/gtk-3.0/settings.ini"
  local shot=$out/desktop-theme-$name.png
  rm -f "$shot"
  env XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" "$@" \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
    bin=$1 log=$2 shot=$3
    eval "$DRAWN_FN"
    "$bin" >"${shot%.png}-stderr.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 600); do
      grep -q "FE: loadAccounts done" "$log" 2>/dev/null && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.1
    done
    # Under load the page may still be unpainted (the view'"'"'s plain background) or show its
    # coloured start screen: look again until it is drawn (30 s at most).
    for _ in $(seq 1 60); do
      import -window root "$shot"
      drawn "$shot" && break
      sleep 0.5
    done
    sleep 1
    import -window root "$shot"
    kill -TERM $pid 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    kill -KILL $pid 2>/dev/null || true
  ' _ "$bin" "$work/config/Kestro/boot.log" "$shot" >&2
  grep -q "FE: loadAccounts done" "$work/config/Kestro/boot.log" 2>/dev/null || {
    rm -rf "$work" || true
    fail "$name: the page never finished starting"
  }
  rm -rf "$work" || true
  [ -s "$shot" ] || fail "$name: no screenshot"
  drawn "$shot" || fail "$name: the page was never drawn"
  # The window (1320×860) lies on the 1400×900 screen wherever it is placed: this middle is its.
  convert "$shot" -crop 600x400+400+300 +repage -colorspace Gray -format '%[fx:mean]' info:
}

light=$(brightness light "") || exit 1
dark=$(brightness prefer-dark "gtk-application-prefer-dark-theme=1") || exit 1
variant=$(brightness theme-variant "" GTK_THEME=Adwaita:dark) || exit 1
echo "brightness: light $light, prefer-dark $dark, dark theme variant $variant"
awk -v v="$light" 'BEGIN { exit !(v > 0.75) }' || fail "no dark preference, yet the page is not light ($light)"
awk -v v="$dark" 'BEGIN { exit !(v < 0.3) }' || fail "GTK prefers dark, yet the page is not dark ($dark)"
awk -v v="$variant" 'BEGIN { exit !(v < 0.3) }' || fail "a dark GTK theme, yet the page is not dark ($variant)"
