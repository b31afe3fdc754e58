"""The package as a user meets it: stubs that match the module, and docstrings on every call."""

import ast
import pathlib

import vexa
from vexa import _vexa


def public_names(module):
    return {name for name in dir(module) if not name.startswith("_")}


def stub_names():
    stub = pathlib.Path(vexa.__file__).with_name("_vexa.pyi")
    tree = ast.parse(stub.read_text())
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
    return names


def test_the_stubs_declare_exactly_what_the_module_has():
    assert stub_names() == public_names(_vexa)
    assert pathlib.Path(vexa.__file__).with_name("py.typed").exists()


def test_every_call_has_a_docstring():
    missing = []
    for name in public_names(_vexa):
        item = getattr(_vexa, name)
        if not (item.__doc__ or "").strip():
            missing.append(name)
    assert missing == []


README = pathlib.Path(__file__).parents[2] / "README.md"


def marked_block(path, name):
    """The lines between '# NAME begin' and '# NAME end' in a test, dedented."""
    lines = path.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip() == f"# {name} begin")
    end = next(i for i, line in enumerate(lines) if line.strip() == f"# {name} end")
    block = lines[start + 1:end]
    indent = min(len(line) - len(line.lstrip()) for line in block if line.strip())
    return [line[indent:] for line in block]


def readme_python_blocks():
    blocks, current = [], None
    for line in README.read_text().splitlines():
        if line == "```python":
            current = []
        elif line == "```" and current is not None:
            blocks.append(current)
            current = None
        elif current is not None:
            current.append(line)
    return blocks


def test_the_readme_shows_the_code_the_tests_run():
    here = pathlib.Path(__file__).parent
    blocks = readme_python_blocks()
    assert marked_block(here / "test_quick_start.py", "quick start") in blocks
    assert marked_block(here / "test_onnx.py", "onnx flow") in blocks
