"""The .pyi stubs beside the compiled modules, kept in step with the modules: mypy's stubtest
against the installed package, `mypy --strict` on a script that uses the API as the README
does, and what stubtest does not look at (docstrings, final classes in both directions)."""
import ast
import importlib
import subprocess
import sys
from pathlib import Path

import pytest

from support import PACKAGE_ROOT, child_env

pytest.importorskip("mypy", reason="mypy is in the test extra: pip install '.[test]'")

HERE = Path(__file__).resolve().parent
ALLOWLIST = HERE / "stubtest-allowlist.txt"
PACKAGE = PACKAGE_ROOT / "tandril"
STUBS = sorted(PACKAGE.rglob("*.pyi"))
# Py_TPFLAGS_BASETYPE: without it a class cannot be subclassed.
BASETYPE = 1 << 10


def module_of(stub):
    return ".".join(stub.relative_to(PACKAGE_ROOT).with_suffix("").parts)


def run_mypy(args, cwd):
    # From a folder of its own: run from the source tree, mypy would see the package twice,
    # once through the path and once through the folder.
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=child_env(),
                          capture_output=True, text=True, timeout=300)


def test_every_module_has_its_stub():
    assert [module_of(s) for s in STUBS] == [
        "tandril.connect", "tandril.fed", "tandril.host", "tandril.tensors", "tandril.util.artifacts",
        "tandril.util.calculations",
        "tandril.util.general", "tandril.util.gradround", "tandril.util.meanround",
    ]


def test_stubtest_finds_the_stubs_and_modules_in_step(tmp_path):
    run = run_mypy(["mypy.stubtest", "tandril", "--allowlist", str(ALLOWLIST)], tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_readme_usage_type_checks_strictly(tmp_path):
    run = run_mypy(["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                    str(HERE / "readme_usage.py")], tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def declarations(stub):
    """(qualified name, node) of every class, function, method and annotated attribute that
    a stub declares."""
    def walk(body, prefix):
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                yield prefix + node.name, node
                if isinstance(node, ast.ClassDef):
                    yield from walk(node.body, prefix + node.name + ".")
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                yield prefix + node.target.id, node

    return list(walk(ast.parse(stub.read_text()).body, module_of(stub) + "."))


def is_private(qualified_name):
    # Special methods (__enter__, __len__, ...) are public protocol; constructors among them.
    name = qualified_name.rsplit(".", 1)[1]
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


@pytest.mark.parametrize("stub", STUBS, ids=module_of)
def test_public_names_have_docstrings_and_private_ones_stay_out(stub):
    assert ast.get_docstring(ast.parse(stub.read_text())), f"{module_of(stub)} has no docstring"
    declared = declarations(stub)
    assert [name for name, _ in declared if is_private(name)] == []
    undocumented = [name for name, node in declared
                    if not isinstance(node, ast.AnnAssign) and not ast.get_docstring(node)]
    assert undocumented == []


@pytest.mark.parametrize("stub", STUBS, ids=module_of)
def test_final_in_the_stub_exactly_where_the_class_cannot_be_subclassed(stub):
    module = importlib.import_module(module_of(stub))
    classes = [node for node in ast.parse(stub.read_text()).body if isinstance(node, ast.ClassDef)]
    assert classes or module_of(stub) not in ("tandril.connect", "tandril.host")
    for node in classes:
        marked = any(getattr(d, "id", None) == "final" for d in node.decorator_list)
        runtime = getattr(module, node.name)
        assert marked == (not runtime.__flags__ & BASETYPE), node.name
