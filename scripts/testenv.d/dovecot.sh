# Dovecot 2.3: IMAPS (+ a plain-text IMAP port), LMTP and the SASL auth socket for the MTA.
dovecot_conf() {
  local d="$ROOT/dovecot"
  cat <<CONF
base_dir = $d/run
state_dir = $d/state
instance_name = kestro-dovecot-$PB
hostname = mail.kestro.test
protocols = imap lmtp
listen = 127.0.0.1
log_path = $d/dovecot.log
info_log_path = $d/dovecot.log
ssl = yes
ssl_cert = <$ROOT/tls/server.pem
ssl_key = <$ROOT/tls/server.key
ssl_dh = </usr/share/dovecot/dh.pem
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login xoauth2 oauthbearer
disable_plaintext_auth = no
passdb {
  driver = passwd-file
  mechanisms = plain login
  args = scheme=PLAIN username_format=%u $d/users
}
# Bearer tokens are checked with the fake identity provider (testenv.d/idp.sh).
passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $d/oauth2.conf
}
userdb {
  driver = passwd-file
  args = username_format=%u $d/users
  default_fields = uid=mail gid=mail home=$d/mail/%u
}
first_valid_uid = 1
mail_location = maildir:~/Maildir
namespace inbox {
  inbox = yes
  separator = /
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Trash {
    special_use = \\Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \\Junk
    auto = subscribe
  }
  mailbox Archive {
    special_use = \\Archive
    auto = subscribe
  }
}
service imap-login {
  inet_listener imap {
    port = $((PB + 143))
  }
  inet_listener imaps {
    port = $((PB + 993))
    ssl = yes
  }
}
service lmtp {
  inet_listener lmtp {
    address = 127.0.0.1
    port = $((PB + 24))
  }
  unix_listener lmtp {
    mode = 0666
  }
}
service auth {
  unix_listener auth-client {
    mode = 0666
  }
}
protocol lmtp {
  postmaster_address = postmaster@kestro.test
}
CONF
}

dovecot_start() {
  local d="$ROOT/dovecot"
  mkdir -p "$d/run" "$d/state" "$d/mail"
  chown mail:mail "$d/mail"
  dovecot_conf > "$d/dovecot.conf"
  cat > "$d/oauth2.conf" <<CONF
introspection_url = http://127.0.0.1:$((PB + 444))/introspect
introspection_mode = post
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
CONF
  : > "$d/users"
  local u
  for u in "${TEST_USERS[@]}"; do
    echo "$u@kestro.test:{PLAIN}$u-pw::::::" >> "$d/users"
  done
  dovecot -c "$d/dovecot.conf" || die "dovecot failed to start; see $d/dovecot.log"
  wait_port $((PB + 993)) dovecot
  wait_port $((PB + 24)) "dovecot lmtp"
  export_var KESTRO_DOVECOT_CONF "$d/dovecot.conf"
  export_var KESTRO_IMAP_HOST 127.0.0.1
  export_var KESTRO_IMAPS_PORT $((PB + 993))
  export_var KESTRO_IMAP_PLAIN_PORT $((PB + 143))
  export_var KESTRO_LMTP_PORT $((PB + 24))
  export_var KESTRO_DOVECOT_AUTH_SOCKET "$d/run/auth-client"
}

dovecot_stop() {
  local d="$ROOT/dovecot" pid
  [ -f "$d/run/master.pid" ] || return 0
  pid=$(cat "$d/run/master.pid")
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  pkill -KILL -f "dovecot -c $d/dovecot.conf" 2>/dev/null || true
  rm -f "$d/run/master.pid"
}
