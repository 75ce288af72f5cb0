# Tables into the core. A DataFrame of pandas, polars or pyarrow reaches the
# C++ reader as an Arrow C stream (__arrow_c_stream__), which it reads column
# by column into each row's JSON text; this module only decides, per library,
# which Arrow table stands for the frame. The data work is native: no cell
# becomes a Python object here except the cells of pandas object columns,
# which hold Python objects already.
from __future__ import annotations

from typing import Any

from plyfold._plyfold import PlyfoldError, _json_cells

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
    """The pyarrow table of the frame's rows: a pyarrow table itself, a
    pandas frame's built column by column (pandas_table), any other
    frame's taken from its Arrow C stream."""
    if library == "pandas" and _is_pandas_frame(frame):
        return pandas_table(frame)
    if not hasattr(frame, "__arrow_c_stream__"):
        raise PlyfoldError(
            f"This {library} DataFrame cannot be read as a table: it has no __arrow_c_stream__"
        )
    # Taken as a pyarrow table once (for a pyarrow table, itself; for polars,
    # its columns without a copy): the rows are read from it, and a result
    # may carry its columns through, so the frame's stream is asked once.
    pa = _pyarrow(library)
    if isinstance(frame, pa.Table):
        return frame
    try:
        return pa.table(frame)
    except Exception as error:
        raise PlyfoldError(
            f"Failed to read the Arrow stream of a {library} DataFrame: "
            f"{type(error).__name__}: {error}"
        ) from None


def _is_pandas_frame(frame: Any) -> bool:
    try:
        import pandas
    except ImportError:
        # An object of a pandas module without pandas: only its own stream
        # could be read, and pandas' needs pyarrow all the same.
        _pyarrow("pandas")
        return False
    return isinstance(frame, pandas.DataFrame)


def pandas_table(frame: Any) -> Any:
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
    arrays: list[Any] = []
    for place in range(width):
        name = frame.columns[place]
        column = frame.iloc[:, place]
        names.append(name if isinstance(name, str) else str(name))
        arrays.append(pandas_column(pa, column, names[-1]))
    return pa.Table.from_arrays(arrays, names=names)


def pandas_column(pa: Any, column: Any, name: str) -> Any:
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
    cells = [None if gap else cell for cell, gap in zip(column.tolist(), missing, strict=True)]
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


def frame_of_arrow(source: Any, target: str, like: Any = None) -> Any:
    """A table of `target` from the core's columns (an object with
    __arrow_c_array__: one record batch, every column typed already from
    all its rows). No library infers a type here; each only takes the
    Arrow data, with its own last step:

    pyarrow  the table as it is (a column of JSON text keeps Arrow's JSON
             type);
    polars   the same columns, JSON text as String;
    pandas   the numpy dtype where it holds every value (int64 without
             gaps, float64, bool without gaps), else the nullable one
             (Int64, UInt64, boolean), so no integer becomes a float;
             lists as Python lists and JSON text as the Python values it
             encodes, as a dict's values would be; decimals as Decimal.

    `like`, when given, is the Arrow table a frame's rows were read from: a
    column of the result that carries one of its columns through unchanged
    takes that column, so that a timestamp stays a timestamp, a category a
    category (carried_through)."""
    pa = _pyarrow(target)
    table = pa.Table.from_batches([pa.record_batch(source)])
    if like is not None:
        table = carried_through(pa, table, like)
    if target == "pyarrow":
        return table
    if target == "polars":
        import polars

        frame = polars.from_arrow(_json_as_text(pa, table))
        assert isinstance(frame, polars.DataFrame)  # a table gives a frame
        frame.columns = table.column_names  # polars renames "" to "column_0"
        return frame
    if target == "pandas":
        return pandas_of_arrow(pa, table)
    raise PlyfoldError(f"No table of {target} can be made from Arrow columns")


