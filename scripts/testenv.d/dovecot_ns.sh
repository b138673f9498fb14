# A third Dovecot personality with the other common folder layout: the personal namespace
# "INBOX." with "." between the levels, mail of its own (not shared with the others), and
# neither CONDSTORE nor QRESYNC, so that clients take the paths without modification sequences.
# IMAPS only; mail arrives by APPEND.
dovecot_ns_conf() {
  local n="$ROOT/dovecot-ns"
  dovecot_conf | sed \
    -e "s|^base_dir = .*|base_dir = $n/run|" \
    -e "s|^state_dir = .*|state_dir = $n/state|" \
    -e "s|^instance_name = .*|instance_name = kestro-dovecot-ns-$PB|" \
    -e "s|^log_path = .*|log_path = $n/dovecot.log|" \
    -e "s|^info_log_path = .*|info_log_path = $n/dovecot.log|" \
    -e "s|^protocols = .*|protocols = imap|" \
    -e "s|home=\$d/mail/%u|home=$n/mail/%u|" \
    -e "s|home=$ROOT/dovecot/mail/%u|home=$n/mail/%u|" \
    -e "s|^  separator = /|  separator = .\n  prefix = INBOX.|" \
    -e "s|port = $((PB + 143))|port = 0|" \
    -e "s|port = $((PB + 993))|port = $((PB + 995))|" \
    -e "s|port = $((PB + 24))|port = 0|"
  cat <<CONF
protocol imap {
  imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN NAMESPACE UIDPLUS LIST-EXTENDED I18NLEVEL=1 ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH LIST-STATUS BINARY MOVE SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW STATUS=SIZE SAVEDATE LITERAL+ NOTIFY SPECIAL-USE
}
CONF
}

dovecot_ns_start() {
  local n="$ROOT/dovecot-ns"
  mkdir -p "$n/run" "$n/state" "$n/mail"
  chown mail:mail "$n/mail"
  dovecot_ns_conf > "$n/dovecot.conf"
  dovecot -c "$n/dovecot.conf" || die "namespace dovecot failed to start; see $n/dovecot.log"
  wait_port $((PB + 995)) "namespace dovecot"
  export_var KESTRO_DOVECOT_NS_CONF "$n/dovecot.conf"
  export_var KESTRO_IMAPS_NS_PORT $((PB + 995))
}

dovecot_ns_stop() {
  local n="$ROOT/dovecot-ns" pid
  [ -f "$n/run/master.pid" ] || return 0
  pid=$(cat "$n/run/master.pid")
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  pkill -KILL -f "dovecot -c $n/dovecot.conf" 2>/dev/null || true
  rm -f "$n/run/master.pid"
}
