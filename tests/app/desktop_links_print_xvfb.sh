#!/usr/bin/env bash
# A link clicked in a message of the desktop window goes to the desktop's opener (a stand-in
# xdg-open first on PATH records its argument), and the reader's Print reaches WebKit's print
# operation (KESTRO_PRINT_TO_PDF makes it print to a file instead of showing the dialog).
#   desktop_links_print_xvfb.sh KESTRO_BINARY OUTPUT_DIR
set -euo pipefail
bin=$1
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/xvfb_lib.sh"
fresh_home
need_tools xvfb-run xdotool import node

user=web10
node --input-type=module -e "
  import { fillMailbox } from '$here/../e2e/harness.mjs';
  await fillMailbox('$user', [{ data: 'From: Ana Pop <ana@kestro.test>\r\nTo: $user@kestro.test\r\nSubject: Read this\r\nDate: Thu, 05 Jun 2025 08:00:00 +0000\r\nMessage-ID: <link@kestro.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p style=\"margin:0\"><a href=\"https://shop.example/cart?id=7\" style=\"display:block;font-size:40px;line-height:60px\">Your cart at the shop</a></p>\r\n' }]);
" || fail "could not fill the test mailbox of $user"
add_test_account "$bin" "$user"

mkdir -p "$out" "$work/bin"
opened=$work/opened
pdf=$out/links-print.pdf
rm -f "$pdf"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$opened"
EOF
chmod +x "$work/bin/xdg-open"
log=$XDG_CONFIG_HOME/Kestro/boot.log
PATH=$work/bin:$PATH KESTRO_PRINT_TO_PDF=$pdf xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  bin=$1 log=$2 out=$3 opened=$4 pdf=$5
  "$bin" >"$out/links-print-stderr.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q "FE: loadAccounts done" "$log" 2>/dev/null && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  sleep 3
  # The message (first row of the list), then its link, then Print in the reader.
  xdotool mousemove 420 160 click 1
  sleep 4
  xdotool mousemove 760 290
  sleep 1
  import -window root "$out/links-hover-shot.png"
  xdotool click 1
  for _ in $(seq 1 100); do [ -s "$opened" ] && break; sleep 0.1; done
  xdotool mousemove 841 99 click 1
  for _ in $(seq 1 300); do [ -s "$pdf" ] && break; sleep 0.1; done
  sleep 1
  import -window root "$out/links-print-shot.png"
  kill -TERM $pid 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then kill -KILL $pid; echo hung >"$out/links-print-exit"; else wait $pid; echo $? >"$out/links-print-exit"; fi
' _ "$bin" "$log" "$out" "$opened" "$pdf"

echo "--- opened"; cat "$opened" 2>/dev/null || true
grep -q "FE: loadAccounts done" "$log" || { tail -20 "$out/links-print-stderr.log"; fail "the page never finished starting"; }
[ "$(cat "$opened" 2>/dev/null)" = "https://shop.example/cart?id=7" ] ||
  { tail -20 "$out/links-print-stderr.log"; fail "the link was not handed to the opener (once, as it is)"; }
[ -s "$pdf" ] || { tail -20 "$out/links-print-stderr.log"; fail "Print did not reach WebKit's print operation"; }
head -c 5 "$pdf" | grep -q '%PDF-' || fail "the printed file is no PDF"
[ "$(cat "$out/links-print-exit" 2>/dev/null)" = 0 ] || fail "the window did not stop cleanly"
echo "the link went to the opener and Print printed $(stat -c %s "$pdf") bytes"
