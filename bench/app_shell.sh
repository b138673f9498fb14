#!/usr/bin/env bash
# The shell's footprint and the desktop front's call round trip, on a Release build:
#   bench/app_shell.sh BUILD_DIR
# - size of the kestro executable (and stripped);
# - resident memory of `kestro serve` idle after start-up;
# - under Xvfb: resident memory of the desktop window idle (kestro alone, and with WebKit's
#   helper processes), and the round trip of 1000 IsOffline calls made by the page itself.
set -euo pipefail
build=${1:?build dir}
bin=$build/kestro
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache NO_AT_BRIDGE=1

rss() { awk '/VmRSS/ {print $2}' /proc/"$1"/status; }
tree_rss() {  # the process and its descendants, KiB
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(rss "$p" 2>/dev/null || echo 0)))
    for c in $(pgrep -P "$p" || true); do [ "$c" != "$1" ] && total=$((total + $(rss "$c" 2>/dev/null || echo 0))); done
  done
  echo $total
}

size=$(stat -c %s "$bin")
strip -o "$work/kestro-stripped" "$bin"
echo "executable: $((size / 1024)) KiB ($(($(stat -c %s "$work/kestro-stripped") / 1024)) KiB stripped)"

"$bin" serve >"$work/serve.out" &
spid=$!
for _ in $(seq 1 100); do grep -q "initCh closed" "$XDG_CONFIG_HOME/Kestro/boot.log" 2>/dev/null && break; sleep 0.1; done
sleep 2
echo "serve idle RSS: $(rss $spid) KiB"
kill $spid; wait $spid || true

rm -f "$XDG_CONFIG_HOME/Kestro/boot.log"
KESTRO_PAGE_FRAGMENT=bench=1000 dbus-run-session -- xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  "$1" 2>/dev/null & pid=$!
  for _ in $(seq 1 600); do grep -q "FE: bench" "$2" 2>/dev/null && break; sleep 0.1; done
  sleep 3
  echo "desktop idle RSS: $(awk "/VmRSS/ {print \$2}" /proc/$pid/status) KiB (kestro process)"
  total=0
  for p in $(pgrep -f WebKit) $pid; do total=$((total + $(awk "/VmRSS/ {print \$2}" /proc/$p/status))); done
  echo "desktop idle RSS with WebKit helpers: $total KiB"
  kill $pid; wait $pid || true
' _ "$bin" "$XDG_CONFIG_HOME/Kestro/boot.log"
echo "desktop round trip: $(grep -o 'bench IsOffline.*' "$XDG_CONFIG_HOME/Kestro/boot.log")"
