#!/bin/sh
# Compares the agent's file push and pull with scp on the same file, on this
# machine, over 127.0.0.1 only, and prints each as a ratio to scp.
#
#   bench/compare-scp.sh [build-dir]        (default: build)
#
# SIZE_MB (1024, the default, or 256: the sizes bench_file knows) sets the
# file size, RUNS (default 3) the rounds;
# each round runs every contender once, alternating, and medians are kept.
# Files go to CORVANE_BENCH_DIR (default ./file-bench; keep it off tmpfs).
# Needs scp and sshd; when sshd is missing it installs openssh-server and
# openssh-client with apt-get (as root, or through sudo). The sshd it starts
# is private: its own host key, its own authorised key, 127.0.0.1 only, an
# unprivileged port, and it is stopped at the end.
#
# Targets: pull at least 1.0x scp with AES-GCM, push at least 1.2x it (the
# push includes the agent's flush to disk, which scp does not do).
set -eu

BUILD=${1:-build}
SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-3}
DIR=${CORVANE_BENCH_DIR:-$PWD/file-bench}
PORT=${SSH_PORT:-22022}
BENCH=$BUILD/bench/bench_file
[ -x "$BENCH" ] || { echo "no $BENCH: build the bench_file target first" >&2; exit 1; }

if ! command -v scp >/dev/null || [ ! -x /usr/sbin/sshd ]; then
  echo "installing openssh (client and server) for the comparison" >&2
  if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi
  # The package would start a system-wide sshd on every interface: keep
  # services from starting during the install (only ours runs, below).
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    DENY_ADDED=1
  fi
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y openssh-client openssh-server >/dev/null
  if [ "${DENY_ADDED:-0}" -eq 1 ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
fi

mkdir -p "$DIR"
WORK=$(mktemp -d)
trap 'kill "$(cat "$WORK/sshd.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$WORK"' EXIT INT TERM

# The source file: random bytes, made once.
SRC=$DIR/scp-source-$SIZE_MB
if [ ! -f "$SRC" ] || [ "$(stat -c %s "$SRC")" -ne $((SIZE_MB * 1048576)) ]; then
  head -c $((SIZE_MB * 1048576)) /dev/urandom >"$SRC"
fi

# A private sshd for the current user on 127.0.0.1.
ssh-keygen -q -t ed25519 -N '' -f "$WORK/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/user_key"
cp "$WORK/user_key.pub" "$WORK/authorized_keys"
chmod 600 "$WORK/authorized_keys"
cat >"$WORK/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $PORT
HostKey $WORK/host_key
AuthorizedKeysFile $WORK/authorized_keys
PidFile $WORK/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
mkdir -p /run/sshd 2>/dev/null || true
/usr/sbin/sshd -f "$WORK/sshd_config" -E "$WORK/sshd.log"
i=0
while [ ! -s "$WORK/sshd.pid" ] && [ $i -lt 50 ]; do i=$((i + 1)); sleep 0.1; done

SSH_OPTS="-i $WORK/user_key -P $PORT -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes"
USER_AT=$(id -un)@127.0.0.1

# Seconds of one command.
timed() {
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
rate() { echo "$SIZE_MB * 1.048576 / $1" | bc -l; }  # MB/s
median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }

: >"$WORK/scp_push"; : >"$WORK/scp_push_gcm"; : >"$WORK/scp_pull"; : >"$WORK/scp_pull_gcm"
: >"$WORK/agent_push"; : >"$WORK/agent_pull"
size_bytes=$((SIZE_MB * 1048576))
for r in $(seq "$RUNS"); do
  echo "round $r of $RUNS" >&2
  # shellcheck disable=SC2086
  rate "$(timed scp -q $SSH_OPTS "$SRC" "$USER_AT:$WORK/pushed")" >>"$WORK/scp_push"
  # shellcheck disable=SC2086
  rate "$(timed scp -q $SSH_OPTS -c aes128-gcm@openssh.com "$SRC" "$USER_AT:$WORK/pushed")" >>"$WORK/scp_push_gcm"
  # shellcheck disable=SC2086
  rate "$(timed scp -q $SSH_OPTS "$USER_AT:$SRC" "$WORK/pulled")" >>"$WORK/scp_pull"
  # shellcheck disable=SC2086
  rate "$(timed scp -q $SSH_OPTS -c aes128-gcm@openssh.com "$USER_AT:$SRC" "$WORK/pulled")" >>"$WORK/scp_pull_gcm"
  rm -f "$WORK/pushed" "$WORK/pulled"
  CORVANE_BENCH_DIR=$DIR "$BENCH" --benchmark_filter="BM_(Push|Pull)/$size_bytes/" \
      --benchmark_format=csv 2>/dev/null |
    awk -F, -v push="$WORK/agent_push" -v pull="$WORK/agent_pull" '
      NR == 1 { for (i = 1; i <= NF; i++) if ($i == "\"MB_per_s\"" || $i == "MB_per_s") col = i; next }
      /BM_Push/ { print $col >> push }
      /BM_Pull/ { print $col >> pull }'
done

sp=$(median <"$WORK/scp_push"); spg=$(median <"$WORK/scp_push_gcm")
sl=$(median <"$WORK/scp_pull"); slg=$(median <"$WORK/scp_pull_gcm")
ap=$(median <"$WORK/agent_push"); al=$(median <"$WORK/agent_pull")
printf '%-28s %8s MB/s\n' "scp push (default cipher)" "$(printf %.0f "$sp")"
printf '%-28s %8s MB/s\n' "scp push (AES-GCM)" "$(printf %.0f "$spg")"
printf '%-28s %8s MB/s\n' "scp pull (default cipher)" "$(printf %.0f "$sl")"
printf '%-28s %8s MB/s\n' "scp pull (AES-GCM)" "$(printf %.0f "$slg")"
printf '%-28s %8s MB/s  %.2fx scp AES-GCM (target 1.2x)\n' "agent push" "$(printf %.0f "$ap")" "$(echo "$ap / $spg" | bc -l)"
printf '%-28s %8s MB/s  %.2fx scp AES-GCM (target 1.0x)\n' "agent pull" "$(printf %.0f "$al")" "$(echo "$al / $slg" | bc -l)"
