#!/bin/bash
# A two-node Slurm cluster (the real munged, slurmctld and two slurmd) with our HealthCheckProgram
# set cluster-wide, as sites set it: the GPU node qnode over the demo fake host, marked as a GPU
# node by its expected state, and the CPU-only node qcpu over a host without Quelvan GPUs with the
# packaged expected state (comments only). Everything runs in private mount, network and
# host-name namespaces: the fake hosts are bound over /sys (qcpu's slurmd in a mount namespace of
# its own), the cluster's configuration over /etc/slurm, the expected states over /etc/quelvan,
# and only the namespace's own loopback exists, so nothing reaches or is seen from outside. All
# daemons are stopped and the temporary directory removed at the end.
#
# usage: slurm_test.sh GPUTUNER FAKEHOST_DEMO
# exit 0 passed, 1 failed, 77 skipped (reason printed)
set -u

gputuner=$(realpath "$1") demo=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
healthcheck="$here/../slurm/quelvan-healthcheck"
shipped_expect="$here/../etc/expect.conf"

skip() { echo "SKIP: $*"; exit 77; }
if [ -z "${QUELVAN_SLURM_NS:-}" ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root to start slurmd and bind the fake host over /sys"
    for p in munged slurmctld slurmd scontrol srun sinfo setpci lspci unshare ip jq; do
        command -v "$p" >/dev/null || skip "$p not installed (scripts/setup.sh --test-tools installs munge, slurmctld, slurmd, slurm-client, pciutils, jq)"
    done
    unshare --mount --net --uts --propagation private true 2>/dev/null || skip "unshare of mount and network namespaces not permitted here"
    exec unshare --mount --net --uts --propagation private env QUELVAN_SLURM_NS=1 "$0" "$@"
fi

work=$(mktemp -d /tmp/quelvan-slurm-XXXXXX)
# The mount point for the expected states is made on the real file system; removed again at the end.
made_etc_quelvan=
[ -d /etc/quelvan ] || made_etc_quelvan=1
failures=0

stop_all() {
    for pidfile in "$work/slurmd-qcpu.pid" "$work/slurmd-qnode.pid" "$work/slurmctld.pid" "$work/munged.pid"; do
        [ -s "$pidfile" ] || continue
        pid=$(cat "$pidfile")
        kill "$pid" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null
    done
    umount /sys/devices /sys/bus/pci /etc/slurm /etc/quelvan /etc/hosts /usr/local/sbin 2>/dev/null
    [ -z "$made_etc_quelvan" ] || rmdir /etc/quelvan
    rm -rf "$work"
}
trap stop_all EXIT
trap "exit 1" TERM INT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A node's state and reason, e.g. "IDLE+DRAIN|quelvan: ... [root@...]".
node_state() { # node
    local info
    info=$(scontrol show node -o "$1" 2>/dev/null)
    echo "$(sed -n 's/.* State=\([^ ]*\).*/\1/p' <<<"$info")|$(sed -n 's/.* Reason=\(.*\)$/\1/p' <<<"$info")"
}

# Waits up to 40 s for a node's state to match an extended regular expression.
wait_state() { # node regex
    local s
    for _ in $(seq 80); do
        s=$(node_state "$1")
        if grep -Eq "$2" <<<"$s"; then echo "$1 state: $s"; return 0; fi
        sleep 0.5
    done
    fail "$1 state '$s' never matched '$2'"
    return 1
}

# Waits until a node's slurmd has run the health check `n` more times.
checks_of() { grep -cx "$1" "$work/checks"; }
wait_checks() { # node n
    local target=$(($(checks_of "$1") + $2))
    for _ in $(seq 80); do
        [ "$(checks_of "$1")" -ge "$target" ] && return 0
        sleep 0.5
    done
    fail "the health check did not run $2 more times on $1"
}

# Link status of the GPU at 0000:3e:00.0: 16GT/s (healthy) or 2.5GT/s (downgraded).
set_link() {
    local config
    config=$(find "$work/host/devices" -path '*/0000:3e:00.0/config')
    printf "\\x$1" | dd of="$config" bs=1 seek=$((0x50 + 0x12)) conv=notrunc status=none
}

ip link set lo up
# Slurm resolves with AI_ADDRCONFIG, which glibc answers only when a non-loopback IPv4 address
# exists: one on an unconnected, down veth pair of this namespace satisfies it and carries nothing.
ip link add qv0 type veth peer name qv1 && ip addr add 10.254.0.1/32 dev qv0 || exit 1
hostname qnode
printf '127.0.0.1 localhost qnode qcpu\n' >"$work/hosts" && mount --bind "$work/hosts" /etc/hosts || exit 1

# The fake host over /sys, gputuner where the health check and job steps look for it.
"$demo" "$work/host" >/dev/null || { echo "FAIL: cannot write the fake host"; exit 1; }
mount --bind "$work/host/bus/pci" /sys/bus/pci && mount --bind "$work/host/devices" /sys/devices || exit 1
mount -t tmpfs tmpfs /usr/local/sbin && cp "$gputuner" /usr/local/sbin/gputuner || exit 1
gputuner --disable-acs >/dev/null || exit 1
mkdir -p /etc/slurm && mount -t tmpfs tmpfs /etc/slurm || exit 1
# The GPU node says how many GPUs it has; the CPU-only node has the packaged file, and sees a
# PCI bus without Quelvan GPUs.
mkdir -p /etc/quelvan && mount -t tmpfs tmpfs /etc/quelvan && echo "gpus = 8" >/etc/quelvan/expect.conf || exit 1
mkdir -p "$work/cpu/etc" "$work/cpu/host/bus/pci/devices" "$work/cpu/host/devices"
cp "$shipped_expect" "$work/cpu/etc/expect.conf" || exit 1

# slurmd runs the wrapper, which counts each node's runs and hands over to the real health check.
touch "$work/checks"
printf '#!/bin/sh\necho "$SLURMD_NODENAME" >>%s/checks\nexec %s\n' "$work" "$healthcheck" >"$work/healthcheck"
chmod +x "$work/healthcheck"

mkdir -p "$work/munge" "$work/ctld"
chmod 700 "$work/munge"
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge/munge.key"
cat >/etc/slurm/slurm.conf <<CONF
ClusterName=quelvantest
SlurmctldHost=qnode(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/munge.socket
CredType=cred/munge
StateSaveLocation=$work/ctld
SlurmdSpoolDir=$work/slurmd-%n
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd-%n.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd-%n.log
ProctrackType=proctrack/pgid
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/linear
MpiDefault=none
ReturnToService=2
HealthCheckProgram=$work/healthcheck
HealthCheckInterval=2
HealthCheckNodeState=ANY
NodeName=qnode NodeAddr=127.0.0.1 Port=6818 CPUs=1 State=UNKNOWN
NodeName=qcpu NodeAddr=127.0.0.1 Port=6819 CPUs=1 State=UNKNOWN
PartitionName=gpu Nodes=qnode Default=YES MaxTime=INFINITE State=UP
PartitionName=cpu Nodes=qcpu MaxTime=INFINITE State=UP
CONF

munged --force --key-file="$work/munge/munge.key" --socket="$work/munge/munge.socket" \
    --pid-file="$work/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munge/seed" ||
    { echo "FAIL: munged did not start"; exit 1; }
slurmctld -i || { echo "FAIL: slurmctld did not start"; cat "$work/slurmctld.log"; exit 1; }
slurmd -N qnode || { echo "FAIL: slurmd qnode did not start"; cat "$work/slurmd-qnode.log"; exit 1; }
unshare --mount --propagation private sh -c 'mount --bind "$0/host/bus/pci" /sys/bus/pci &&
    mount --bind "$0/host/devices" /sys/devices && mount --bind "$0/etc" /etc/quelvan && exec slurmd -N qcpu' "$work/cpu" ||
    { echo "FAIL: slurmd qcpu did not start"; cat "$work/slurmd-qcpu.log"; exit 1; }

# 1. The demo host with ACS off, so its downgraded link is all that is wrong: drained with our
# reason. The CPU-only node beside it stays up, run after run.
wait_state qnode '^[A-Z+]*DRAIN[A-Z+]*\|quelvan: .*0000:3e:00.0 link'
wait_checks qcpu 3
wait_state qcpu '^IDLE\|$'

# A node without gputuner is left alone, whatever the check would say: the health check as
# slurmd starts it on qcpu, with gputuner hidden.
if [ "$(PATH=$(sed -n 's/^PATH=//p' "$healthcheck"); type -ap gputuner)" = /usr/local/sbin/gputuner ]; then
    out=$(SLURMD_NODENAME=qcpu unshare --mount --propagation private sh -c \
        'mount -t tmpfs tmpfs /usr/local/sbin && exec env -i SLURMD_NODENAME=qcpu "$0"' "$healthcheck" 2>&1)
    status=$?
    echo "health check without gputuner: exit $status: $out"
    [ "$status" -eq 0 ] && grep -q 'gputuner not installed' <<<"$out" || fail "without gputuner: exit $status: $out"
    wait_state qcpu '^IDLE\|$'
else
    echo "not tried: a node without gputuner (gputuner is installed on this machine)"
fi

# 2. Link repaired: resumed.
set_link 04
wait_state qnode '^IDLE\|'

# 3. A job step runs gputuner --json on the node; its output parses.
# The README's line for every node of the partition.
json=$(timeout 60 srun -p gpu -N "$(sinfo -h -p gpu -N -t idle,mixed -o %N | sort -u | wc -l)" --ntasks-per-node=1 \
    gputuner --json -l 2>"$work/srun.err")
if jq -e '.schema_version and .program == "gputuner"' <<<"$json" >/dev/null; then
    echo "srun gputuner --json: $(jq -c '{program, status, gpus: (.gpus | length)}' <<<"$json")"
else
    fail "srun gputuner --json gave no JSON document: $json $(cat "$work/srun.err")"
fi

# 4. An administrator's drain survives a failing and a passing check.
scontrol update nodename=qnode state=drain reason="maintenance"
set_link 01
wait_checks qnode 2
wait_state qnode '^[A-Z+]*DRAIN[A-Z+]*\|maintenance'
set_link 04
wait_checks qnode 2
wait_state qnode '^[A-Z+]*DRAIN[A-Z+]*\|maintenance'
scontrol update nodename=qnode state=resume
wait_state qnode '^IDLE\|'

# The health check on its own, as slurmd starts it (bare environment), well inside 60 s.
start=$(date +%s)
env -i "$healthcheck"
elapsed=$(($(date +%s) - start))
echo "health check took ${elapsed}s"
[ "$elapsed" -lt 30 ] || fail "the health check took ${elapsed}s"

if [ "$failures" -ne 0 ]; then
    for node in qnode qcpu; do echo "--- slurmd-$node.log"; tail -n 30 "$work/slurmd-$node.log"; done
    echo "--- slurmctld.log"; tail -n 30 "$work/slurmctld.log"
    exit 1
fi
echo "PASS"
