# A second Dovecot personality on the same users and mail: it advertises neither MOVE nor UIDPLUS
# (nor LITERAL+), so that clients take their fallback paths (COPY/STORE/EXPUNGE, no APPENDUID,
# synchronising literals) against a real server. IMAPS only.
dovecot_narrow_conf() {
  local d="$ROOT/dovecot" n="$ROOT/dovecot-narrow"
  dovecot_conf | sed \
    -e "s|^base_dir = .*|base_dir = $n/run|" \
    -e "s|^state_dir = .*|state_dir = $n/state|" \
    -e "s|^instance_name = .*|instance_name = kestro-dovecot-narrow-$PB|" \
    -e "s|^log_path = .*|log_path = $n/dovecot.log|" \
    -e "s|^info_log_path = .*|info_log_path = $n/dovecot.log|" \
    -e "s|^protocols = .*|protocols = imap|" \
    -e "s|port = $((PB + 143))|port = 0|" \
    -e "s|port = $((PB + 993))|port = $((PB + 994))|" \
    -e "s|port = $((PB + 24))|port = 0|"
  cat <<CONF
protocol imap {
  imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN NAMESPACE LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH LIST-STATUS BINARY SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW STATUS=SIZE SAVEDATE NOTIFY SPECIAL-USE
}
CONF
}

dovecot_narrow_start() {
  local n="$ROOT/dovecot-narrow"
  mkdir -p "$n/run" "$n/state"
  dovecot_narrow_conf > "$n/dovecot.conf"
  dovecot -c "$n/dovecot.conf" || die "narrow dovecot failed to start; see $n/dovecot.log"
  wait_port $((PB + 994)) "narrow dovecot"
  export_var KESTRO_DOVECOT_NARROW_CONF "$n/dovecot.conf"
  export_var KESTRO_IMAPS_NARROW_PORT $((PB + 994))
}

dovecot_narrow_stop() {
  local n="$ROOT/dovecot-narrow" pid
  [ -f "$n/run/master.pid" ] || return 0
  pid=$(cat "$n/run/master.pid")
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  pkill -KILL -f "dovecot -c $n/dovecot.conf" 2>/dev/null || true
  rm -f "$n/run/master.pid"
}
