"""Every distinct path that a listing of paths implies.

`PathTrie` and `PathTrieIterator` are the two types of the extension module
`_pathtrie`, re-exported here; `unique_paths_of()` finds the unique paths of
a listing on several threads (pathtrie.jobs).
"""

from _pathtrie import PathTrie, PathTrieIterator

__all__ = ["PathTrie", "PathTrieIterator", "UniquePaths", "unique_paths_of"]

# Type checkers take this name as true.
TYPE_CHECKING = False
if TYPE_CHECKING:
    __version__: str
    from pathtrie.jobs import UniquePaths, unique_paths_of
else:
    def __getattr__(name):
        # Read on first use: importing importlib.metadata takes longer than
        # importing everything else of the package, and the parallel job
        # needs typing, which the trie alone does not.
        if name in ("UniquePaths", "unique_paths_of"):
            from pathtrie import jobs
            return getattr(jobs, name)
        if name != "__version__":
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from importlib.metadata import PackageNotFoundError, version
        try:
            value = version("pathtrie")
        except PackageNotFoundError:
            raise AttributeError("pathtrie has no __version__: it is not installed") from None
        globals()["__version__"] = value
        return value
