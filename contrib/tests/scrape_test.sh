#!/bin/bash
# Runs of different kinds of each program, each into its own textfile, as a site schedules them
# (matpulse of two types, xferclock in both directions, vidprobe on two codecs; gputuner's check,
# its one kind of run with metrics, beside them), all served by one real prometheus-node-exporter on 127.0.0.1. Every series of
# every file must come out of the scrape: none may be dropped as "collected before with the same
# name and label values", node_textfile_scrape_error must be 0, and a GPU must have one identity
# (its pci_bus_id and gpu labels always together, the one meaning the other) across the programs
# that see the same host. The series are read from the files, not listed here, so a program that
# gains a metric is covered without an edit. The exporter is stopped and everything removed at
# the end.
#
# usage: scrape_test.sh GPUTUNER FAKEHOST_DEMO MATPULSE XFERCLOCK VIDPROBE
# exit 0 passed, 1 failed, 77 skipped (reason printed)
set -u
gputuner=$(realpath "$1") demo=$(realpath "$2") matpulse=$(realpath "$3") xferclock=$(realpath "$4")
vidprobe=$(realpath "$5")

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root to bind the fake host over /sys"
for p in prometheus-node-exporter ffmpeg curl python3 setpci unshare; do
    command -v "$p" >/dev/null || skip "$p not installed (scripts/setup.sh --test-tools installs prometheus-node-exporter, curl; scripts/setup.sh ffmpeg, pciutils)"
done

work=$(mktemp -d /tmp/quelvan-scrape-XXXXXX)
textdir="$work/textfile"
exporter=
stop_all() {
    if [ -n "$exporter" ]; then
        kill "$exporter" 2>/dev/null
        wait "$exporter" 2>/dev/null
    fi
    rm -rf "$work"
}
trap stop_all EXIT
trap "exit 1" TERM INT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$textdir"
"$demo" "$work/host" >/dev/null || { echo "FAIL: cannot write the fake host"; exit 1; }
on_demo_host() {
    unshare -m --propagation private sh -c 'mount --bind "$0/host/bus/pci" /sys/bus/pci &&
        mount --bind "$0/host/devices" /sys/devices && exec "$@"' "$work" "$@"
}
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 10 \
    -c:v libx264 -f h264 "$work/clip.h264" &&
    ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 10 \
        -c:v libx265 -x265-params log-level=error -f hevc "$work/clip.hevc" ||
    { echo "FAIL: ffmpeg could not make the test streams"; exit 1; }

# file name (the host it ran on first: demo or emulated) | command line
runs=(
    "demo-gputuner-check.prom|on_demo_host $gputuner --check"
    "emulated-matpulse-fp32.prom|env QUELVAN_SIM_GPUS=2 $matpulse --d 0 --m 64 --n 64 --k 64 --l 1 --i -1"
    "emulated-matpulse-int8.prom|env QUELVAN_SIM_GPUS=2 $matpulse --d 2 --m 64 --n 64 --k 64 --l 1 --i -1"
    "emulated-xferclock-h2d.prom|env QUELVAN_SIM_GPUS=2 $xferclock --mode --h2d --start 4kb --end 16kb --factor 4 --repeats 5"
    "emulated-xferclock-d2h.prom|env QUELVAN_SIM_GPUS=2 $xferclock --mode --d2h --start 4kb --end 16kb --factor 4 --repeats 5"
    "emulated-vidprobe-h264.prom|env QUELVAN_SIM_GPUS=2 $vidprobe --instance-num 1 --input $work/clip.h264 --codec 0"
    "emulated-vidprobe-hevc.prom|env QUELVAN_SIM_GPUS=2 $vidprobe --instance-num 1 --input $work/clip.hevc --codec 12"
)
for entry in "${runs[@]}"; do
    file=${entry%%|*} cmd=${entry#*|}
    # shellcheck disable=SC2086 # the command line is words of the table
    (cd "$work" && $cmd --prom-file "$textdir/$file" >/dev/null 2>"$work/run.err")
    [ -s "$textdir/$file" ] || fail "$cmd --prom-file wrote no metrics: $(head -n 3 "$work/run.err")"
done

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$textdir" >"$work/exporter.log" 2>&1 &
exporter=$!
scrape=
for _ in $(seq 50); do
    curl -fsS "http://127.0.0.1:$port/metrics" >"$work/scrape" 2>/dev/null && [ -s "$work/scrape" ] && scrape=1 && break
    sleep 0.2
done
[ -n "$scrape" ] || { fail "node_exporter did not answer"; cat "$work/exporter.log"; exit 1; }

grep -qx 'node_textfile_scrape_error 0' "$work/scrape" ||
    fail "node_textfile_scrape_error is not 0: $(grep textfile_scrape_error "$work/scrape")"
if grep -q 'collected before with the same name and label values' "$work/exporter.log"; then
    fail "node_exporter dropped colliding series of: $(grep -o 'collected metric [^ ]*' "$work/exporter.log" |
        cut -d' ' -f3 | tr -d '\\"' | sort -u | tr '\n' ' ')"
fi

# Series compared by name and label set (node_exporter sorts the labels and may write a value in
# another notation), values compared as numbers.
python3 - "$work/scrape" "$textdir"/*.prom <<'EOF' || failures=$((failures + 1))
import math, re, sys
from collections import defaultdict

LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})?\s+(\S+)(?:\s+\S+)?$')
LABEL = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*,?')

def series(path):
    out = {}
    for number, line in enumerate(open(path), 1):
        line = line.strip()
        if not line or line.startswith('#'):
            continue
        m = LINE.match(line)
        if not m:
            sys.exit(f"FAIL: {path}:{number}: not a sample line: {line}")
        # An empty label is no label (node_exporter fills in labels a family's other samples carry).
        labels = tuple(sorted(kv for kv in LABEL.findall(m.group(2) or '') if kv[1] != ''))
        out[(m.group(1), labels)] = float(m.group(3))
    return out

def show(key):
    return key[0] + '{' + ','.join(f'{k}="{v}"' for k, v in key[1]) + '}'

scraped = series(sys.argv[1])
bad = 0
identity = defaultdict(lambda: defaultdict(set))  # host -> bus ID -> gpu indices (and back)
total = 0
for path in sys.argv[2:]:
    name = path.rsplit('/', 1)[1]
    host = name.split('-', 1)[0]
    for key, value in series(path).items():
        total += 1
        got = scraped.get(key)
        if got is None:
            print(f"FAIL: {name}: {show(key)} is not in the scrape")
            bad += 1
        elif not (got == value or (math.isnan(got) and math.isnan(value))):
            print(f"FAIL: {name}: {show(key)} scraped as {got}, the file says {value}")
            bad += 1
        labels = dict(key[1])
        if ('gpu' in labels) != ('pci_bus_id' in labels):
            print(f"FAIL: {name}: {show(key)} names a GPU without both pci_bus_id and gpu")
            bad += 1
        elif 'gpu' in labels:
            identity[host]['bus ' + labels['pci_bus_id']].add(labels['gpu'])
            identity[host]['gpu ' + labels['gpu']].add(labels['pci_bus_id'])
for host, seen in identity.items():
    for which, others in sorted(seen.items()):
        if len(others) > 1:
            print(f"FAIL: {host} host: {which} goes with {sorted(others)} across the programs")
            bad += 1
print(f"{total} series in {len(sys.argv) - 2} files, {bad} problems")
sys.exit(1 if bad else 0)
EOF

if [ "$failures" -ne 0 ]; then
    echo "--- node_exporter log"; tail -n 20 "$work/exporter.log" | cut -c1-300
    exit 1
fi
echo "PASS"
