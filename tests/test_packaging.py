"""The module as users install it: the wheel, the source distribution and the
type stub."""

import ast
import email.parser
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import tarfile
import tomllib
import zipfile

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed")


# The environment of commands that build, or must see only what is installed:
# without the build tree that the test run imports from, and without a
# sanitizer runtime that the run may have preloaded, which compilers, pip and
# the installed module must not inherit.
INSTALLED_ONLY = {name: value for name, value in os.environ.items()
                  if name not in ("PYTHONPATH", "LD_PRELOAD", "PYTHONMALLOC")}


def run(*command, cwd=None, env=INSTALLED_ONLY):
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, f"{command} failed:\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    """The wheel and the source distribution, built from the checkout offline."""
    out = tmp_path_factory.mktemp("dist")
    run(sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
        "--wheel-dir", str(out), str(CHECKOUT))
    run(sys.executable, "-m", "build", "--sdist", "--no-isolation", "--skip-dependency-check",
        "--outdir", str(out), str(CHECKOUT))
    return out


@pytest.fixture(scope="module")
def venv_python(dist, tmp_path_factory):
    """The interpreter of a fresh virtual environment, without the system's
    packages, into which the wheel is installed."""
    venv = tmp_path_factory.mktemp("venv")
    run(sys.executable, "-m", "venv", str(venv))
    python = venv / "bin" / "python"
    run(str(python), "-m", "pip", "install", "--no-index", *map(str, dist.glob("*.whl")))
    return python


def package_files():
    """The files of the package pathtrie in the checkout, as paths relative to it."""
    return {path.relative_to(CHECKOUT).as_posix() for path in (CHECKOUT / "pathtrie").rglob("*")
            if path.is_file() and "__pycache__" not in path.parts}


def test_wheel_holds_the_module_its_stub_and_the_package(dist):
    (wheel,) = dist.glob("*.whl")
    names = {name for name in zipfile.ZipFile(wheel).namelist() if ".dist-info/" not in name}
    (module,) = {name for name in names if name.startswith("_pathtrie.")}
    assert module.startswith("_pathtrie.cpython-314-") and module.endswith(".so")
    assert {"pathtrie/__init__.py", "pathtrie/py.typed"} <= package_files()
    assert names == {module, "_pathtrie-stubs/__init__.pyi", *package_files()}


def test_sdist_holds_what_building_needs_and_nothing_else(dist):
    (sdist,) = dist.glob("*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    assert names == {
        "CMakeLists.txt", "LICENSE", "README.md", "pyproject.toml", "PKG-INFO",
        "core/CMakeLists.txt", "core/name_hash.hpp", "core/name_hash.cpp",
        "core/child_table.hpp", "core/child_table.cpp", "core/path_bytes.hpp",
        "core/path_batch.hpp", "core/path_batch.cpp",
        "core/system_memory.hpp", "core/system_memory.cpp",
        "core/path_trie.hpp", "core/path_trie.cpp",
        "core/listing.hpp", "core/listing.cpp",
        "core/sorted_listing.hpp", "core/sorted_listing.cpp",
        "core/hash_split.hpp", "core/hash_split.cpp",
        "core/path_trie_iterator.hpp", "core/path_trie_iterator.cpp",
        "core/walk_ahead.hpp", "core/walk_ahead.cpp", "core/thread_state.hpp",
        "core/table_split.hpp", "core/parallel_tries.hpp", "core/parallel_tries.cpp",
        "binding/CMakeLists.txt", "binding/module.cpp", "binding/_pathtrie.pyi",
        *package_files(),
    }


def metadata_fields(text):
    """The header fields of a core metadata file (METADATA, PKG-INFO)."""
    return email.parser.HeaderParser().parsestr(text)


def test_both_distributions_carry_the_licence(dist):
    licence = (CHECKOUT / "LICENSE").read_text()
    assert licence.startswith("MIT License\n")
    (wheel,) = dist.glob("*.whl")
    with zipfile.ZipFile(wheel) as archive:
        (info,) = {name.split("/")[0] for name in archive.namelist() if ".dist-info/" in name}
        fields = metadata_fields(archive.read(f"{info}/METADATA").decode())
        assert archive.read(f"{info}/licenses/LICENSE").decode() == licence
    assert (fields["License-Expression"], fields["License-File"]) == ("MIT", "LICENSE")
    (sdist,) = dist.glob("*.tar.gz")
    with tarfile.open(sdist) as archive:
        (top,) = {name.split("/")[0] for name in archive.getnames()}
        fields = metadata_fields(archive.extractfile(f"{top}/PKG-INFO").read().decode())
        assert archive.extractfile(f"{top}/LICENSE").read().decode() == licence
    assert (fields["License-Expression"], fields["License-File"]) == ("MIT", "LICENSE")


def test_installed_wheel_works_in_a_fresh_environment(venv_python, tmp_path):
    output = run(str(venv_python), "-c", """if True:
        import _pathtrie, pathtrie
        assert "site-packages" in _pathtrie.__file__, _pathtrie.__file__
        assert "site-packages" in pathtrie.__file__, pathtrie.__file__
        assert (pathtrie.PathTrie, pathtrie.PathTrieIterator) == (_pathtrie.PathTrie, _pathtrie.PathTrieIterator)
        trie = pathtrie.PathTrie()
        trie.insert("/srv/www/../a")
        trie.insert(b"srv/b")
        print(sorted(trie.get_all_unique_paths()))
        print(sorted(trie))
        print(pathtrie.__version__)
    """, cwd=tmp_path)
    with open(CHECKOUT / "pyproject.toml", "rb") as project:
        version = tomllib.load(project)["project"]["version"]
    assert output.splitlines() == [
        "['/', '/srv', '/srv/www', '/srv/www/..', '/srv/www/../a', 'srv', 'srv/b']",
        "['/', '/srv', '/srv', '/srv/a', '/srv/www', 'srv', 'srv/b']",
        version,
    ]


def test_package_imports_nothing_heavy(venv_python, tmp_path):
    output = run(str(venv_python), "-c", """if True:
        import sys
        before = set(sys.modules)
        import pathtrie
        print(sorted(set(sys.modules) - before))
    """, cwd=tmp_path)
    assert output.strip() == "['_pathtrie', 'pathtrie']"


@pytest.mark.parametrize("command", [
    pytest.param(["bin/pathtrie"], id="console script"),
    pytest.param(["bin/python", "-m", "pathtrie"], id="python -m pathtrie"),
])
def test_installed_command_runs(venv_python, tmp_path, command):
    executable, *arguments = command
    program = [str(venv_python.parent.parent / executable), *arguments]
    assert "usage: pathtrie" in run(*program, "--help", cwd=tmp_path)
    with open(CHECKOUT / "pyproject.toml", "rb") as project:
        version = tomllib.load(project)["project"]["version"]
    assert run(*program, "--version", cwd=tmp_path) == f"pathtrie {version}\n"
    listing = tmp_path / "listing.txt"
    listing.write_text("usr/bin/env\nusr/lib\n")
    assert sorted(run(*program, str(listing), cwd=tmp_path).splitlines()) == [
        "usr", "usr/bin", "usr/bin/env", "usr/lib"]


def mypy(venv_python, tmp_path, *arguments):
    """Runs mypy --strict with the venv's packages; returns what it printed."""
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--python-executable", str(venv_python),
                           "--cache-dir", str(tmp_path / "cache"), *arguments],
                          cwd=tmp_path, env=INSTALLED_ONLY, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@needs_mypy
