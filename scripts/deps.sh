#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on a fresh Debian 12 machine.
# Skips whatever is already there, so a second run takes seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_pkgs=(
  build-essential cmake ninja-build clang lld libclang-rt-14-dev pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libyaml-cpp-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  wrk nginx-light python3 python3-pytest python3-venv chromium hyperfine curl
  # The JetStream backend: CMake builds it only where libnats-dev is found; its
  # tests start nats-server.
  libnats-dev nats-server
)
# Node.js: the machine's own when it has one (it brings npm); else Debian's.
if ! command -v npm >/dev/null 2>&1; then apt_pkgs+=(nodejs npm); fi

missing=()
for p in "${apt_pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages: exact versions from the lock file; reinstall only when the lock file changed.
if [ -f package-lock.json ]; then
  stamp=node_modules/.deps-stamp
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    echo "deps: npm ci"
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
fi
