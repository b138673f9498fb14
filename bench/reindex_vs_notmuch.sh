#!/usr/bin/env bash
# `kestro reindex` beside `notmuch new` on the same messages, in one run: wall time, messages per
# second, CPU time and peak memory of each.
#
#   bench/reindex_vs_notmuch.sh [BUILD_DIR]   a Release build holding kestro and reindex_seed_bench
#                                             (default build-rel)
#   N=2000 bench/reindex_vs_notmuch.sh        fewer messages (default: the whole real corpus)
#   RUNS=3                                    rebuilds timed per side, alternating (median reported)
#   BASELINE=/path/to/older/kestro            also times an older build's reindex in the same runs
#
# Kestro's data directory is seeded once (rows and raw files, no search index) and rebuilt
# RUNS times; notmuch indexes a maildir of the same files from scratch RUNS times.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-rel}
runs=${RUNS:-3}
export KESTRO_CORPUS=${KESTRO_CORPUS:-$root/../shared/corpus}
corpus=$KESTRO_CORPUS/mail/real
command -v notmuch >/dev/null || { echo "notmuch is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed" >&2; exit 1; }
for b in kestro bench/reindex_seed_bench; do
  [ -x "$build/$b" ] || { echo "build $b first (Release): $build/$b" >&2; exit 1; }
done
[ -d "$corpus" ] || { echo "corpus not found: $corpus" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-reindex.XXXXXX")
trap 'rm -rf "$work"' EXIT

n=$("$build/bench/reindex_seed_bench" "$work/config" "${N:-0}")

# The same files as the seeding takes (sorted paths) as a maildir for notmuch.
mkdir -p "$work/mail/cur" "$work/mail/new" "$work/mail/tmp"
python3 - "$corpus" "$work/mail/cur" "${N:-0}" <<'PY'
import os, shutil, sys
corpus, cur, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(corpus) for f in fs if f.endswith(".eml"))
if limit > 0:
    files = files[:limit]
for i, f in enumerate(files, 1):
    shutil.copyfile(f, os.path.join(cur, "%d.bench:2,S" % i))
PY
export NOTMUCH_CONFIG=$work/notmuch-config
cat > "$NOTMUCH_CONFIG" <<CONF
[database]
path=$work/mail
[new]
tags=inbox;
[user]
name=Bench
primary_email=bench@example.org
CONF

# One timed command: "wall_seconds cpu_seconds peak_rss_kb" on stdout.
timed() {
  /usr/bin/time -o "$work/time" -f "%e %U %S %M" "$@" >"$work/out" 2>"$work/err" || {
    echo "failed: $*" >&2
    cat "$work/err" >&2
    exit 1
  }
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/time"
}
median() { LC_ALL=C sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "messages: $n   cores: $(nproc)   (machine load: $(cut -d' ' -f1-3 /proc/loadavg))"
: >"$work/k"
: >"$work/nm"
for ((r = 1; r <= runs; r++)); do
  rm -rf "$work/mail/.notmuch"
  nm=$(timed notmuch new --quiet)
  k=$(XDG_CONFIG_HOME=$work/config timed "$build/kestro" reindex)
  grep -q "search index rebuilt: $n messages indexed" "$work/out" || {
    echo "kestro reindex did not index $n messages:" >&2
    cat "$work/out" "$work/err" >&2
    exit 1
  }
  echo "$nm" >>"$work/nm"
  echo "$k" >>"$work/k"
  printf 'run %d   kestro %ss (cpu %ss, %d MB)   notmuch %ss (cpu %ss, %d MB)\n' "$r" \
    $(echo "$k" | awk '{print $1, $2, int($3/1024)}') $(echo "$nm" | awk '{print $1, $2, int($3/1024)}')
  if [ -n "${BASELINE:-}" ]; then
    b=$(XDG_CONFIG_HOME=$work/config timed "$BASELINE" reindex)
    echo "$b" >>"$work/b"
    printf 'run %d   baseline %ss (cpu %ss, %d MB)\n' "$r" $(echo "$b" | awk '{print $1, $2, int($3/1024)}')
  fi
done
nm_count=$(notmuch count '*')
[ "$nm_count" = "$n" ] || echo "note: notmuch holds $nm_count messages of $n" >&2

k_wall=$(cut -d' ' -f1 "$work/k" | median)
nm_wall=$(cut -d' ' -f1 "$work/nm" | median)
k_rss=$(cut -d' ' -f3 "$work/k" | sort -n | tail -1)
echo
printf '%-26s %12s %12s\n' "median of $runs" "kestro" "notmuch new"
printf '%-26s %12s %12s\n' "seconds" "$k_wall" "$nm_wall"
printf '%-26s %12s %12s\n' "messages/s" "$(awk -v n="$n" -v s="$k_wall" 'BEGIN {printf "%d", n/s}')" \
  "$(awk -v n="$n" -v s="$nm_wall" 'BEGIN {printf "%d", n/s}')"
printf '%-26s %12s\n' "kestro peak RSS (MB)" "$((k_rss / 1024))"
if [ -n "${BASELINE:-}" ]; then
  b_wall=$(cut -d' ' -f1 "$work/b" | median)
  printf '%-26s %12s %12s\n' "baseline seconds, msgs/s" "$b_wall" "$(awk -v n="$n" -v s="$b_wall" 'BEGIN {printf "%d", n/s}')"
fi
printf '%-26s %12s\n' "notmuch / kestro" "$(awk -v a="$nm_wall" -v b="$k_wall" 'BEGIN {printf "%.1fx", a/b}')"
