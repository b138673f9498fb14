#!/usr/bin/env bash
# The desktop window follows GNOME's "Dark style" (the desktop portal's appearance color-scheme,
# served here by fake_portal.py on a private session bus) while the page's theme is "as the
# system": the portal preferring dark draws the page dark, also through the older Read call, and
# a change while the window runs is followed; "no preference" leaves GTK's own settings in force;
# without a portal nothing changes. From the first frame the window shows until the page is drawn,
# no frame of a dark start is light (the view's background is dark before the page paints).
# Judged on screenshots of the window's middle, kept as OUTPUT_DIR/desktop-portal-NAME.png.
#   desktop_portal_xvfb.sh KESTRO_BINARY OUTPUT_DIR
set -euo pipefail
bin=$1
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$out"
. "$here/xvfb_lib.sh"
need_tools xvfb-run dbus-run-session convert import
/usr/bin/python3 -c 'import dbus, gi' || fail "python3-dbus and python3-gi are missing (scripts/setup installs them)"

# Starts the window in a fresh home under its own session bus, with the stand-in portal holding
# SCHEME ("none": no portal), GTK settings INI, and after the page is drawn optionally the
# portal's value changed to THEN. Prints "FIRST_MAX FINAL": the brightest middle (0..1) of every
# frame taken while the page started, and the middle's brightness at the end.
run() {
  local name=$1 scheme=$2 ini=$3 then=$4
  shift 4
  local work
  work=$(mktemp -d)
  mkdir -p "$work/config/gtk-3.0"
  [ -n "$ini" ] && printf '[Settings]\n%s\n' "$ini" >"$work/config/gtk-3.0/settings.ini"
  local shot=$out/desktop-portal-$name.png
  rm -f "$shot" "$out/desktop-portal-$name-result"
  env XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
    bin=$1 log=$2 shot=$3 scheme=$4 then=$5 work=$6 here=$7 result=$8
    shift 8
    mid() { convert "$1" -crop 600x400+400+300 +repage -colorspace Gray -format "%[fx:mean]" info:; }
    # The page itself drawn: more than a few colours (not a plain background), and no colour
    # where the message list is (not the coloured start screen).
    drawn() {
      [ "$(convert "$1" -crop 1200x700+20+60 +repage -format "%k" info:)" -gt 8 ] &&
        [ "$(convert "$1" -crop 1x1+400+300 +repage -format "%[fx:int(255*(max(r,max(g,b))-min(r,min(g,b))))]" info:)" -lt 30 ]
    }
    if [ "$scheme" != none ]; then
      /usr/bin/python3 "$here/fake_portal.py" "$scheme" "$work/ready" "$work/control" "$@" 2>"${shot%.png}-portal.log" &
      for _ in $(seq 1 100); do [ -e "$work/ready" ] && break; sleep 0.1; done
      [ -e "$work/ready" ] || { echo "the stand-in portal did not start" >&2; exit 1; }
    fi
    "$bin" >"${shot%.png}-stderr.log" 2>&1 &
    pid=$!
    # Every frame from the start until the page has loaded its accounts and is drawn (90 s at
    # most): the brightest middle.
    first=0
    end=$((SECONDS + 90))
    while [ $SECONDS -lt $end ]; do
      import -window root "$work/frame.png" 2>/dev/null || continue
      first=$(awk -v a="$first" -v b="$(mid "$work/frame.png")" "BEGIN { print (b > a ? b : a) }")
      grep -q "FE: loadAccounts done" "$log" 2>/dev/null && drawn "$work/frame.png" && break
      kill -0 $pid 2>/dev/null || break
    done
    sleep 1
    if [ -n "$then" ]; then
      echo "set $then" >>"$work/control"
      sleep 3
    fi
    import -window root "$shot"
    drawn "$shot" && echo "$first $(mid "$shot")" >"$result"
    kill -TERM $pid 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    kill -KILL $pid 2>/dev/null || true
  ' _ "$bin" "$work/config/Kestro/boot.log" "$shot" "$scheme" "$then" "$work" "$here" "$out/desktop-portal-$name-result" "$@" >&2
  grep -q "FE: loadAccounts done" "$work/config/Kestro/boot.log" 2>/dev/null || {
    rm -rf "$work" || true
    fail "$name: the page never finished starting"
  }
  local saved
  saved=$(cat "$work/cache/kestro/window-theme" 2>/dev/null || true)
  rm -rf "$work" || true
  [ -s "$out/desktop-portal-$name-result" ] || fail "$name: the page was never drawn"
  echo "$(cat "$out/desktop-portal-$name-result") $saved"
}

below() { awk -v v="$1" -v l="$2" 'BEGIN { exit !(v < l) }'; }
above() { awk -v v="$1" -v l="$2" 'BEGIN { exit !(v > l) }'; }

read -r first final theme <<<"$(run dark 1 "" "")" || exit 1
echo "portal dark: frames up to $first, drawn $final, kept '$theme'"
below "$final" 0.3 || fail "the portal prefers dark, yet the page is not dark ($final)"
below "$first" 0.5 || fail "the portal prefers dark, yet a light frame came first ($first)"
[ "$theme" = system ] || fail "the page's theme was not kept for the next start: '$theme'"

read -r first final _ <<<"$(run read-only 1 "" "" --no-read-one)" || exit 1
echo "portal dark through Read: $final"
below "$final" 0.3 || fail "a portal with only Read prefers dark, yet the page is not dark ($final)"

read -r first final _ <<<"$(run to-light 1 "" 2)" || exit 1
echo "portal dark, then light while running: $final"
above "$final" 0.75 || fail "the portal turned to light, yet the page stayed dark ($final)"

read -r first final _ <<<"$(run to-dark 0 "" 1)" || exit 1
echo "portal without preference, then dark while running: $final"
below "$final" 0.3 || fail "the portal turned to dark, yet the page stayed light ($final)"

read -r first final _ <<<"$(run no-preference 0 "gtk-application-prefer-dark-theme=1" "")" || exit 1
echo "portal without preference, GTK prefers dark: $final"
below "$final" 0.3 || fail "no preference from the portal overrode GTK's own dark preference ($final)"

read -r first final _ <<<"$(run no-portal none "" "")" || exit 1
echo "no portal: $final"
above "$final" 0.75 || fail "without a portal the page is not light ($final)"
