"""Shared fixtures: a real `vesk start server` on a free loopback port.

The executable comes from the environment variable VESK_BIN (CTest sets it),
else from build/vesk of this checkout.
"""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from typing import Dict, Iterator, Optional

import pytest

# The shared checks report their failures as the tests' own asserts do.
pytest.register_assert_rewrite("checks")

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.dirname(HERE)
REPO = os.path.dirname(PYTHON_DIR)
sys.path.insert(0, PYTHON_DIR)

import vesk  # noqa: E402
from proxies import OldServer  # noqa: E402

NO_PUSH = ("the server does not offer the push routes /posts and /events yet; "
           "these tests run once it does")


def vesk_bin() -> str:
    path = os.environ.get("VESK_BIN") or os.path.join(REPO, "build", "vesk")
    if not os.access(path, os.X_OK):
        pytest.exit(f"no vesk executable at {path}: build it or set VESK_BIN", returncode=2)
    return path


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A `vesk start server` child on 127.0.0.1, stopped by stop()."""

    def __init__(self, ring_size: Optional[int] = None, addr: Optional[str] = None,
                 settings: Optional[Dict[str, str]] = None, folder: Optional[str] = None) -> None:
        """`settings`: dotted names and values (server.data-dir ...);
        `folder`: the project folder to start in (kept by stop())."""
        self.dir = folder or tempfile.mkdtemp(prefix="vesk-py-")
        self._own_dir = folder is None
        self.proc: Optional[subprocess.Popen] = None
        settings = dict(settings or {})
        if ring_size is not None:
            settings["SERVER.SIZE"] = str(ring_size)
        try:
            self._start(settings, addr)
        except BaseException:
            self.stop()
            raise

    def _start(self, settings: Dict[str, str], addr: Optional[str]) -> None:
        for _ in range(5):  # another program may take the port between look and use
            self.addr = addr or f"127.0.0.1:{free_port()}"
            args = [vesk_bin(), "start", "server"]
            env: Dict[str, str] = dict(os.environ)
            if not settings:
                args += ["--addr", self.addr]
            else:
                # Settings other than the address come from a project's file
                # and environment, and --addr would set them aside.
                if not os.path.exists(os.path.join(self.dir, ".vesk")):
                    subprocess.run([vesk_bin(), "init"], cwd=self.dir, check=True,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                env["BLACKBOARD.ADDR"] = self.addr
                env.update({k.upper(): v for k, v in settings.items()})
            self.proc = subprocess.Popen(args, cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._ready():
                return
            self.proc.kill()
            self.proc.wait()
        raise RuntimeError("the vesk server did not start")

    def _ready(self) -> bool:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", int(self.addr.split(":")[1])), 0.2):
                    return True
            except OSError:
                time.sleep(0.02)
        return False

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="session")
def server() -> Iterator[Server]:
    """One server for the tests that do not mind each other's posts."""
    s = Server()
    yield s
    s.stop()


@pytest.fixture
def fresh_server() -> Iterator[Server]:
    """A server of the test's own, empty at the start."""
    s = Server()
    yield s
    s.stop()


@pytest.fixture
def old_server(server: Server) -> Iterator[OldServer]:
    """The session's server as a build without the push routes answers."""
    proxy = OldServer(server.addr)
    yield proxy
    proxy.close()


@pytest.fixture
def fresh_old_server(fresh_server: Server) -> Iterator[OldServer]:
    """The test's own server as a build without the push routes answers."""
    proxy = OldServer(fresh_server.addr)
    yield proxy
    proxy.close()


@pytest.fixture
def make_server() -> Iterator:
    """Starts servers with a given ring size; stops them after the test."""
    started = []

    def make(ring_size: Optional[int] = None, addr: Optional[str] = None,
             settings: Optional[Dict[str, str]] = None, folder: Optional[str] = None) -> Server:
        s = Server(ring_size, addr, settings, folder)
        started.append(s)
        return s

    yield make
    for s in started:
        s.stop()


@pytest.fixture
def bb(server: Server) -> Iterator[vesk.Blackboard]:
    b = vesk.Blackboard(server.addr, timeout=10)
    yield b
    b.close()


@pytest.fixture(scope="session")
def offers_push(server: Server) -> bool:
    """Whether this build's server has the push routes (asked once)."""
    return vesk.Blackboard(server.addr).offers_push()


@pytest.fixture
def needs_push(offers_push: bool) -> None:
    if not offers_push:
        pytest.skip(NO_PUSH)
