# A fake OAuth 2.0 identity provider (fake_idp.py): HTTPS for the program's sign-in and token
# requests, plain HTTP on 127.0.0.1 for Dovecot's token introspection and the tests' controls.
idp_start() {
  local d="$ROOT/idp"
  mkdir -p "$d"
  # Debian's interpreter: the python3 first on PATH may be another one.
  /usr/bin/python3 "$HERE/testenv.d/fake_idp.py" $((PB + 443)) $((PB + 444)) \
    "$ROOT/tls/server.pem" "$ROOT/tls/server.key" >"$d/idp.log" 2>&1 &
  echo $! > "$d/idp.pid"
  disown $!  # stopped by idp_stop; no job report from this shell
  wait_port $((PB + 443)) "fake identity provider"
  wait_port $((PB + 444)) "fake identity provider (introspection)"
  export_var KESTRO_IDP_URL "https://127.0.0.1:$((PB + 443))"
  export_var KESTRO_IDP_CONTROL_URL "http://127.0.0.1:$((PB + 444))"
}

idp_stop() {
  local d="$ROOT/idp"
  [ -f "$d/idp.pid" ] || return 0
  kill -KILL "$(cat "$d/idp.pid")" 2>/dev/null || true
  rm -f "$d/idp.pid"
}
