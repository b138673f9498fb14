# The Secret Service: gnome-keyring-daemon on a private D-Bus session bus, unlocked, with a
# throw-away HOME so that nothing touches the user's own keyring.
keyring_start() {
  local d="$ROOT/keyring"
  mkdir -p "$d/home" "$d/runtime"
  chmod 700 "$d/home" "$d/runtime"
  local addr
  addr=$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$d/dbus.pid" | head -1)
  [ -n "$addr" ] || die "dbus-daemon did not start"
  export_var DBUS_SESSION_BUS_ADDRESS "$addr"
  export_var KESTRO_KEYRING_HOME "$d/home"
  (
    export HOME="$d/home" XDG_RUNTIME_DIR="$d/runtime" XDG_DATA_HOME="$d/home/.local/share"
    printf %s "kestro-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  ) || die "gnome-keyring-daemon failed to start"
  gdbus wait --session --timeout 10 org.freedesktop.secrets || die "the Secret Service did not appear on the bus"
}

keyring_stop() {
  local d="$ROOT/keyring"
  [ -f "$d/dbus.pid" ] || return 0
  # Only this run's daemon: the one whose HOME is our throw-away home.
  local pid
  for pid in $(pgrep -f gnome-keyring-daemon 2>/dev/null); do
    if tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qx "HOME=$d/home"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  kill -KILL "$(cat "$d/dbus.pid")" 2>/dev/null || true
  rm -f "$d/dbus.pid"
}