def test_type_checkers_find_the_installed_types(venv_python, tmp_path):
    (tmp_path / "use.py").write_text(
        "import _pathtrie\n"
        "import pathtrie\n"
        "reveal_type(_pathtrie.PathTrie().get_all_unique_paths())\n"
        "reveal_type(next(iter(_pathtrie.PathTrie())))\n"
        "reveal_type(pathtrie.PathTrie().join_unique_paths())\n"
        "reveal_type(pathtrie.__version__)\n")
    revealed = [line.split("Revealed type is ", 1)[1]
                for line in mypy(venv_python, tmp_path, "use.py").splitlines()
                if "Revealed type is" in line]
    assert [kind.replace("builtins.", "") for kind in revealed] == ['"list[str]"', '"str"', '"bytes"', '"str"']


@needs_mypy
def test_installed_package_is_strictly_typed(venv_python, tmp_path):
    # Errors inside installed packages are silenced when they are only imported.
    mypy(venv_python, tmp_path, "-p", "pathtrie")


STUB = "_pathtrie-stubs/__init__.pyi"


def stubtest_errors(site_packages, changed_stubs, tmp_path):
    """What mypy's stubtest finds wrong with the stub, checked against the
    module installed in the venv: the installed stub, or a changed one placed
    before it on the path."""
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_pathtrie",
         "--allowlist", str(CHECKOUT / "tests" / "stubtest-allowlist.txt")],
        cwd=tmp_path, env={**INSTALLED_ONLY, "MYPY_CACHE_DIR": str(tmp_path / "cache"),
                           "PYTHONPATH": os.pathsep.join(map(str, [*changed_stubs, site_packages]))},
        capture_output=True, text=True, timeout=300)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    return [] if done.returncode == 0 else [done.stdout]


