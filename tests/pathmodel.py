"""A small model of what a trie stores, to check the module's output against."""


def components(path):
    """The components a path stores, in order: the root component for a leading
    '/', then every piece that is neither empty nor '.'."""
    if isinstance(path, str):
        path = path.encode()
    pieces = [piece for piece in path.split(b"/") if piece not in (b"", b".")]
    return ([b"/"] if path.startswith(b"/") else []) + pieces


def nodes(paths):
    """Every node the paths imply, each as its tuple of components."""
    result = set()
    for path in paths:
        chain = components(path)
        result.update(tuple(chain[:length]) for length in range(1, len(chain) + 1))
    return result


def spelling(node):
    """A node's listed path as bytes: components joined with '/', none added after '/'."""
    text = b""
    for component in node:
        if text and not text.endswith(b"/"):
            text += b"/"
        text += component
    return text


def spelled(node):
    """A node's listed path as str."""
    return spelling(node).decode()


def assert_listing(listing, paths):
    """Asserts that `listing` (of str, or of bytes for a joined listing) holds
    every node of `paths` exactly once, spelled by the join rule, in a
    pre-order: each node comes while its parent is on the current branch, so
    each subtree is one unbroken run after its root."""
    listing = [path if isinstance(path, bytes) else path.encode() for path in listing]
    by_spelling = {spelling(node): node for node in nodes(paths)}
    assert len(by_spelling) == len(nodes(paths)), "two nodes share a spelling"
    assert sorted(listing) == sorted(by_spelling)
    branch = []
    for path in listing:
        node = by_spelling[path]
        while branch and branch[-1] != node[:-1]:
            branch.pop()
        assert (branch[-1] if branch else ()) == node[:-1], f"{path!r} is out of pre-order"
        branch.append(node)


def resolved(parent, component):
    """The iterator's path for a child named `component` of a node whose
    iterator path is `parent`: '..' is cut back to the parent's last '/'."""
    if component == b"..":
        cut = parent.rfind(b"/")
        return parent[:cut] if cut > 0 else b"/"
    if parent and not parent.endswith(b"/"):
        return parent + b"/" + component
    return parent + component


def iteration_from_listing(listing, paths):
    """What the iterator must yield, derived from the listing: both walk the
    same maps in the same order, so the sequences match node for node and only
    the spelling of each node differs."""
    by_spelling = {spelled(node): node for node in nodes(paths)}
    iterator_path = {(): b""}
    expected = []
    for path in listing:
        node = by_spelling[path]
        iterator_path[node] = resolved(iterator_path[node[:-1]], node[-1])
        expected.append(iterator_path[node].decode())
    return expected
