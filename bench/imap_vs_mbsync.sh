#!/usr/bin/env bash
# Side by side in one run, on the same Dovecot mailbox (the real corpus in "Bench" of u40, loaded by
# imap_bench on first use): the bare FETCH 1:* BODY.PEEK[] ceiling, Kestro's full walk with
# syncWindow (windows of 100, no pauses) into an empty store, and mbsync pulling the same mailbox
# into an empty maildir, each with and without syncing every file to disk (mbsync's FSync).
# Then the no-change SyncFolder of 80 (p50) and the peak memory of one window of 100.
#
#   scripts/testenv run bench/imap_vs_mbsync.sh [BUILD_DIR]      (a Release build with imap_bench)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
BUILD="${1:-build-imap-rel}"
BIN="$BUILD/bench/imap_bench"
[ -x "$BIN" ] || { echo "build $BIN first (cmake --build $BUILD --target imap_bench)"; exit 1; }
[ -n "${KESTRO_IMAPS_PORT:-}" ] || { echo "run under scripts/testenv run"; exit 1; }
RUNS="${RUNS:-3}"
WORK="$(mktemp -d /tmp/kestro-imap-vs-mbsync.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

echo "== ceiling: bare FETCH 1:* BODY.PEEK[] (also loads the corpus on first use)"
"$BIN" --benchmark_filter='^BareFetch' --benchmark_counters_tabular=true

mbsync_run() {  # $1 = yes|no
  local fs=$1 best="" i
  for i in $(seq 1 "$RUNS"); do
    rm -rf "$WORK/maildir" "$WORK/state"
    mkdir -p "$WORK/maildir" "$WORK/state"
    cat > "$WORK/mbsyncrc" <<CONF
FSync $fs
IMAPAccount bench
Host $KESTRO_IMAP_HOST
Port $KESTRO_IMAPS_PORT
User u40@kestro.test
Pass u40-pw
SSLType IMAPS
CertificateFile $KESTRO_TEST_CA

IMAPStore remote
Account bench

MaildirStore local
Path $WORK/maildir/
Inbox $WORK/maildir/INBOX

Channel bench
Far :remote:Bench
Near :local:Bench
Create Near
Sync Pull
Expunge None
SyncState $WORK/state/
CONF
    local t0 t1
    t0=$(date +%s.%N)
    mbsync -q -c "$WORK/mbsyncrc" bench
    t1=$(date +%s.%N)
    local dt
    dt=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || (( $(echo "$dt < $best" | bc -l) )); then best=$dt; fi
  done
  local n bytes
  n=$(find "$WORK/maildir/Bench" -type f | wc -l)
  bytes=$(du -sb "$WORK/maildir/Bench" | cut -f1)
  printf 'mbsync FSync=%-3s best of %s: %6.2f s  %6.0f msg/s  %6.1f MB/s  (%d files)\n' "$fs" "$RUNS" "$best" \
    "$(echo "$n / $best" | bc -l)" "$(echo "$bytes / $best / 1000000" | bc -l)" "$n"
}

echo
echo "== full walk into an empty store, without and with syncing every file"
mbsync_run no
mbsync_run yes
"$BIN" --benchmark_filter='^FullWalk' --benchmark_counters_tabular=true
echo "-- of which the walk's own questions besides the bodies (SELECT + metadata FETCH per window)"
"$BIN" --benchmark_filter='^MetadataWalk' --benchmark_counters_tabular=true

echo
echo "== no-change SyncFolder of 80"
"$BIN" --benchmark_filter='^NoChangeSync80' --benchmark_counters_tabular=true

echo
echo "== peak memory of one window of 100 (own process)"
"$BIN" --benchmark_filter='^WindowMemory' --benchmark_counters_tabular=true
