#!/usr/bin/env bash
# The desktop front under a virtual X display: without a display it says so in one line; with one
# the window opens on the embedded page, the page starts up through the core (its "FE: " boot-log
# lines up to "FE: loadAccounts done"), and a screenshot of the screen is kept as
# BUILD/desktop-shot.png.
# With the test servers (scripts/testenv) it also reads mail: the test mailbox of web10 is filled,
# the account is added and synchronised with `kestro call` before the window opens, the Down key
# in the window opens the first message of the inbox, and after the window has closed the core has
# that message marked read, which only the page's reader does; a click on the toolbar's compose
# button opens a compose tab (kept as BUILD/desktop-compose.png, and in the saved tab list).
# While it runs, `kestro call`, `kestro mailto:...` and a second `kestro` go through it, and the
# link opens a compose tab with its fields (BUILD/desktop-mailto.png).
#   desktop_xvfb.sh KESTRO_BINARY OUTPUT_DIR
set -euo pipefail
bin=$1
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/xvfb_lib.sh"
fresh_home

msg=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin" 2>&1 >/dev/null) && fail "started without a display"
[ "$(printf '%s\n' "$msg" | wc -l)" -eq 1 ] || fail "expected one line, got: $msg"
case $msg in *"kestro serve"*) ;; *) fail "no pointer to kestro serve: $msg" ;; esac

# The mailbox part needs the test servers; in CI (KESTRO_REQUIRE_SERVERS=1) their absence fails.
user=web10
account=
if [ -n "${KESTRO_IMAPS_PORT:-}" ]; then
  node --input-type=module -e "
    import { corpus, fillMailbox } from '$here/../e2e/harness.mjs';
    await fillMailbox('$user', corpus('notmuch-default', [3, 4, 8]));
  " || fail "could not fill the test mailbox of $user"
  add_test_account "$bin" "$user"
  first=$("$bin" call ListMessagesRange "\"$account\"" '"INBOX"' 0 1)
  case $first in *'"seen":false'*) ;; *) fail "the first message is not unread before the window opens: $first" ;; esac
elif [ "${KESTRO_REQUIRE_SERVERS:-}" = 1 ]; then
  fail "the test servers are not running (scripts/testenv) and KESTRO_REQUIRE_SERVERS=1"
else
  echo "note: no test servers (scripts/testenv): the window starts without an account"
fi

log=$XDG_CONFIG_HOME/Kestro/boot.log
shot=$out/desktop-shot.png
mkdir -p "$out"
rm -f "$shot"
# Under the test servers the window keeps their session bus, where the keyring holds the password.
bus=(dbus-run-session --)
[ -n "$account" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && bus=()
"${bus[@]}" xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  bin=$1 log=$2 shot=$3 account=$4
  "$bin" >"$(dirname "$shot")/desktop-stderr.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q "FE: loadAccounts done" "$log" 2>/dev/null && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$account" ] && kill -0 $pid 2>/dev/null; then
    # Focus the window, then Down as the list key: it opens the first message.
    keys=$(dirname "$shot")/desktop-keys.log
    win=$(timeout 20 xdotool search --sync --onlyvisible --name "^Kestro$" | head -1)
    echo "window: ${win:-none}" >"$keys"
    if [ -n "$win" ]; then
      timeout 10 xdotool windowfocus --sync "$win" >>"$keys" 2>&1 || xdotool windowfocus "$win" >>"$keys" 2>&1
      echo "focused: $(xdotool getwindowfocus 2>&1)" >>"$keys"
      sleep 1
      xdotool key --clearmodifiers Down >>"$keys" 2>&1 && echo "Down sent" >>"$keys"
    fi
  fi
  sleep "${KESTRO_SHOT_DELAY:-2}"
  import -window root "$shot"
  if [ -n "$account" ] && [ -n "${win:-}" ] && kill -0 $pid 2>/dev/null; then
    # The toolbar'"'"'s compose button: the page'"'"'s blue toolbar starts under the native menu bar;
    # at the default width the button'"'"'s middle is 930 pixels from the left and 26 from the top.
    # Under load the page may still be drawing: look again until the toolbar shows (20 s at most).
    probe=$(dirname "$shot")/desktop-probe.png
    top=
    for _ in $(seq 1 40); do
      import -window root "$probe"
      top=$(convert "$probe" -crop 1x400+5+0 +repage txt:- | awk -F"[(),: ]+" '"'"'/^0,/ { if ($3 < 80 && $5 > 150) { print $2; exit } }'"'"')
      [ -n "$top" ] && break
      sleep 0.5
    done
    eval "$(xdotool getwindowgeometry --shell "$win")"
    echo "toolbar top: ${top:-none}, window at $X,$Y" >>"$keys"
    if [ -n "$top" ]; then
      xdotool mousemove --sync $((X + 930)) $((top + 26)) click 1 >>"$keys" 2>&1 && echo "compose clicked" >>"$keys"
      sleep "${KESTRO_SHOT_DELAY:-2}"
      import -window root "$(dirname "$shot")/desktop-compose.png"
    fi
  fi
  if kill -0 $pid 2>/dev/null; then
    # Later starts go through the running window: a command, a mailto: link, a plain start.
    others=$(dirname "$shot")/desktop-others.log
    { timeout 60 "$bin" call IsOffline; echo "call: $?"
      timeout 60 "$bin" "mailto:zed@kestro.test?subject=From%20a%20link&body=Hi%20there"; echo "mailto: $?"
      timeout 60 "$bin"; echo "again: $?"; } >"$others" 2>&1
    sleep "${KESTRO_SHOT_DELAY:-2}"
    import -window root "$(dirname "$shot")/desktop-mailto.png"
  fi
  # SIGTERM closes the window cleanly: exit status 0 within the deadline.
  kill -TERM $pid 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then
    kill -KILL $pid; echo "hung" >"$(dirname "$shot")/desktop-exit"
  else
    wait $pid; echo "$?" >"$(dirname "$shot")/desktop-exit"
  fi
