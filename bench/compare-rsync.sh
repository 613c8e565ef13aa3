#!/bin/sh
# Compares the walk of a 200000-entry tree into a manifest with `rsync -an`
# over the same tree, on this machine, warm page cache for both.
#
#   bench/compare-rsync.sh [build-dir]      (default: build)
#
# RUNS (default 3) sets the rounds; medians are kept. The tree is the one
# bench_dirsync makes in CORVANE_BENCH_DIR (default ./file-bench).
#
# Needs rsync; when it is missing it is installed with apt-get.
#
# Target: the walk (without digests) no slower than rsync -an.
set -eu

BUILD=${1:-build}
RUNS=${RUNS:-3}
DIR=${CORVANE_BENCH_DIR:-$PWD/file-bench}
BENCH=$BUILD/bench/bench_dirsync
[ -x "$BENCH" ] || { echo "no $BENCH: build the bench_dirsync target first" >&2; exit 1; }

# rsync serves only this comparison (the build never uses it): installed
# here with apt-get when missing (as root, or through sudo). Its package
# ships a daemon service; services are kept from starting during the
# install, as only the client runs below.
if ! command -v rsync >/dev/null; then
  echo "installing rsync for the comparison" >&2
  if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    DENY_ADDED=1
  fi
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y rsync >/dev/null
  if [ "${DENY_ADDED:-0}" -eq 1 ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
  command -v rsync >/dev/null || { echo "rsync could not be installed: no comparison" >&2; exit 1; }
fi

mkdir -p "$DIR"
export CORVANE_BENCH_DIR=$DIR
"$BENCH" --benchmark_filter='BM_Walk/digests:0' --benchmark_repetitions="$RUNS" \
  --benchmark_report_aggregates_only=true >"$DIR/walk.txt"
walk_ms=$(awk '/BM_Walk\/digests:0.*_median/ {print $2}' "$DIR/walk.txt")

EMPTY=$(mktemp -d)
trap 'rm -rf "$EMPTY"' EXIT INT TERM
times=""
i=0
while [ $i -lt "$RUNS" ]; do
  start=$(date +%s%N)
  rsync -an "$DIR/sync-tree-200000/" "$EMPTY/" >/dev/null
  end=$(date +%s%N)
  times="$times $(( (end - start) / 1000000 ))"
  i=$((i + 1))
done
rsync_ms=$(printf '%s\n' $times | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "walk (200000 entries, no digests): ${walk_ms} ms"
echo "rsync -an (same tree):             ${rsync_ms} ms"
awk -v w="$walk_ms" -v r="$rsync_ms" 'BEGIN { printf "walk time / rsync time: %.2f (target <= 1.00)\n", w / r }'
