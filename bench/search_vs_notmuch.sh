#!/usr/bin/env bash
# Kestro's search index beside notmuch, on the same messages, in one run: indexing rate, size
# on disk, and the latency of the queries both languages can express.
#
#   bench/search_vs_notmuch.sh [SEARCH_BENCH_BINARY]
#   N=2000 bench/search_vs_notmuch.sh ...   fewer messages (default: the whole real corpus)
#   RUNS=21                                  notmuch runs per query (median reported)
#
# Kestro runs in-process (the index stays open, as in the program) and reports the median
# of its own timed searches: top 200 hits with highlighted fragments. notmuch is timed twice:
# in-process through libnotmuch (ctypes; database open once, then query, first 200 messages
# with id and subject: "nm lib", and its thread's CPU time "nm cpu"), and per command (`notmuch search --output=messages
# --limit=200`, the lightest output: "nm cli", which includes process start and open).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bench=${1:-$root/build-search-rel/bench/search_bench}
corpus=${KESTRO_CORPUS:-$root/../shared/corpus}/mail/real
runs=${RUNS:-21}
command -v notmuch >/dev/null || { echo "notmuch is not installed" >&2; exit 1; }
[ -x "$bench" ] || { echo "build search_bench first (Release): $bench" >&2; exit 1; }
[ -d "$corpus" ] || { echo "corpus not found: $corpus" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-vs-notmuch.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The same files in the same order as the benchmark takes them (sorted paths), as a maildir
# of unread messages (no S flag), so "unread" means the same on both sides.
mkdir -p "$work/mail/cur" "$work/mail/new" "$work/mail/tmp"
n=$(python3 - "$corpus" "$work/mail/cur" "${N:-0}" <<'PY'
import os, shutil, sys
corpus, cur, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(corpus) for f in fs if f.endswith(".eml"))
if limit > 0:
    files = files[:limit]
for i, f in enumerate(files, 1):
    shutil.copyfile(f, os.path.join(cur, "%d.bench:2," % i))
print(len(files))
PY
)

export NOTMUCH_CONFIG=$work/notmuch-config
cat > "$NOTMUCH_CONFIG" <<CONF
[database]
path=$work/mail
[new]
tags=unread;inbox;
[maildir]
synchronize_flags=true
[user]
name=Bench
primary_email=bench@example.org
CONF

ms_now() { date +%s%N; }
median() { LC_ALL=C sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "messages: $n   (machine load: $(cut -d' ' -f1-3 /proc/loadavg))"
echo

t0=$(ms_now)
notmuch new --quiet >/dev/null 2>&1
t1=$(ms_now)
nm_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", (b-a)/1e9}')
nm_count=$(notmuch count '*')
nm_bytes=$(du -sb "$work/mail/.notmuch" | cut -f1)

KESTRO_BENCH_DOCS=$n KESTRO_BENCH_INDEX=$work/kestro "$bench" --benchmark_filter=index \
  --benchmark_out="$work/index.json" --benchmark_out_format=json >/dev/null 2>&1
read -r k_docs k_rate k_cpu_rate k_bpd < <(python3 - "$work/index.json" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
print(int(b["docs"]), round(b["docs_per_s"]), round(b["cpu_docs_per_s"]), round(b["bytes_per_doc"]))
PY
)

printf '%-28s %14s %14s\n' "indexing" "kestro" "notmuch"
printf '%-28s %14s %14s\n' "messages indexed" "$k_docs" "$nm_count"
printf '%-28s %14s %14s\n' "docs/s (wall)" "$k_rate" "$(awk -v n="$nm_count" -v s="$nm_secs" 'BEGIN {printf "%d", n/s}')"
printf '%-28s %14s %14s\n' "docs/s (kestro CPU time)" "$k_cpu_rate" "-"
printf '%-28s %14s %14s\n' "bytes on disk per message" "$k_bpd" "$((nm_bytes / nm_count))"
echo

cat > "$work/nmlib.py" <<'PY'
# Median in-process latency of libnotmuch queries: open once, then query and read 200 messages.
import ctypes, sys, time
lib = ctypes.CDLL("libnotmuch.so.5")
P = ctypes.c_void_p
lib.notmuch_database_open_with_config.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                                  ctypes.c_char_p, ctypes.POINTER(P), ctypes.POINTER(ctypes.c_char_p)]
lib.notmuch_query_create.restype = P
lib.notmuch_query_create.argtypes = [P, ctypes.c_char_p]
lib.notmuch_query_search_messages.argtypes = [P, ctypes.POINTER(P)]
lib.notmuch_messages_valid.argtypes = [P]
lib.notmuch_messages_get.restype = P
lib.notmuch_messages_get.argtypes = [P]
lib.notmuch_message_get_message_id.restype = ctypes.c_char_p
lib.notmuch_message_get_message_id.argtypes = [P]
lib.notmuch_message_get_header.restype = ctypes.c_char_p
lib.notmuch_message_get_header.argtypes = [P, ctypes.c_char_p]
lib.notmuch_message_destroy.argtypes = [P]
lib.notmuch_messages_move_to_next.argtypes = [P]
lib.notmuch_query_destroy.argtypes = [P]
db, err = P(), ctypes.c_char_p()
if lib.notmuch_database_open_with_config(None, 0, sys.argv[1].encode(), None, ctypes.byref(db), ctypes.byref(err)):
    sys.exit("notmuch open failed: %s" % err.value)
