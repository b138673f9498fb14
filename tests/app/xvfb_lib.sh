# Shared by the desktop window's tests under a virtual X display (sourced, not run).

# GTK and WebKit keep caches for the process's life; leak reports at exit are theirs, not ours.
export ASAN_OPTIONS=detect_leaks=0
export NO_AT_BRIDGE=1

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Fails naming the first of the given tools that is missing.
need_tools() {
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"; done
}

# A fresh home for the program (config, data, cache) in $work, removed at exit.
fresh_home() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
}

# Adds the test server's account USER with `kestro call` and synchronises it; sets $account.
add_test_account() {
  local bin=$1 user=$2 added
  [ -n "${KESTRO_IMAPS_PORT:-}" ] || fail "the test servers are not running (scripts/testenv)"
  [ -n "${KESTRO_TEST_CA:-}" ] && export SSL_CERT_FILE=$KESTRO_TEST_CA
  added=$(printf '[{"name":"%s","email":"%s@kestro.test","username":"%s@kestro.test","password":"%s-pw","authType":"password","imapHost":"%s","imapPort":%s,"smtpHost":"%s","smtpPort":%s}]' \
    "$user" "$user" "$user" "$user" "$KESTRO_IMAP_HOST" "$KESTRO_IMAPS_PORT" "$KESTRO_SMTP_HOST" \
    "$KESTRO_SUBMISSION_PORT" | "$bin" call AddAccount -) || fail "kestro call AddAccount"
  account=$(printf '%s' "$added" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
  [ -n "$account" ] || fail "no account id in: $added"
  "$bin" call SyncAccount "\"$account\"" >/dev/null 2>&1 || fail "kestro call SyncAccount"
}
