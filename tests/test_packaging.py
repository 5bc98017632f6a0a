"""The module as users install it: the wheel, the source distribution and the
type stub."""

import importlib.util
import os
import pathlib
import subprocess
import sys
import tarfile
import zipfile

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent
# The pure-Python package beside the module, which scikit-build-core finds by
# the project's name and ships in the wheel and the source distribution.
PACKAGE = {f"pathtrie/{file.name}" for file in (CHECKOUT / "pathtrie").glob("*.py")}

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


def test_wheel_holds_the_module_and_its_stub(dist):
    (wheel,) = dist.glob("*.whl")
    names = {name for name in zipfile.ZipFile(wheel).namelist() if ".dist-info/" not in name}
    assert len(names) == 2 + len(PACKAGE)
    assert {"_pathtrie-stubs/__init__.pyi", *PACKAGE} <= names
    (module,) = names - {"_pathtrie-stubs/__init__.pyi", *PACKAGE}
    assert module.startswith("_pathtrie.cpython-314-") and module.endswith(".so")


def test_sdist_holds_what_building_needs_and_nothing_else(dist):
    (sdist,) = dist.glob("*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    assert names == {
        "CMakeLists.txt", "README.md", "pyproject.toml", "PKG-INFO",
        "core/CMakeLists.txt", "core/path_trie.hpp", "core/path_trie.cpp",
        "core/path_trie_iterator.hpp", "core/path_trie_iterator.cpp",
        "binding/CMakeLists.txt", "binding/module.cpp", "binding/_pathtrie.pyi",
    } | PACKAGE


def test_installed_wheel_works_in_a_fresh_environment(venv_python, tmp_path):
    output = run(str(venv_python), "-c", """if True:
        import _pathtrie
        assert "site-packages" in _pathtrie.__file__, _pathtrie.__file__
        trie = _pathtrie.PathTrie()
        trie.insert("/srv/www/../a")
        trie.insert(b"srv/b")
        print(sorted(trie.get_all_unique_paths()))
        print(sorted(trie))
    """, cwd=tmp_path)
    assert output.splitlines() == [
        "['/', '/srv', '/srv/www', '/srv/www/..', '/srv/www/../a', 'srv', 'srv/b']",
        "['/', '/srv', '/srv', '/srv/a', '/srv/www', 'srv', 'srv/b']",
    ]


@needs_mypy
def test_type_checkers_find_the_installed_stub(venv_python, tmp_path):
    (tmp_path / "use.py").write_text(
        "import _pathtrie\n"
        "reveal_type(_pathtrie.PathTrie().get_all_unique_paths())\n"
        "reveal_type(next(iter(_pathtrie.PathTrie())))\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--python-executable", str(venv_python),
                           "--cache-dir", str(tmp_path / "cache"), "use.py"],
                          cwd=tmp_path, env=INSTALLED_ONLY, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    revealed = [line.split("Revealed type is ", 1)[1] for line in done.stdout.splitlines()
                if "Revealed type is" in line]
    assert [kind.replace("builtins.", "") for kind in revealed] == ['"list[str]"', '"str"']


@needs_mypy
def test_stub_matches_the_module(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_pathtrie"],
                          env={**os.environ, "MYPY_CACHE_DIR": str(tmp_path)},
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
