# Postfix 3.7 on 127.0.0.1, delivering every test user over LMTP into the Dovecot above:
#   $PB+25   plain SMTP, no AUTH (for injecting test mail)
#   $PB+587  submission: STARTTLS required, AUTH PLAIN through Dovecot's SASL socket
#   $PB+465  submissions: TLS from the first byte, same AUTH
#   $PB+588  submission without STARTTLS on offer (to test that clients refuse it)
# Nothing leaves the machine: every other domain is bounced.
postfix_main_cf() {
  local d="$ROOT/postfix"
  cat <<CONF
compatibility_level = 3.6
queue_directory = $d/queue
data_directory = $d/data
maillog_file = $d/maillog
maillog_file_prefixes = $d
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
meta_directory = /etc/postfix
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = mail.kestro.test
mydomain = kestro.test
myorigin = \$mydomain
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
alias_maps =
alias_database =
local_recipient_maps =
biff = no
smtputf8_enable = yes
virtual_mailbox_domains = kestro.test
virtual_mailbox_maps = texthash:$d/vmailbox
virtual_transport = lmtp:inet:127.0.0.1:$KESTRO_LMTP_PORT
default_transport = error:outside mail is disabled in the test instance
relay_transport = error:outside mail is disabled in the test instance
smtpd_tls_cert_file = $ROOT/tls/server.pem
smtpd_tls_key_file = $ROOT/tls/server.key
smtpd_tls_security_level = may
smtpd_sasl_type = dovecot
smtpd_sasl_path = $KESTRO_DOVECOT_AUTH_SOCKET
smtpd_sasl_auth_enable = no
smtpd_relay_restrictions = permit_mynetworks, permit_sasl_authenticated, reject_unauth_destination
CONF
}

postfix_master_cf() {
  local submission="-o smtpd_sasl_auth_enable=yes -o smtpd_client_restrictions=permit_sasl_authenticated,reject -o smtpd_relay_restrictions=permit_sasl_authenticated,reject"
  cat <<CONF
127.0.0.1:$((PB + 25)) inet n - n - - smtpd
127.0.0.1:$((PB + 587)) inet n - n - - smtpd -o syslog_name=postfix/submission -o smtpd_tls_security_level=encrypt -o smtpd_tls_auth_only=yes $submission
127.0.0.1:$((PB + 465)) inet n - n - - smtpd -o syslog_name=postfix/submissions -o smtpd_tls_wrappermode=yes $submission
127.0.0.1:$((PB + 588)) inet n - n - - smtpd -o syslog_name=postfix/notls -o smtpd_tls_security_level=none $submission
pickup unix n - n 60 1 pickup
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
tlsmgr unix - - n 1000? 1 tlsmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
flush unix n - n 1000? 0 flush
proxymap unix - - n - - proxymap
proxywrite unix - - n - 1 proxymap
smtp unix - - n - - smtp
relay unix - - n - - smtp
showq unix n - n - - showq
error unix - - n - - error
retry unix - - n - - error
discard unix - - n - - discard
lmtp unix - - n - - lmtp
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
CONF
}

postfix_start() {
  local d="$ROOT/postfix" u
  mkdir -p "$d/queue" "$d/data"
  chown postfix "$d/data"
  postfix_main_cf > "$d/main.cf"
  postfix_master_cf > "$d/master.cf"
  : > "$d/vmailbox"
  for u in "${TEST_USERS[@]}"; do echo "$u@kestro.test x" >> "$d/vmailbox"; done
  # check creates the queue tree with the right owners; master -w then starts in a moment.
  postfix -c "$d" check >/dev/null 2>&1 || die "postfix check failed; see $d/maillog"
  /usr/lib/postfix/sbin/master -c "$d" -w || die "postfix failed to start; see $d/maillog"
  wait_port $((PB + 25)) postfix
  wait_port $((PB + 587)) "postfix submission"
  wait_port $((PB + 465)) "postfix submissions"
  wait_port $((PB + 588)) "postfix without starttls"
  export_var KESTRO_SMTP_HOST 127.0.0.1
  export_var KESTRO_SMTP_PORT $((PB + 25))
  export_var KESTRO_SUBMISSION_PORT $((PB + 587))
  export_var KESTRO_SUBMISSIONS_PORT $((PB + 465))
  export_var KESTRO_SMTP_NOTLS_PORT $((PB + 588))
}

postfix_stop() {
  local d="$ROOT/postfix" pid
  [ -f "$d/queue/pid/master.pid" ] || return 0
  pid=$(tr -d ' ' < "$d/queue/pid/master.pid")
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  rm -f "$d/queue/pid/master.pid"
}
