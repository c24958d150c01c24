#!/usr/bin/env bash
# Installs the Debian packages this tree needs. Safe to run again: packages already present are
# not fetched twice.
#
#   scripts/setup.sh               what building everything and running the demos needs
#                                  (scripts/quickstart.sh)
#   scripts/setup.sh --test-tools  also the tools the tests start: the fuzzing compiler, the
#                                  package checkers, the module build tools and the fleet peers
#                                  (scripts/test.sh)
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libcli11-dev libgtest-dev libgmock-dev nlohmann-json3-dev
  libopenblas-dev
  libavcodec-dev libavformat-dev libswscale-dev libavutil-dev ffmpeg zlib1g-dev
  pciutils util-linux procps kmod
)
test_tools=(
  clang libclang-rt-14-dev            # scripts/fuzz.sh
  lintian devscripts                  # scripts/package_test.sh
  python3-jsonschema jq               # schema validation, JSON checks
  time libbenchmark-dev               # bench/
  dkms linux-headers-amd64 openssl libelf-dev bc  # the driver installer's module build tests
  prometheus prometheus-node-exporter slurmd slurmctld slurm-client munge  # contrib/tests
  systemd iproute2 curl
)

case "${1:-}" in
  "") ;;
  --test-tools) packages+=("${test_tools[@]}") ;;
  *) echo "usage: $0 [--test-tools]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi
echo "setup: all packages present"
