#!/usr/bin/env bash
# The headline comparison, side by side in one run on the same Dovecot mailbox (the real corpus in
# "Bench" of u40): Kestro synchronising it whole into an empty data directory (raw files, message
# index, search index) against mbsync + notmuch new doing the same work.
#
#   scripts/testenv run bench/sync_vs_peers.sh [BUILD_DIR]     (a Release build with the benches)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
BUILD="${1:-build-rel}"
[ -n "${KESTRO_IMAPS_PORT:-}" ] || { echo "run under scripts/testenv run"; exit 1; }
WORK="$(mktemp -d /tmp/kestro-sync-vs-peers.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

# Loads the corpus into the mailbox on first use.
"$BUILD/bench/imap_bench" --benchmark_filter='^BareFetch' --benchmark_counters_tabular=true >/dev/null

echo "== Kestro: full download + message index + search index"
/usr/bin/time -f 'kestro peak RSS %M KB' "$BUILD/bench/service_bench" --benchmark_filter='^SyncCorpus' \
  --benchmark_counters_tabular=true

echo
echo "== mbsync (FSync no) + notmuch new"
mkdir -p "$WORK/mail/Bench" "$WORK/state"
cat > "$WORK/mbsyncrc" <<CONF
FSync no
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
Path $WORK/mail/
Inbox $WORK/mail/INBOX

Channel bench
Far :remote:Bench
Near :local:Bench
Create Near
Sync Pull
Expunge None
SyncState $WORK/state/
CONF
cat > "$WORK/notmuch-config" <<CONF
[database]
path=$WORK/mail
[new]
tags=unread;inbox;
[search]
exclude_tags=
[maildir]
synchronize_flags=true
CONF
t0=$(date +%s.%N)
mbsync -q -c "$WORK/mbsyncrc" bench
t1=$(date +%s.%N)
NOTMUCH_CONFIG="$WORK/notmuch-config" notmuch new --quiet
t2=$(date +%s.%N)
n=$(find "$WORK/mail/Bench" -type f | wc -l)
printf 'mbsync %.2f s + notmuch new %.2f s = %.2f s for %d messages: %.0f msg/s\n' \
  "$(echo "$t1 - $t0" | bc -l)" "$(echo "$t2 - $t1" | bc -l)" "$(echo "$t2 - $t0" | bc -l)" "$n" \
  "$(echo "$n / ($t2 - $t0)" | bc -l)"

echo
echo "== GetMessage and start-up on 100,000 messages"
"$BUILD/bench/service_bench" --benchmark_filter='^(GetMessage|NewAtReady)' --benchmark_counters_tabular=true