def carried_through(pa: Any, result: Any, source: Any) -> Any:
    """`result` with each column that carries a column of `source` through
    unchanged replaced by the source's own: same name, and the same JSON
    text in every row, as the core reads both (so a value that a rule
    changed, or a column whose type the result had to change, stays the
    result's). A float column of the same type is taken too: its NaN and
    infinities, written as null, come back as they were."""
    from plyfold._plyfold import _arrow_json_rows

    if result.num_rows != source.num_rows:
        return result
    names = set(source.column_names)
    for place, field in enumerate(result.schema):
        if field.name not in names:
            continue
        # A column of JSON text is how a pandas object column arrives, not a
        # type of its own: the result's type from its values is the better.
        if isinstance(source.schema.field(field.name).type, pa.JsonType):
            continue
        original = source.column(field.name)
        before = _arrow_json_rows(pa.table({field.name: original}))
        after = _arrow_json_rows(pa.table({field.name: result.column(place)}))
        if before == after:
            result = result.set_column(place, field.name, original)
    return result


def _json_depth(pa: Any, kind: Any) -> int | None:
    """How many levels of lists stand above a JSON leaf in `kind`, or None
    when its leaf is not JSON text."""
    depth = 0
    while pa.types.is_list(kind) or pa.types.is_large_list(kind):
        kind, depth = kind.value_type, depth + 1
    return depth if isinstance(kind, pa.JsonType) else None


def _text_type(pa: Any, kind: Any) -> Any:
    """`kind` with its JSON leaf as the plain text it is stored as."""
    if pa.types.is_list(kind):
        return pa.list_(_text_type(pa, kind.value_type))
    if pa.types.is_large_list(kind):
        return pa.large_list(_text_type(pa, kind.value_type))
    return kind.storage_type


def _json_as_text(pa: Any, table: Any) -> Any:
    for place, field in enumerate(table.schema):
        if _json_depth(pa, field.type) is not None:
            text = table.column(place).cast(_text_type(pa, field.type))
            table = table.set_column(place, field.name, text)
    return table


def _decoded(cells: list[Any], depth: int) -> list[Any]:
    """JSON texts `depth` levels of lists down, as the values they encode."""
    import json

    if depth == 0:
        return [None if cell is None else json.loads(cell) for cell in cells]
    return [None if cell is None else _decoded(cell, depth - 1) for cell in cells]


def pandas_of_arrow(pa: Any, table: Any) -> Any:
    """The pandas frame of a table: the plain columns in one to_pandas call
    (which converts them in parallel and groups them into blocks), those
    that need nullable dtypes in a second, and the columns of lists and JSON
    text as Python values; then every column in its place."""
    import warnings

    import pandas

    nullable = {
        pa.int64(): pandas.Int64Dtype(),
        pa.uint64(): pandas.UInt64Dtype(),
        pa.bool_(): pandas.BooleanDtype(),
    }
    try:
        with warnings.catch_warnings():  # the option itself is deprecated in pandas 3
            warnings.simplefilter("ignore")
            infer_strings = bool(pandas.get_option("future.infer_string"))
    except (KeyError, AttributeError):  # an option this pandas does not have
        infer_strings = True
    names = table.column_names
    if not names:
        return pandas.DataFrame(index=pandas.RangeIndex(table.num_rows))
    plain: list[int] = []
    gapped: list[int] = []
    objects: dict[str, Any] = {}
    for place, field in enumerate(table.schema):
        kind = field.type
        json_depth = _json_depth(pa, kind)
        if json_depth is not None:
            texts = table.column(place).cast(_text_type(pa, kind)).to_pylist()
            objects[field.name] = pandas.Series(_decoded(texts, json_depth), dtype=object)
        elif pa.types.is_list(kind) or pa.types.is_large_list(kind):
            objects[field.name] = pandas.Series(table.column(place).to_pylist(), dtype=object)
        elif kind in nullable and table.column(place).null_count > 0:
            gapped.append(place)
        elif (pa.types.is_string(kind) or pa.types.is_large_string(kind)) and not infer_strings:
            objects[field.name] = pandas.Series(table.column(place).to_pylist(), dtype=object)
        else:
            plain.append(place)
    parts = [pandas.DataFrame(objects, copy=False)] if objects else []
    if plain:
        parts.append(table.select(plain).to_pandas(split_blocks=True))
    if gapped:
        parts.append(table.select(gapped).to_pandas(types_mapper=nullable.get, split_blocks=True))
    frame = parts[0] if len(parts) == 1 else pandas.concat(parts, axis=1)
    return frame[names] if list(frame.columns) != names else frame
