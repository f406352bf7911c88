"""The package as users install it: `make install` through pip, a wheel in
a fresh virtual environment, and its types checked by mypy --strict."""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import sys
import sysconfig

from conftest import PYTHON_DIR, REPO, vesk_bin

ROUND_TRIP = """
import asyncio, vesk, vesk.aio
board = vesk.Blackboard()
index = board.write(vesk.Post(source="wheel", data=b"blocking"))
async def main():
    async with vesk.aio.Blackboard() as b:
        await b.write(vesk.Post(source="wheel", data=b"async"))
        return [await b.get_data(p) for p in (await b.posts(0)).posts]
print(vesk.__file__, asyncio.run(main()))
"""


def _env(**extra: str) -> dict:
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", **extra)
    for name in ("PYTHONPATH", "PYTHONUSERBASE", "PIP_TARGET", "PIP_PREFIX"):
        env.pop(name, None)
    return env


def _run(args, env, cwd):
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def test_make_install_installs_through_pip_so_pip_lists_and_removes_it(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = _env(HOME=str(home), PYTHON=sys.executable)
    r = _run([os.path.join(REPO, "scripts", "install.sh"), os.path.dirname(vesk_bin()),
              str(home / ".local")], env, REPO)
    assert r.returncode == 0, r.stdout + r.stderr
    assert os.access(home / ".local" / "bin" / "vesk", os.X_OK)
    show = _run([sys.executable, "-m", "pip", "show", "-f", "vesk"], env, str(tmp_path))
    assert show.returncode == 0, show.stderr
    assert "Name: vesk" in show.stdout and f"Location: {home}" in show.stdout
    assert "vesk/aio.py" in show.stdout
    where = _run([sys.executable, "-c", "import vesk; print(vesk.__file__)"], env, str(tmp_path))
    assert where.stdout.startswith(str(home))
    # Debian's own interpreter refuses to remove packages without this word
    # (PEP 668), also from the user's folder; other interpreters need nothing.
    managed = os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
    uninstall_env = dict(env, PIP_BREAK_SYSTEM_PACKAGES="1") if managed else env
    r = _run([sys.executable, "-m", "pip", "uninstall", "-y", "vesk"], uninstall_env,
             str(tmp_path))
    assert r.returncode == 0, r.stdout + r.stderr
    gone = _run([sys.executable, "-c", "import vesk"], env, str(tmp_path))
    assert gone.returncode != 0 and "No module named 'vesk'" in gone.stderr


def test_a_wheel_builds_offline_and_installs_in_a_fresh_venv(tmp_path, fresh_server):
    wheels = tmp_path / "wheels"
    r = _run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
              "-w", str(wheels), "./python"], _env(), REPO)
    assert r.returncode == 0, r.stdout + r.stderr
    (wheel,) = glob.glob(str(wheels / "vesk-*-py3-none-any.whl"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=120)
    r = _run([str(venv / "bin" / "pip"), "install", wheel], _env(), str(tmp_path))
    assert r.returncode == 0, r.stdout + r.stderr
    r = _run([str(venv / "bin" / "python"), "-c", ROUND_TRIP],
             _env(VESK_BLACKBOARD_ADDR=fresh_server.addr), str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(str(venv)) and "[b'blocking', b'async']" in r.stdout


def test_the_package_passes_mypy_strict(tmp_path):
    mypy = shutil.which("mypy")
    assert mypy, "mypy is missing: scripts/deps.sh test installs it"
    r = _run([mypy, "--strict", "--cache-dir", str(tmp_path / "cache"), "vesk"], _env(),
             PYTHON_DIR)
    assert r.returncode == 0, r.stdout + r.stderr
