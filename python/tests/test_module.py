"""The module's shape: the names it exports, their docstrings and type stub, and calls from
many threads at once."""

import ast
import concurrent.futures
import pathlib
import re
import shutil

import pytest

import sorva
from conftest import EXAMPLE_DIR

STUB = pathlib.Path(sorva.__file__).with_name("__init__.pyi")


def stub_tree():
    return ast.parse(STUB.read_text())


def signature_of(function):
    """The parameter list pybind11 writes as the first line of a function's docstring:
    [(name, keyword_only, has_default)]."""
    first = function.__doc__.splitlines()[0]
    inner = first[first.index("(") + 1:first.rindex(") ->")]
    params, depth, word = [], 0, ""
    for ch in inner + ",":
        if ch == "," and depth == 0:
            params.append(word.strip())
            word = ""
            continue
        depth += ch in "[(" and 1 or (ch in "])" and -1 or 0)
        word += ch
    out, keyword_only = [], False
    for p in params:
        if p == "*":
            keyword_only = True
            continue
        out.append((p.split(":")[0].strip(), keyword_only, "=" in p))
    return out


def stub_signature(node):
    a = node.args
    positional = a.posonlyargs + a.args
    defaults = [False] * (len(positional) - len(a.defaults)) + [True] * len(a.defaults)
    out = [(x.arg, False, d) for x, d in zip(positional, defaults)]
    out += [(x.arg, True, d is not None) for x, d in zip(a.kwonlyargs, a.kw_defaults)]
    return out


def test_the_stub_names_what_the_module_exports():
    tree = stub_tree()
    stubbed = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            stubbed.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            stubbed.add(node.target.id)
    assert stubbed == set(sorva.__all__)
    # The extension's names, and the argument error the package itself defines.
    assert set(sorva.__all__) == {n for n in dir(sorva._sorva) if not n.startswith("_")} | {"ArgumentError"}
    assert (STUB.parent / "py.typed").exists()


def test_every_function_has_its_stub_signature_and_a_docstring():
    functions = {n.name: n for n in stub_tree().body if isinstance(n, ast.FunctionDef)}
    for name, node in functions.items():
        function = getattr(sorva, name)
        assert len(function.__doc__.splitlines()) > 2, name  # the signature and a text
        assert stub_signature(node) == signature_of(function), name


def test_every_class_has_its_stub_attributes():
    for node in stub_tree().body:
        if not isinstance(node, ast.ClassDef) or node.name in ("Error", "ArgumentError", "Images"):
            continue
        cls = getattr(sorva, node.name)
        assert cls.__doc__, node.name
        assert cls.__module__ == "sorva"
        stubbed = {n.name for n in node.body if isinstance(n, ast.FunctionDef) and not n.name.startswith("_")}
        stubbed |= {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
        public = {n for n in dir(cls) if not n.startswith("_")}
        assert stubbed == public, node.name


def test_error_carries_a_code():
    assert issubclass(sorva.Error, Exception) and sorva.Error.__module__ == "sorva"
    with pytest.raises(sorva.Error) as e:
        sorva.read_package(b"")
    assert e.value.code == "no_header"
    assert re.search(r"\b96\b|header", str(e.value))


def test_results_print_their_fields():
    pkg = sorva.build_package(b"fw", partition="app", version="1.0", timestamp=5)
    text = repr(sorva.read_package(pkg))
    assert text.startswith("Header(partition='app', version='1.0', timestamp=5")
    assert "Verification(kind='package', outcome='ok', ok=True" in repr(sorva.verify(pkg))


def test_threads_at_once_give_what_one_thread_gives(tmp_path, monkeypatch):
    """The module lets go of the GIL while the library works, and the library keeps no
    state: 8 threads building packages and images at once give the bytes of one by one."""
    d = tmp_path / "example"
    shutil.copytree(EXAMPLE_DIR, d, ignore=shutil.ignore_patterns(".stamp"))
    monkeypatch.chdir(d)
    config = sorva.load_configuration("config.json")
    firmware = [bytes((i * 7 + j) % 251 for j in range(20000 + 999 * i)) for i in range(16)]

    def job(i):
        if i % 4 == 0:
            return sorva.build_image(config)
        return sorva.build_package(firmware[i], partition=f"p{i}", version="1.0", compression="quicklz",
                                   cipher="aes" if i % 2 else "none", key=b"K" * 32, iv=b"I" * 16,
                                   timestamp=1700000000 + i)

    one_by_one = [job(i) for i in range(16)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(3):
            assert list(pool.map(job, range(16))) == one_by_one
