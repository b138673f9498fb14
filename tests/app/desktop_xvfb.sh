#!/usr/bin/env bash
# The desktop front under a virtual X display: without a display it says so in one line; with one
# the window opens on the embedded page, the page starts up through the core (its "FE: " boot-log
# lines up to "FE: loadAccounts done"), and a screenshot of the screen is kept as
# BUILD/desktop-shot.png.
#   desktop_xvfb.sh KESTRO_BINARY OUTPUT_DIR
set -euo pipefail
bin=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
# GTK and WebKit keep caches for the process's life; leak reports at exit are theirs, not ours.
export ASAN_OPTIONS=detect_leaks=0
export NO_AT_BRIDGE=1

msg=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin" 2>&1 >/dev/null) && { echo "FAIL: started without a display"; exit 1; }
[ "$(printf '%s\n' "$msg" | wc -l)" -eq 1 ] || { echo "FAIL: expected one line, got: $msg"; exit 1; }
case $msg in *"kestro serve"*) ;; *) echo "FAIL: no pointer to kestro serve: $msg"; exit 1 ;; esac

log=$XDG_CONFIG_HOME/Kestro/boot.log
shot=$out/desktop-shot.png
mkdir -p "$out"
rm -f "$shot"
dbus-run-session -- xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  bin=$1 log=$2 shot=$3
  "$bin" >"$(dirname "$shot")/desktop-stderr.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q "FE: loadAccounts done" "$log" 2>/dev/null && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  sleep "${KESTRO_SHOT_DELAY:-2}"
  import -window root "$shot"
  kill $pid 2>/dev/null || true
  wait $pid || true
' _ "$bin" "$log" "$shot"

echo "--- boot.log"; cat "$log" || true
grep -q "startup begin" "$log" || { echo "FAIL: no boot log"; exit 1; }
grep -q "FE: onMount start" "$log" || { echo "FAIL: the page never reached the core"; exit 1; }
grep -q "FE: WaitReady resolved" "$log" || { echo "FAIL: the page never passed WaitReady"; exit 1; }
grep -q "FE: loadAccounts done" "$log" || { echo "FAIL: the page never finished starting"; exit 1; }
[ -s "$shot" ] || { echo "FAIL: no screenshot"; exit 1; }
colours=$(identify -format '%k' "$shot")
[ "$colours" -gt 8 ] || { echo "FAIL: the screenshot is blank ($colours colours)"; exit 1; }
echo "screenshot: $shot ($colours colours)"
