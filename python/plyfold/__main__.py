"""python -m plyfold: the plyfold command."""

import sys

from plyfold.cli import main

if __name__ == "__main__":
    sys.exit(main())
