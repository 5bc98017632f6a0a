"""A local file system, for fsspec's URLs "gated://PATH", in which one named
file opens only once a flag file exists: a test holds a job at a known point
with it, however the scheduler orders the tasks. The workers import it too,
to unpickle the file system that read_unique_paths hands them."""

import os
import time

from fsspec.implementations.local import LocalFileSystem

# How long a gated open waits before it fails, so that a test that never
# opens the gate ends.
PATIENCE = 120


class GatedFileSystem(LocalFileSystem):
    protocol = "gated"

    # An option may not be named after the protocol: fsspec takes that one
    # for options of its own.
    def __init__(self, held: str, gate: str, **options):
        """`held` is the name of the file that waits; `gate` the flag file."""
        super().__init__(**options)
        self.held = held
        self.gate = gate

    def _open(self, path, *arguments, **options):
        if os.path.basename(self._strip_protocol(path)) == self.held:
            deadline = time.monotonic() + PATIENCE
            while not os.path.exists(self.gate):
                if time.monotonic() > deadline:
                    raise TimeoutError(f"the gate {self.gate} never opened")
                time.sleep(0.01)
        return super()._open(path, *arguments, **options)
