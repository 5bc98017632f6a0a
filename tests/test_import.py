"""How the module loads: version gate, per-interpreter cache, subinterpreters."""

import os
import sys

import pytest


@pytest.fixture
def fake_version_python():
    """An interpreter that tells extension modules another version string."""
    executable = os.environ.get("PATHTRIE_FAKE_VERSION_PYTHON")
    if not executable:
        pytest.skip("PATHTRIE_FAKE_VERSION_PYTHON is not set (tools/test sets it)")
    return executable


@pytest.mark.parametrize("version", ["3.13.1", "3.140", "3.1", "2.7.18", "4.14.0", ""])
def test_other_versions_are_refused(run_python, fake_version_python, version):
    run_python(f"""
        try:
            import _pathtrie
        except ImportError as error:
            assert str(error) == (
                "Python version mismatch: module was compiled for Python 3.14, "
                "but the interpreter version is incompatible: {version}."), str(error)
        else:
            raise AssertionError("imported")
    """, executable=fake_version_python,
        env={"FAKE_PY_VERSION": version, "PYTHONHOME": sys.base_prefix})


@pytest.mark.parametrize("version", ["3.14.0", "3.14.2+", "3.14"])
def test_matching_versions_load(run_python, fake_version_python, version):
    run_python("""
        import _pathtrie
        trie = _pathtrie.PathTrie()
        trie.insert("a")
        assert trie.get_all_unique_paths() == ["a"]
    """, executable=fake_version_python,
        env={"FAKE_PY_VERSION": version, "PYTHONHOME": sys.base_prefix})


def test_reimport_returns_the_cached_module(run_python):
    run_python("""
        import importlib, sys
        import _pathtrie as first
        del sys.modules["_pathtrie"]
        import _pathtrie as second
        assert second is first
        assert second.PathTrie is first.PathTrie
        importlib.reload(second)
        assert sys.modules["_pathtrie"].PathTrie is first.PathTrie
    """)


def test_subinterpreters_are_refused(run_python):
    run_python("""
        from concurrent import interpreters
        interpreter = interpreters.create()
        try:
            interpreter.exec("import _pathtrie")
        except interpreters.ExecutionFailed as failure:
            assert failure.excinfo.type.__name__ == "ImportError", failure.excinfo
            assert "does not support loading in subinterpreters" in failure.excinfo.msg
        else:
            raise AssertionError("imported in a subinterpreter")
        finally:
            interpreter.close()
        import _pathtrie  # the main interpreter still loads it
    """)


# Uses the module in whichever interpreter runs it: both types, a subclass, the
# keep-alive of an iterator and a refused call.
USE_THE_MODULE = """
import _pathtrie
class Named(_pathtrie.PathTrie):
    pass
for trie in (_pathtrie.PathTrie(), Named()):
    trie.insert("a/b")
    assert trie.get_all_unique_paths() == ["a", "a/b"]
    iterator = iter(trie)
    assert iter(iterator) is iterator
    del trie
    assert list(iterator) == ["a", "a/b"]
try:
    _pathtrie.PathTrie.insert(None, "a")
except TypeError:
    pass
else:
    raise AssertionError("None was taken for a trie")
"""


@pytest.mark.parametrize("first", ["legacy subinterpreter", "main interpreter"])
def test_legacy_subinterpreters_work_with_their_own_types(run_python, first):
    # Legacy subinterpreters (the kind embedding servers make) skip the check
    # that refuses the module elsewhere, load it and register types of their
    # own. Calls in each interpreter must use that interpreter's types, also
    # while two are alive, and after one is destroyed.
    run_python(f"""
        import _interpreters
        use = {USE_THE_MODULE!r}

        def run_in(interpreter):
            failure = _interpreters.exec(interpreter, use)
            assert failure is None, failure.formatted

        if {first!r} == "main interpreter":
            exec(use, {{}})
            import _pathtrie
            kept = _pathtrie.PathTrie()
            kept.insert("kept/path")
        one = _interpreters.create("legacy")
        run_in(one)
        other = _interpreters.create("legacy")
        run_in(other)
        run_in(one)
        _interpreters.destroy(one)
        exec(use, {{}})
        run_in(other)
        _interpreters.destroy(other)
        exec(use, {{}})
        if {first!r} == "main interpreter":
            assert kept.get_all_unique_paths() == ["kept", "kept/path"]
    """)
