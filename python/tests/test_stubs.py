"""Every public name of the device half has a docstring and a stub, so help()
and an IDE show it."""

import ast
import inspect
from pathlib import Path

import pytest

import zor
import zor.emulator
import zor.testing

STUBS = Path(zor.__file__).parent


def stubbed(stub_file):
    """Names the stub defines at its top level, and each class's members."""
    tree = ast.parse((STUBS / stub_file).read_text())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names.add(node.name)
            members[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)} | {
                t.id for n in node.body if isinstance(n, ast.Assign) for t in n.targets if isinstance(t, ast.Name)}
        elif isinstance(node, (ast.FunctionDef, ast.Assign, ast.AnnAssign)):
            names.update(t.id for t in getattr(node, "targets", [getattr(node, "target", None)])
                         if isinstance(t, ast.Name))
            if isinstance(node, ast.FunctionDef):
                names.add(node.name)
        elif isinstance(node, ast.ImportFrom):
            names.update(alias.asname or alias.name for alias in node.names)
    return names, members


def public_members(cls):
    return {name for name in vars(cls) if not name.startswith("_")}


@pytest.mark.parametrize("module, stub_file, classes", [
    (zor, "__init__.pyi", [zor.Runtime, zor.Session]),
    (zor.emulator, "emulator.pyi", [zor.emulator.Emulator]),
])
def test_the_device_classes_are_stubbed_and_documented(module, stub_file, classes):
    names, members = stubbed(stub_file)
    for cls in classes:
        assert cls.__name__ in names, cls
        assert inspect.getdoc(cls), cls
        for name in public_members(cls):
            assert name in members[cls.__name__], f"{cls.__name__}.{name} has no stub"
            assert inspect.getdoc(getattr(cls, name)), f"{cls.__name__}.{name} has no docstring"
    for name in ("__enter__", "__exit__"):
        for cls in classes:
            if hasattr(cls, name):
                assert name in members[cls.__name__] and inspect.getdoc(getattr(cls, name)), (cls, name)


def test_every_exported_name_is_stubbed_and_documented():
    for module, stub_file in [(zor, "__init__.pyi"), (zor.emulator, "emulator.pyi")]:
        names, _ = stubbed(stub_file)
        for name in module.__all__:
            assert name in names, f"{module.__name__}.{name} has no stub"
            assert inspect.getdoc(getattr(module, name)), f"{module.__name__}.{name} has no docstring"
    for name in zor.testing.__all__:
        assert inspect.getdoc(getattr(zor.testing, name)), name
    assert inspect.getdoc(zor.ClosedError)
