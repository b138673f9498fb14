# Radicale 3.1 (CalDAV) on 127.0.0.1, two instances over one storage folder (Radicale locks it):
#   $PB+232  plain HTTP
#   $PB+233  HTTPS with the test CA's server certificate
# Users cal01..cal40 with password NAME-pw (bcrypt htpasswd). cal01..cal14 and cal31..cal40 belong to the C++
# tests, cal15..cal30 to the browser scenarios.
CAL_USERS=()
for i in $(seq -w 1 40); do CAL_USERS+=("cal$i"); done

radicale_conf() {
  local port=$1 tls=$2 d="$ROOT/radicale"
  cat <<CONF
[server]
hosts = 127.0.0.1:$port
CONF
  if [ "$tls" = 1 ]; then
    cat <<CONF
ssl = True
certificate = $ROOT/tls/server.pem
key = $ROOT/tls/server.key
CONF
  fi
  cat <<CONF
[auth]
type = htpasswd
htpasswd_filename = $d/users
htpasswd_encryption = bcrypt
[rights]
type = owner_only
[storage]
filesystem_folder = $d/collections
[web]
type = none
[logging]
level = warning
CONF
}

radicale_start() {
  local d="$ROOT/radicale" u
  mkdir -p "$d/collections"
  : > "$d/users"
  # Cost 4, the lowest bcrypt allows: every request checks the password.
  for u in "${CAL_USERS[@]}"; do htpasswd -B -C 4 -b "$d/users" "$u" "$u-pw" 2>/dev/null; done
  radicale_conf $((PB + 232)) 0 > "$d/config"
  radicale_conf $((PB + 233)) 1 > "$d/config-tls"
  # Debian's own script: the python3 first on PATH may lack Radicale's modules.
  setsid /usr/bin/radicale --config "$d/config" > "$d/radicale.log" 2>&1 < /dev/null & echo $! > "$d/radicale.pid"
  setsid /usr/bin/radicale --config "$d/config-tls" > "$d/radicale-tls.log" 2>&1 < /dev/null & echo $! > "$d/radicale-tls.pid"
  wait_port $((PB + 232)) radicale
  wait_port $((PB + 233)) "radicale tls"
  export_var KESTRO_CALDAV_URL "http://127.0.0.1:$((PB + 232))/"
  export_var KESTRO_CALDAVS_URL "https://127.0.0.1:$((PB + 233))/"
  export_var KESTRO_CALDAV_STORAGE "$d/collections"
}

radicale_stop() {
  local d="$ROOT/radicale" f pid
  for f in "$d/radicale.pid" "$d/radicale-tls.pid"; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 40); do alive "$pid" || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$f"
  done
}
