"""python -m pathtrie: the pathtrie command."""

import sys

from pathtrie.cli import main

if __name__ == "__main__":
    sys.exit(main())
