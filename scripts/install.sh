#!/usr/bin/env bash
# Installs the built executable, and the Python client when python/ holds it, under a prefix.
#   scripts/install.sh BUILD_DIR PREFIX
# The executable goes to PREFIX/bin. The Python package goes where that prefix's Python
# looks for it: for ~/.local the user's site-packages, which Python searches by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
prefix=$2
python=${PYTHON:-python3}

install -d "$prefix/bin"
install -m 0755 "$build/vesk" "$prefix/bin/vesk"
echo "installed $prefix/bin/vesk"

if [ -f python/pyproject.toml ] && command -v "$python" >/dev/null 2>&1; then
  if [ "$prefix" = "$HOME/.local" ]; then scheme=posix_user; else scheme=posix_prefix; fi
  site=$("$python" -c 'import sys, sysconfig
print(sysconfig.get_path("purelib", sys.argv[1], {"base": sys.argv[2], "userbase": sys.argv[2]}))' \
    "$scheme" "$prefix")
  # Installed by pip, offline and with the package's own build backend (standard library
  # only), so that `pip show vesk` lists it and `pip uninstall vesk` removes it. --target puts
  # it in that folder whatever the interpreter's default scheme is; --upgrade replaces an
  # older copy whole.
  "$python" -m pip install --quiet --no-index --no-deps --no-build-isolation --upgrade \
    --disable-pip-version-check --root-user-action=ignore --target "$site" ./python
  echo "installed the Python package vesk in $site"
  if [ "$scheme" = posix_prefix ]; then
    echo "note: add $site to PYTHONPATH for Python to find it"
  fi
fi

case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "note: $prefix/bin is not on your PATH; add it: export PATH=\"$prefix/bin:\$PATH\"" ;;
esac
