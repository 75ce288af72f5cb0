# Tables into the core. A DataFrame of pandas, polars or pyarrow reaches the
# C++ reader as an Arrow C stream (__arrow_c_stream__), which it reads column
# by column into each row's JSON text; this module only decides, per library,
# which Arrow table stands for the frame. The data work is native: no cell
# becomes a Python object here except the cells of pandas object columns,
# which hold Python objects already.
from __future__ import annotations

from typing import TYPE_CHECKING, Any

from plyfold._plyfold import PlyfoldError, _json_cells

if TYPE_CHECKING:
    import pyarrow

FRAMES_EXTRA = (
    "DataFrames are read through Arrow: install pyarrow "
    '(pip install "plyfold[frames]") to process a {library} DataFrame'
)


def _pyarrow(library: str) -> Any:
    try:
        import pyarrow
    except ImportError as error:
        raise PlyfoldError(FRAMES_EXTRA.format(library=library)) from error
    return pyarrow


def arrow_source(frame: Any, library: str) -> Any:
    """An object with __arrow_c_stream__ holding the frame's rows: the
    frame itself where its library exports exactly, else an Arrow table
    built for it."""
    if library == "pandas" and _is_pandas_frame(frame):
        return pandas_table(frame)
    if not hasattr(frame, "__arrow_c_stream__"):
        raise PlyfoldError(
            f"This {library} DataFrame cannot be read as a table: it has no __arrow_c_stream__"
        )
    return frame


def _is_pandas_frame(frame: Any) -> bool:
    try:
        import pandas
    except ImportError:
        # An object of a pandas module without pandas: only its own stream
        # could be read, and pandas' needs pyarrow all the same.
        _pyarrow("pandas")
        return False
    return isinstance(frame, pandas.DataFrame)


def pandas_table(frame: Any) -> pyarrow.Table:
    """The frame's columns as Arrow columns, in order, under their names as
    text; the index is not a column (results get it back).

    Typed columns convert exactly (nullable integers keep their gaps as
    nulls, a NaN float is a null, zones and categories stay). An object
    column is converted as text when every cell is a str or missing, and
    otherwise cell by cell by the JSON encoder of dicts and lists, into a
    column of JSON texts: inferring one Arrow type for arbitrary objects
    would turn 1 beside 1.5 into 1.0, or fail on a dict beside a str. A
    dtype that Arrow cannot convert goes the same way, by its values."""
    pa = _pyarrow("pandas")
    rows, width = frame.shape
    if width == 0:
        # Arrow counts a table's rows by its columns: a null column gives the
        # count, and selecting no column keeps it.
        return pa.table({"_": pa.nulls(rows)}).select([])
    names: list[str] = []
    arrays: list[pyarrow.Array] = []
    for place in range(width):
        name = frame.columns[place]
        column = frame.iloc[:, place]
        names.append(name if isinstance(name, str) else str(name))
        arrays.append(pandas_column(pa, column, names[-1]))
    return pa.Table.from_arrays(arrays, names=names)


def pandas_column(pa: Any, column: Any, name: str) -> pyarrow.Array:
    if column.dtype != object:
        try:
            return pa.array(column, from_pandas=True)
        except (pa.ArrowTypeError, pa.ArrowInvalid, pa.ArrowNotImplementedError):
            pass  # a dtype Arrow has no conversion for (sparse, say): its values
    else:
        try:
            return pa.array(column, type=pa.large_string(), from_pandas=True)
        except (pa.ArrowTypeError, pa.ArrowInvalid):
            pass
    missing = column.isna().tolist()
    cells = [None if gap else cell for cell, gap in zip(column.tolist(), missing)]
    return pa.array(_json_cells(cells, name), type=pa.json_(pa.large_string()))


def keep_labels(result: Any, source: Any, library: str) -> Any:
    """The result of a frame's rows, or of a Series' items, with the
    source's labels: the pandas index (one result per row, in order) and
    the Series' name, so that a result column assigned back lands on its
    own rows."""
    if library == "pandas":
        import pandas

        if isinstance(source, (pandas.DataFrame, pandas.Series)):
            result.index = source.index
            if isinstance(source, pandas.Series):
                result.name = source.name
    elif library == "polars":
        import polars

        if isinstance(source, polars.Series) and isinstance(result, polars.Series):
            result = result.alias(source.name)
    return result