' _ "$bin" "$log" "$shot" "$account"

echo "--- boot.log"; cat "$log" || true
grep -q "startup begin" "$log" || fail "no boot log"
grep -q "FE: onMount start" "$log" || fail "the page never reached the core"
grep -q "FE: WaitReady resolved" "$log" || fail "the page never passed WaitReady"
grep -q "FE: loadAccounts done" "$log" || fail "the page never finished starting"
[ -s "$shot" ] || fail "no screenshot"
stopped=$(cat "$out/desktop-exit" 2>/dev/null || echo missing)
[ "$stopped" = 0 ] || fail "SIGTERM did not stop the window cleanly (exit: $stopped)"
colours=$(identify -format '%k' "$shot")
[ "$colours" -gt 8 ] || fail "the screenshot is blank ($colours colours)"
echo "screenshot: $shot ($colours colours)"

others=$(cat "$out/desktop-others.log" 2>/dev/null)
case $others in
  *"false"*"call: 0"*"mailto: 0"*"again: 0"*) echo "a command, a mailto: link and a second start went through the window" ;;
  *) fail "later starts did not go through the window: $others" ;;
esac
# The link's compose tab, saved by the page.
tabs=$("$bin" call GetComposeState) || fail "kestro call GetComposeState"
case $tabs in
  *'From a link'*'zed@kestro.test'* | *'zed@kestro.test'*'From a link'*) echo "the mailto: link opened its compose tab: $out/desktop-mailto.png" ;;
  *) fail "no compose tab for the mailto: link: $tabs" ;;
esac

if [ -n "$account" ]; then
  first=$("$bin" call ListMessagesRange "\"$account\"" '"INBOX"' 0 1) || fail "kestro call ListMessagesRange"
  case $first in
    *'"seen":true'*) echo "the first message was opened in the window and marked read" ;;
    *) echo "--- keys"; cat "$out/desktop-keys.log" 2>/dev/null; echo "--- window stderr"; tail -20 "$out/desktop-stderr.log"
       fail "the first message is still unread after Down in the window: $first" ;;
  esac
  # The click on the toolbar opened a compose tab, which the page saves at once.
  tabs=$("$bin" call GetComposeState) || fail "kestro call GetComposeState"
  case $tabs in
    *'\"tid\"'*) echo "a compose tab was opened from the toolbar in the window: $out/desktop-compose.png" ;;
    *) echo "--- keys"; cat "$out/desktop-keys.log" 2>/dev/null
       fail "no compose tab saved after the click on the toolbar's compose button: $tabs" ;;
  esac
fi
