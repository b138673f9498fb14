#!/usr/bin/env bash
# Kestro's search index beside notmuch, on the same messages, in one run: indexing rate, size
# on disk, and the latency of the queries both languages can express.
#
#   bench/search_vs_notmuch.sh [SEARCH_BENCH_BINARY]
#   N=2000 bench/search_vs_notmuch.sh ...   fewer messages (default: the whole real corpus)
#   RUNS=21                                  notmuch runs per query (median reported)
#
# Kestro runs in-process (the index stays open, as in the program) and reports the median
# of its own timed searches: top 200 hits with highlighted fragments. notmuch is timed per
# command (`notmuch search --output=messages --limit=200`, the lightest output); its process
# start and database open are shown on their own line, so that they can be subtracted.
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
mapfile -t files < <(find "$corpus" -name '*.eml' -type f | LC_ALL=C sort)
n=${N:-${#files[@]}}
mkdir -p "$work/mail/cur" "$work/mail/new" "$work/mail/tmp"
for ((i = 0; i < n; i++)); do cp "${files[$i]}" "$work/mail/cur/$((i + 1)).bench:2,"; done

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
printf '%-22s | %-52s | %9s %9s %6s | %9s %7s\n' "query (top 200)" "kestro / notmuch" "k p50 ms" "k cpu ms" "k hits" "nm p50 ms" "nm hits"
printf '%s\n' "------------------------------------------------------------------------------------------------------------------------------"
row() {
  local name=$1 kq=$2 nq=$3
  read -r kp kc kh < <(k_time "$kq")
  local np nh
  np=$(nm_time notmuch search --output=messages --limit=200 "$nq")
  nh=$(notmuch count "$nq" 2>/dev/null || echo "?")
  printf '%-22s | %-52s | %9s %9s %6s | %9s %7s\n' "$name" "$kq" "$kp" "$kc" "$kh" "$np" "$nh"
  printf '%-22s | %-52s | %9s %9s %6s | %9s %7s\n' "" "$nq" "" "" "" "" ""
}
row "common word" "linux" "linux"
row "rare word" "thinkpad" "thinkpad"
row "two words" "mailing list" "mailing and list"
row "sender+body+unread+date" "from:matthias body:kernel is:unread after:2002-01-01" \
  "from:matthias and body:kernel and tag:unread and date:2002-01-01.."
row "unread since a date" "is:unread after:2002-06-01" "tag:unread and date:2002-06-01.."
row "substring (kestro only)" "voic" "voic*"
echo
echo "notmuch process start + database open (count of a missing id): $base ms; subtract it from the"
echo "notmuch figures for its search time alone. notmuch counts are messages matching in all; Kestro"
echo "returns at most 200. \"voic\" is a substring search in Kestro; notmuch can only do the prefix"
echo "wildcard voic*, a different (smaller) query, shown for scale."