def run(q):
    query = lib.notmuch_query_create(db, q.encode())
    msgs = P()
    if lib.notmuch_query_search_messages(query, ctypes.byref(msgs)):
        sys.exit("notmuch query failed: " + q)
    n = 0
    while n < 200 and lib.notmuch_messages_valid(msgs):
        m = lib.notmuch_messages_get(msgs)
        lib.notmuch_message_get_message_id(m)
        lib.notmuch_message_get_header(m, b"subject")
        lib.notmuch_message_destroy(m)
        lib.notmuch_messages_move_to_next(msgs)
        n += 1
    lib.notmuch_query_destroy(query)
for _ in range(3):
    run(sys.argv[2])
ts, cs = [], []
for _ in range(int(sys.argv[3])):
    t, c = time.perf_counter(), time.thread_time()
    run(sys.argv[2])
    ts.append((time.perf_counter() - t) * 1000)
    cs.append((time.thread_time() - c) * 1000)
ts.sort()
cs.sort()
print("%.2f %.2f" % (ts[len(ts) // 2], cs[len(cs) // 2]))
PY

nm_time() {  # median wall ms of a notmuch command
  local i s e
  for ((i = 0; i < runs; i++)); do
    s=$(ms_now)
    "$@" >/dev/null 2>&1 || true
    e=$(ms_now)
    awk -v a="$s" -v b="$e" 'BEGIN {printf "%.2f\n", (b-a)/1e6}'
  done | median
}

k_time() {  # prints "p50_wall_ms p50_cpu_ms hits" of Kestro's search
  KESTRO_BENCH_INDEX=$work/kestro KESTRO_BENCH_QUERIES="$1" "$bench" --benchmark_filter=query \
    --benchmark_out="$work/q.json" --benchmark_out_format=json >/dev/null 2>&1
  python3 - "$work/q.json" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
print("%.2f %.2f %d" % (b["p50_ms"], b["p50_cpu_ms"], b["hits"]))
PY
}

base=$(nm_time notmuch count id:no-such-message@example.org)
printf '%-24s | %-52s | %8s %8s %6s | %9s %9s %9s %7s\n' "query (top 200)" "kestro / notmuch" "k p50 ms" "k cpu ms" "k hits" "nm lib ms" "nm cpu ms" "nm cli ms" "nm hits"
printf '%s\n' "--------------------------------------------------------------------------------------------------------------------------------------"
row() {
  local name=$1 kq=$2 nq=$3
  read -r kp kc kh < <(k_time "$kq")
  local nl nc np nh
  read -r nl nc < <(python3 "$work/nmlib.py" "$NOTMUCH_CONFIG" "$nq" "$runs")
  np=$(nm_time notmuch search --output=messages --limit=200 "$nq")
  nh=$(notmuch count "$nq" 2>/dev/null || echo "?")
  printf '%-24s | %-52s | %8s %8s %6s | %9s %9s %9s %7s\n' "$name" "$kq" "$kp" "$kc" "$kh" "$nl" "$nc" "$np" "$nh"
  printf '%-24s | %-52s |\n' "" "$nq"
}
row "common word" "linux" "linux"
row "rare word" "thinkpad" "thinkpad"
row "two words" "mailing list" "mailing and list"
row "sender+body+unread+date" "from:matthias body:kernel is:unread after:2002-01-01" \
  "from:matthias and body:kernel and tag:unread and date:2002-01-01.."
row "unread since a date" "is:unread after:2002-06-01" "tag:unread and date:2002-06-01.."
row "substring (kestro only)" "voic" "voic*"
echo
echo "k cpu ms, nm cpu ms: CPU time of the searching thread (what a busy machine does not add)."
echo "nm cli: includes notmuch's process start and database open, $base ms alone (count of a missing id)."
echo "nm hits: all matching messages (notmuch sorts every match by date); Kestro returns at most 200."
echo "\"voic\" is a substring search in Kestro; notmuch has only the prefix wildcard voic*, a different"
echo "(smaller) query, shown for scale."
