#!/usr/bin/env bash
# Installs what vesk needs on a fresh Debian 12 machine; skips whatever is already there,
# so a second run takes seconds.
#   scripts/deps.sh run    what building the executable and running it need (`make run`)
#   scripts/deps.sh test   that, plus the test and benchmark tool-chain (`make test`)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-test}
case "$mode" in
  run | test) ;;
  *) echo "usage: scripts/deps.sh run|test" >&2; exit 2 ;;
esac

# Building and running: compiler, build tools and the libraries the executable links.
apt_pkgs=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libyaml-cpp-dev libfmt-dev libsqlite3-dev libssl-dev
)
# The build links these when their storage modules are present in the source tree.
if grep -rqs 'sqlite3' CMakeLists.txt src/*/CMakeLists.txt 2>/dev/null; then apt_pkgs+=(libsqlite3-dev); fi
if grep -rqs 'nats' CMakeLists.txt src/*/CMakeLists.txt 2>/dev/null; then apt_pkgs+=(libnats-dev); fi
# Tests, fuzzing, sanitizers, the browser test, the metrics check and the benchmarks.
if [ "$mode" = test ]; then
  apt_pkgs+=(
    clang clang-format lld libclang-rt-14-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    chromium nginx-light wrk hyperfine curl redis-server prometheus zsh
    nats-server libnats-dev sqlite3
    python3 python3-pytest python3-venv python3-pip mypy unicode-data openssl
  )
fi
# Node.js (npm) puts the browser assets in node_modules for the build: the machine's own when
# it has one, else Debian's.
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

# npm packages at the exact versions of the lock file; reinstall only when the lock file or
# the mode changed. `run` takes only the assets embedded into the executable, `test` also the
# browser test's driver.
if [ -f package-lock.json ]; then
  stamp=node_modules/.deps-stamp
  want="$mode $(sha256sum package-lock.json | cut -d' ' -f1)"
  have=$(cat "$stamp" 2>/dev/null || true)
  # A test install holds everything a run install does.
  if [ "$have" != "$want" ] && [ "$have" != "test ${want#* }" ]; then
    echo "deps: npm ci ($mode)"
    omit=()
    [ "$mode" = run ] && omit=(--omit=dev)
    npm ci "${omit[@]}" --no-audit --no-fund --loglevel=error
    echo "$want" >"$stamp"
  fi
fi
