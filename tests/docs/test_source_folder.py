"""The README's key command where a user who just ran `pip install .` stands: in the
source folder, whose tandril/ comes before the installed package on Python's path."""
import importlib.machinery
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tandril

PACKAGE = Path(tandril.__file__).resolve().parent
README = Path(__file__).resolve().parents[2] / "README.md"


def key_commands():
    commands = re.findall(r"python3 -c '(import tandril\.connect[^']*)'", README.read_text())
    assert commands, "the README shows no key command"
    return set(commands)


def source_folder(root, built):
    """A source folder as a checkout has it: the package's files beside CMakeLists.txt,
    with the compiled modules of a development build or without."""
    compiled = ["*" + suffix for suffix in importlib.machinery.EXTENSION_SUFFIXES]
    ignored = ["__pycache__"] + ([] if built else compiled)
    shutil.copytree(PACKAGE, root / "tandril", ignore=shutil.ignore_patterns(*ignored))
    (root / "CMakeLists.txt").write_text("")
    return root


@pytest.mark.parametrize("command", sorted(key_commands()))
@pytest.mark.parametrize("built", [False, True], ids=["unbuilt", "built"])
def test_key_command_in_a_source_folder(command, built, tmp_path):
    folder = source_folder(tmp_path, built)
    run = subprocess.run([sys.executable, "-c", command], cwd=folder, capture_output=True,
                         text=True, timeout=60)
    if built:
        assert run.returncode == 0, run.stderr
        assert re.fullmatch(r"[\w-]{40,}\n", run.stdout), run.stdout
    else:
        assert run.returncode == 1 and run.stdout == ""
        last = run.stderr.splitlines()[-1]
        assert last.startswith(f"ImportError: tandril was imported from its source folder {folder}, "
                               f"which holds no compiled modules for this Python"), run.stderr
        assert "Run Python from another folder" in last and "tools/dev-build" in last
