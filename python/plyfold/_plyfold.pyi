# The compiled module: the package re-exports its public names (typed in
# __init__.pyi); the private helper below serves the plyfold command.
from typing import Literal

from plyfold import JsonOutput as JsonOutput
from plyfold import Plyfold as Plyfold
from plyfold import PlyfoldError as PlyfoldError
from plyfold import __author__ as __author__
from plyfold import __description__ as __description__
from plyfold import __version__ as __version__

__all__ = ["Plyfold", "JsonOutput", "PlyfoldError", "__version__", "__author__", "__description__"]

def _split_documents(
    data: bytes | bytearray | memoryview,
    state: tuple[int, int, int, int, int, int] | None,
    final: bool,
    kind: Literal["values", "lines", "records"],
    /,
) -> tuple[bytes, int, tuple[int, int, int, int, int, int], tuple[int, int, str] | None]: ...
def _process_documents(
    processor: Plyfold,
    data: bytes | bytearray | memoryview,
    spans: bytes,
    origin: tuple[int, int, int],
    skip_bad: bool,
    keep: bool,
    /,
) -> tuple[bytes | list[tuple[int, int, str]], int, list[tuple[int, int, str]]]: ...
def _json_cells(cells: list[object], column: str, /) -> list[str | None]: ...
def _arrow_json_rows(obj: object, /) -> list[str]: ...
def _arrow_table_of_rows(texts: list[str], /) -> object: ...
