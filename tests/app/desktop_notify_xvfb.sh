#!/usr/bin/env bash
# New-mail notifications of the desktop window under a virtual X display, through a stand-in of
# the desktop's notification service on the session bus (fake_notifications.py, which records the
# calls): the account of web10 is synchronised before the window opens; a message delivered while
# it runs pops up with the program's icon and its desktop entry; a click on the notification opens
# that message in the window (the core then has it marked read). A calendar event of cal39 whose
# reminder falls due while the window runs pops up the same way.
#   desktop_notify_xvfb.sh KESTRO_BINARY OUTPUT_DIR
set -euo pipefail
bin=$1
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/xvfb_lib.sh"
fresh_home
[ -n "${KESTRO_IMAPS_PORT:-}" ] || fail "the test servers are not running (scripts/testenv)"
need_tools xvfb-run import node
/usr/bin/python3 -c 'import dbus, gi' || fail "python3-dbus and python3-gi are missing (scripts/setup installs them)"

user=web10
node --input-type=module -e "
  import { corpus, fillMailbox } from '$here/../e2e/harness.mjs';
  await fillMailbox('$user', corpus('notmuch-default', [3, 4]));
" || fail "could not fill the test mailbox of $user"
add_test_account "$bin" "$user"

# An event starting in two and a half minutes with a reminder one minute before: due about 90 s
# from now, when the window has long started (the page lists reminders at once with notify=1).
caluser=cal39
calurl=$(node --input-type=module -e "
  import { CalDav } from '$here/../e2e/harness.mjs';
  const cal = new CalDav('$caluser');
  await cal.reset({ work: 'Work' });
  const at = new Date(Date.now() + 150000);
  const stamp = (d) => d.toISOString().replace(/[-:]/g, '').replace(/\.\d+/, '');
  await cal.put('work', 'standup.ics', ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//kestro test//EN',
    'BEGIN:VEVENT', 'UID:standup@kestro.test', 'DTSTAMP:' + stamp(new Date()), 'SUMMARY:Daily standup',
    'LOCATION:Room 4', 'DTSTART:' + stamp(at), 'DTEND:' + stamp(new Date(at.getTime() + 900000)),
    'BEGIN:VALARM', 'ACTION:DISPLAY', 'DESCRIPTION:Daily standup', 'TRIGGER:-PT1M', 'END:VALARM',
    'END:VEVENT', 'END:VCALENDAR', ''].join('\n'));
  console.log(cal.url);
") || fail "could not fill the test calendar of $caluser"
"$bin" call AddCalendarAccount "{\"id\":\"\",\"name\":\"Work\",\"url\":\"$calurl\",\"username\":\"$caluser\",
  \"password\":\"$caluser-pw\",\"color\":\"\",\"insecure\":false}" >/dev/null || fail "kestro call AddCalendarAccount"

mkdir -p "$out"
record=$out/notifications.jsonl
control=$work/notify-control
rm -f "$record"
log=$XDG_CONFIG_HOME/Kestro/boot.log
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "no session bus (scripts/testenv starts one with the keyring)"
# On the test servers' session bus, where the keyring holds the password: the stand-in owns the
# notification service's name there while the window runs.
"$here/fake_notifications.py" "$record" "$control" 2>"$out/fake-notifications.log" &
fake=$!
trap 'kill $fake 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do [ -e "$record" ] && break; kill -0 $fake 2>/dev/null || break; sleep 0.1; done
[ -e "$record" ] || { cat "$out/fake-notifications.log"; fail "the stand-in notification service did not start"; }
  xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  bin=$1 log=$2 out=$3 control=$4 record=$5 user=$6 here=$7
  KESTRO_PAGE_FRAGMENT=notify=1 "$bin" >"$out/notify-stderr.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q "FE: new-mail marks set" "$log" 2>/dev/null && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  # A new message while the window runs: the watcher of the inbox sees it.
  node --input-type=module -e "
    import { fillMailbox } from \"$here/../e2e/harness.mjs\";
    await fillMailbox(\"$user\", [{ data: \"From: Ana Pop <ana@kestro.test>\\r\\nTo: $user@kestro.test\\r\\nSubject: Fresh news\\r\\nDate: Thu, 05 Jun 2025 08:00:00 +0000\\r\\nMessage-ID: <fresh@kestro.test>\\r\\n\\r\\nJust arrived.\\r\\n\" }], { keep: true });
  " >>"$out/notify-stderr.log" 2>&1
  for _ in $(seq 1 600); do
    grep -q "Fresh news" "$record" 2>/dev/null && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  id=$(sed -n "/Fresh news/s/^{\"id\": \([0-9]*\).*/\1/p" "$record" | head -1)
  if [ -n "$id" ]; then
    echo "click $id" >>"$control"
    sleep "${KESTRO_SHOT_DELAY:-3}"
    import -window root "$out/notify-shot.png"
  fi
  for _ in $(seq 1 1500); do
    grep -q "Daily standup" "$record" 2>/dev/null && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM $pid 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then kill -KILL $pid; echo hung >"$out/notify-exit"; else wait $pid; echo $? >"$out/notify-exit"; fi
' _ "$bin" "$log" "$out" "$control" "$record" "$user" "$here"

echo "--- boot.log"; cat "$log" 2>/dev/null || true
echo "--- notifications"; cat "$record" 2>/dev/null || true
grep -q "FE: new-mail marks set" "$log" || { tail -20 "$out/notify-stderr.log"; fail "the page never finished starting"; }
line=$(grep "Fresh news" "$record" 2>/dev/null | head -1) || true
[ -n "$line" ] || { tail -30 "$out/notify-stderr.log"; fail "no notification for the new message"; }
case $line in *'"app_icon": "org.kestro.Kestro"'*) ;; *) fail "the notification lacks the program's icon: $line" ;; esac
case $line in *'"desktop_entry": "org.kestro.Kestro"'*) ;; *) fail "the notification names no desktop entry: $line" ;; esac
case $line in *'"summary": "Ana Pop"'*) ;; *) fail "the notification is not from the sender: $line" ;; esac
case $line in *'"default"'*) ;; *) fail "the notification cannot be clicked: $line" ;; esac
reminder=$(grep "Daily standup" "$record" 2>/dev/null | head -1) || true
[ -n "$reminder" ] || { tail -30 "$out/notify-stderr.log"; fail "no notification for the calendar reminder"; }
case $reminder in *'"app_icon": "org.kestro.Kestro"'*'"body": "'*"Room 4"*) ;; *) fail "the reminder's notification: $reminder" ;; esac
case $reminder in *'"desktop_entry": "org.kestro.Kestro"'*) ;; *) fail "the reminder names no desktop entry: $reminder" ;; esac
[ "$(grep -c "Daily standup" "$record")" = 1 ] || fail "the reminder popped up more than once"
[ "$(cat "$out/notify-exit" 2>/dev/null)" = 0 ] || fail "the window did not stop cleanly"
rows=$("$bin" call ListMessagesRange "\"$account\"" '"INBOX"' 0 5) || fail "kestro call ListMessagesRange"
fresh=$(printf '%s' "$rows" | grep -o '{[^{}]*"subject":"Fresh news"[^{}]*}' | head -1)
case $fresh in
  *'"seen":true'*) echo "the click on the notification opened the new message" ;;
  *) tail -30 "$out/notify-stderr.log"; fail "the new message is not read after the click: $fresh" ;;
esac