def untyped_parameters(function):
    """A function's parameters as source, without their annotations."""
    for argument in ast.walk(function.args):
        if isinstance(argument, ast.arg):
            argument.annotation = None
    return ast.unparse(function.args)


def signature_errors(venv_python, stub, tmp_path):
    """The stub's methods whose parameters (names, order, defaults) differ from
    the module's. stubtest cannot compare them: pybind11 gives its methods no
    __text_signature__, only a signature as the first line of the docstring."""
    documented = json.loads(run(str(venv_python), "-c", """if True:
        import json, _pathtrie
        classes = (_pathtrie.PathTrie, _pathtrie.PathTrieIterator)
        print(json.dumps({f"{kind.__name__}.{name}": (getattr(kind, name).__doc__ or "").split("\\n")[0]
                          for kind in classes for name in dir(kind)}))
    """, cwd=tmp_path))
    errors, undocumented = [], set()
    for kind in ast.parse(stub).body:
        if not isinstance(kind, ast.ClassDef):
            continue
        for function in kind.body:
            if not isinstance(function, ast.FunctionDef):
                continue
            name = f"{kind.name}.{function.name}"
            line = documented.get(name, "")
            if not line.startswith(f"{function.name}("):
                undocumented.add(name)
                continue
            runtime = untyped_parameters(ast.parse(f"def {line}: ...").body[0])
            if untyped_parameters(function) != runtime:
                errors.append(f"{name}: stub ({untyped_parameters(function)}), module ({runtime})")
    # pybind11 defines no constructor for the iterator; the stub's takes Never.
    assert undocumented == {"PathTrieIterator.__init__"}
    return errors


@needs_mypy
@pytest.mark.parametrize("change, error", [
    pytest.param(None, None, id="installed stub"),
    pytest.param(("    def clear(self) -> None: ...\n", ""),
                 "error: _pathtrie.PathTrie.clear is not present in stub", id="method left out"),
    pytest.param(("def insert(self, path: str | bytes | bytearray) -> None",
                  "def insert(self, path: int, other: int) -> None"),
                 "PathTrie.insert: stub (self, path, other), module (self, path)", id="parameters changed"),
    pytest.param(('def join_unique_paths(self, separator: bytes = b"\\n")',
                  'def join_unique_paths(self, separator: bytes = b"\\0")'),
                 "PathTrie.join_unique_paths: stub (self, separator=b'\\x00'), module (self, separator=b'\\n')",
                 id="default changed"),
])
def test_stub_matches_the_installed_module(venv_python, tmp_path, change, error):
    site_packages = pathlib.Path(run(
        str(venv_python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))", cwd=tmp_path).strip())
    stub = (site_packages / STUB).read_text()
    changed_stubs = []
    if change is not None:
        old, new = change
        assert old in stub
        stub = stub.replace(old, new)
        changed = tmp_path / "changed" / STUB
        changed.parent.mkdir(parents=True)
        changed.write_text(stub)
        changed_stubs.append(tmp_path / "changed")
    errors = stubtest_errors(site_packages, changed_stubs, tmp_path) + signature_errors(venv_python, stub, tmp_path)
    if error is None:
        assert errors == []
    else:
        assert len(errors) == 1 and error in errors[0], errors
