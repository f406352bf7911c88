"""The documentation and the example run as written."""

from __future__ import annotations

import os
import re
import shlex
import subprocess
import sys

import pytest

from conftest import PYTHON_DIR, REPO, vesk_bin

DOC = os.path.join(REPO, "docs", "python.md")


def doc_examples():
    """(python block, the output that the text after it promises, or None)."""
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    out = []
    for m in re.finditer(r"```python\n(.*?)```\n(.*?)(?=\n```|\n#|\Z)", text, re.S):
        paragraphs = m.group(2).strip("\n").split("\n\n")
        promised = None
        if paragraphs and "prints" in paragraphs[0]:
            block = next(p for p in paragraphs[1:] if p.startswith("    "))
            promised = "".join(line[4:] + "\n" for line in block.split("\n"))
        out.append((m.group(1), promised))
    return out


EXAMPLES = doc_examples()


def run_python(python, code, addr, cwd, extra_env=None):
    env = dict(os.environ, **{"BLACKBOARD.ADDR": addr}, **(extra_env or {}))
    return subprocess.run([python, "-c", code], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=60)


def test_the_document_has_its_examples():
    assert len(EXAMPLES) >= 4
    assert any("Agent(" in code and "listen_for" in code for code, _ in EXAMPLES)


@pytest.mark.parametrize("code,promised", EXAMPLES, ids=lambda v: str(v)[:30])
def test_each_example_of_the_python_guide_runs_as_written(fresh_server, tmp_path, code,
                                                           promised):
    r = run_python(sys.executable, code, fresh_server.addr, str(tmp_path),
                   {"PYTHONPATH": PYTHON_DIR})
    assert r.returncode == 0, r.stderr
    if promised is not None:
        assert r.stdout == promised


def test_the_readme_install_command_works_offline_in_a_fresh_environment(fresh_server,
                                                                         tmp_path):
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    section = readme.split("## Python client", 1)[1].split("\n## ", 1)[0]
    command = re.search(r"^    (pip install .*)$", section, re.M).group(1)
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable,
                    "-m", "venv", str(venv)], check=True, timeout=120)
    args = shlex.split(command)
    args[0] = str(venv / "bin" / "pip")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    r = subprocess.run(args, cwd=REPO, env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    python = str(venv / "bin" / "python")
    two_agents = next(code for code, _ in EXAMPLES if "listen_for" in code and "thread" in code)
    r = run_python(python, two_agents, fresh_server.addr, str(tmp_path),
                   {"PYTHONPATH": ""})
    assert r.returncode == 0, r.stderr
    assert "asker got: a blackboard of posts" in r.stdout
    r = run_python(python, "import vesk; print(vesk.__file__)", fresh_server.addr,
                   str(tmp_path), {"PYTHONPATH": ""})
    assert r.stdout.startswith(str(venv))


def test_start_mas_runs_the_example_with_python3_and_the_package_of_this_checkout(
        fresh_server, tmp_path):
    # A search path with python3 and no python, like a stock Debian.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink("/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable,
               bin_dir / "python3")
    example = os.path.join(REPO, "examples", "vesk-example")
    env = dict(os.environ, PATH=str(bin_dir))
    env.pop("PYTHONPATH", None)
    r = subprocess.run([vesk_bin(), "start", "mas", "controller.py", "config.yaml", "--",
                        "--addr", fresh_server.addr], cwd=example, env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("example-responder: heard 'what do agents share?'\n"
                        "example-asker: got 'a blackboard of posts'\n")
    assert "mas mode (python controller) completed" in r.stderr
