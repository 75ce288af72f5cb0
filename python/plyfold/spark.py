"""Running a Plyfold processor on Spark's executors.

``transform`` and ``normalise`` process a column of JSON documents where the
data lives: every Arrow batch that Spark hands to ``mapInArrow`` becomes one
plyfold batch (parallel inside the executor's Python worker), and the results
go back to Spark as Arrow arrays. Nothing but a schema summary reaches the
driver, so its memory stays flat whatever the size of the table.

The processor travels to the executors by pickling, which writes its
configuration text; the executors need the plyfold package installed.

Rows and failures:

- A null document gives a null result (``transform``) or a row of nulls
  (``normalise``); it is not an error.
- ``errors="raise"`` fails the job with the failing row's own message (its
  E-code included) and the row's place, as "row K of partition P".
- ``errors="null"`` gives the failing row a null result (a row of nulls in
  ``normalise``) and puts its message in the extra column "_plyfold_error",
  null on every other row.
"""

from __future__ import annotations

import functools
from collections.abc import Callable, Iterable, Iterator
from typing import Any, Literal

from plyfold import Plyfold, PlyfoldError

ERROR_COLUMN = "_plyfold_error"


# Value categories of one normalised column, summed over every partition.
# Scalars and list elements are kept apart: a column with any list becomes
# an array column whose element type comes from the element bits, its
# plain values counting as elements (they are wrapped into one-item lists).
_BOOLEAN, _NUMBER, _FLOAT, _TEXT, _OTHER = 1, 2, 4, 8, 16
_LIST = 32
_ELEMENT_SHIFT = 6  # element categories: the scalar bits shifted up by this


# -- public calls --------------------------------------------------------------


def transform(
    df: Any,
    processor: Plyfold,
    column: str,
    output_column: str | None = None,
    *,
    errors: Literal["raise", "null"] = "raise",
) -> Any:
    """Processes the JSON documents of ``column`` with ``processor`` on the executors.

    ``column`` is a string column of JSON texts, or a struct, map or array
    column, which is written as JSON text first. The result text goes to
    ``output_column`` (default: it replaces ``column`` in its place); every
    other column and every row is kept. Works in every mode.
    """
    _check_processor(processor)
    _check_errors(errors)
    sql, types = _pyspark()
    target = column if output_column is None else output_column
    if isinstance(_field(df, column).dataType, types.StringType):
        staged, source = df, column
    else:
        # The executors write the structured value as JSON text into a hidden
        # column; the source column itself is kept unless it is the target.
        source = _fresh_name(df, "__plyfold_json")
        staged = df.withColumn(source, _json_text(sql, df, column))

    fields = []
    for field in df.schema.fields:
        if field.name == target:
            fields.append(types.StructField(target, types.StringType(), True))
        else:
            fields.append(field)
    if target not in df.columns:
        fields.append(types.StructField(target, types.StringType(), True))
    if errors == "null":
        _check_free([*df.columns, target], ERROR_COLUMN)
        fields.append(types.StructField(ERROR_COLUMN, types.StringType(), True))
    schema = types.StructType(fields)
    run = functools.partial(
        _transform_partition,
        processor=processor,
        source=source,
        target=target,
        errors=errors,
        arrow_schema=_arrow_schema(df.sparkSession, schema),
    )
    return staged.mapInArrow(run, schema)


def normalise(
    df: Any,
    processor: Plyfold,
    column: str,
    schema: Any = None,
    *,
    errors: Literal["raise", "null"] = "raise",
) -> Any:
    """The wide table of ``normalise=True`` over the JSON documents of ``column``.

    One row per row of ``df``, one column per flattened key, named by the key
    alone; the same columns, types and values as ``execute`` on the list of
    the column's texts with ``normalise=True, target="pyspark"``. The table is
    built on the executors.

    Without ``schema``, a first pass flattens every document and sends the
    driver, per partition, each key's place of first appearance and the kinds
    of its values; the driver chooses the columns and types from them and a
    second pass builds the table. With ``schema`` (a ``StructType`` or a DDL
    text), one pass builds the table in that schema: its fields are looked up
    by key, keys it does not name are left out.
    """
    _check_processor(processor)
    _check_errors(errors)
    # The mode check of normalise=True, on the driver before any job runs.
    _pyarrow()
    processor.execute([], normalise=True, target="pyarrow")
    sql, types = _pyspark()
    session = df.sparkSession
    source = df.select(_json_text(sql, df, column).alias("json"))

    if schema is None:
        schema = _infer_schema(source, processor, errors, types)
    elif isinstance(schema, str):
        schema = types._parse_datatype_string(schema)
    if not isinstance(schema, types.StructType):
        raise TypeError("schema must be a pyspark StructType or a DDL text")

    fields = list(schema.fields)
    if errors == "null":
        _check_free([field.name for field in fields], ERROR_COLUMN)
        fields.append(types.StructField(ERROR_COLUMN, types.StringType(), True))
    if not fields:
        # As the single-machine path: documents that flatten to empty objects
        # keep their rows, without columns.
        return source.select()
    schema = types.StructType(fields)
    run = functools.partial(
        _normalise_partition,
        processor=processor,
        errors=errors,
        arrow_schema=_arrow_schema(session, schema),
    )
    return source.mapInArrow(run, schema)


# -- driver side ---------------------------------------------------------------


def _pyspark() -> tuple[Any, Any]:
    try:
        import pyspark.sql
        import pyspark.sql.functions
        import pyspark.sql.types
    except ImportError:
        raise PlyfoldError("plyfold.spark requires the 'pyspark' package to be installed") from None
    return pyspark.sql, pyspark.sql.types


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError:
        raise PlyfoldError("plyfold.spark requires the 'pyarrow' package to be installed") from None
    return pyarrow


def _check_processor(processor: object) -> None:
    if not isinstance(processor, Plyfold):
        raise TypeError("processor must be a Plyfold object")


def _check_errors(errors: object) -> None:
    if errors not in ("raise", "null"):
        raise ValueError('errors must be "raise" or "null"')


def _check_free(names: Iterable[str], name: str) -> None:
    if name in names:
        raise PlyfoldError(f'errors="null" adds the column "{name}", which already exists')


def _field(df: Any, column: str) -> Any:
    for field in df.schema.fields:
        if field.name == column:
            return field
    raise PlyfoldError(f'column "{column}" is not in the DataFrame')


def _quoted(name: str) -> str:
    """A column name as Spark's column parser reads it literally (dots included)."""
    return "`" + name.replace("`", "``") + "`"


def _fresh_name(df: Any, stem: str) -> str:
    name, n = stem, 0
    while name in df.columns:
        n += 1
        name = f"{stem}{n}"
    return name


def _json_text(sql: Any, df: Any, column: str) -> Any:
    """The column as JSON text: a string column as it is, anything else through to_json."""
    column_ref = sql.functions.col(_quoted(column))
    if isinstance(_field(df, column).dataType, sql.types.StringType):
        return column_ref
    return sql.functions.to_json(column_ref)


def _arrow_schema(session: Any, schema: Any) -> Any:
    from pyspark.sql.pandas.types import to_arrow_schema

    large = session.conf.get("spark.sql.execution.arrow.useLargeVarTypes", "false")
    return to_arrow_schema(schema, prefers_large_types=large.lower() == "true")


def _infer_schema(
    source: Any, processor: Plyfold, errors: Literal["raise", "null"], types: Any
) -> Any:
    summary_schema = "partition long, position long, key string, kinds long"
    run = functools.partial(_summarise_partition, processor=processor, errors=errors)
    rows = source.mapInArrow(run, summary_schema).collect()
    # A key's column sits where the key was first met in row order: partitions
    # in order, then each partition's own order of first appearance.
    rows.sort(key=lambda row: (row.partition, row.position))
    kinds: dict[str, int] = {}
    for row in rows:
        kinds[row.key] = kinds.get(row.key, 0) | row.kinds
    return types.StructType(
        [types.StructField(key, _spark_type(mask, types), True) for key, mask in kinds.items()]
    )


def _spark_type(mask: int, types: Any) -> Any:
    """The Spark type of a column from the categories of all its values."""
    if mask & _LIST:
        elements = (mask >> _ELEMENT_SHIFT) | (mask & (_LIST - 1))
        if _mixed(elements):
            return types.ArrayType(types.StringType())
        return types.ArrayType(_scalar_type(elements, types))
    if _mixed(mask):
        return types.StringType()
    return _scalar_type(mask, types)


def _mixed(mask: int) -> bool:
    """Whether the values span more than one of boolean, number and text."""
    spans = [mask & _BOOLEAN, mask & (_NUMBER | _FLOAT), mask & _TEXT]
    return sum(1 for span in spans if span) > 1


def _scalar_type(mask: int, types: Any) -> Any:
    if mask & _BOOLEAN:
        return types.BooleanType()
    if mask & _FLOAT:
        return types.DoubleType()
    if mask & _NUMBER:
        return types.LongType()
    return types.StringType()


# -- executor side -------------------------------------------------------------


def _partition_id() -> int:
    from pyspark import TaskContext

    context = TaskContext.get()
    return context.partitionId() if context is not None else 0


class _Rows:
    """The documents of one Arrow batch: the texts that are not null, and where they sit."""

    def __init__(self, array: Any) -> None:
        pa = _pyarrow()
        self.count = len(array)
        if array.null_count == 0:
            self.texts: list[str] = array.to_pylist()
            self.places: list[int] = list(range(self.count))
        else:
            valid = array.is_valid()
            self.texts = array.filter(valid).to_pylist()
            self.places = pa.compute.indices_nonzero(valid).to_pylist()
        # Filled by _run: each text's own error message, or None.
        self.messages: list[str | None] | None = None

    def spread(self, array: Any) -> Any:
        """An array of one result per processed row spread over all the rows,
        with nulls for the null and failed ones."""
        places = self.places
        if self.messages is not None:
            places = [p for p, m in zip(self.places, self.messages, strict=True) if m is None]
        if len(places) == self.count:
            return array
        indices: list[int | None] = [None] * self.count
        for i, place in enumerate(places):
            indices[place] = i
        pa = _pyarrow()
        return array.take(pa.array(indices, pa.int64()))

    def error_column(self) -> list[str | None]:
        column: list[str | None] = [None] * self.count
        if self.messages is not None:
            for place, message in zip(self.places, self.messages, strict=True):
                column[place] = message
        return column


def _row_error(processor: Plyfold, text: str, normalise: bool) -> str | None:
    """The message a document gives when processed alone, or None when it succeeds."""
    try:
        result = processor.execute(text)
    except PlyfoldError as error:
        return str(error)
    if normalise and not result.startswith("{"):
        return (
            "normalise=True requires every flattened row to be a JSON object; "
            "this row produced a different type instead"
        )
    return None


def _run(
    rows: _Rows,
    process: Callable[[list[str]], Any],
    processor: Plyfold,
    errors: Literal["raise", "null"],
    normalise: bool,
    where: tuple[int, int],
) -> Any:
    """Processes the rows as one batch; on failure finds each row's own error.

    A batch failure names only the first failing index, so the rows are run
    alone to give each its own message. With errors="raise" the first one
    fails the task; with errors="null" the others are processed as a batch.
    A batch that fails while every row succeeds alone raises its own error.
    """
    try:
        return process(rows.texts)
    except PlyfoldError:
        messages = [_row_error(processor, text, normalise) for text in rows.texts]
        if all(message is None for message in messages):
            raise
    if errors == "raise":
        index = next(i for i, message in enumerate(messages) if message is not None)
        partition, base = where
        raise PlyfoldError(
            f"row {base + rows.places[index]} of partition {partition}: {messages[index]}"
        ) from None
    rows.messages = messages
    good = [text for text, message in zip(rows.texts, messages, strict=True) if message is None]
    return process(good)


def _transform_partition(
    batches: Iterator[Any],
    processor: Plyfold,
    source: str,
    target: str,
    errors: Literal["raise", "null"],
    arrow_schema: Any,
) -> Iterator[Any]:
    pa = _pyarrow()
    partition, base = _partition_id(), 0
    for batch in batches:
        rows = _Rows(batch.column(source))
        results = _run(rows, processor.execute, processor, errors, False, (partition, base))
        base += rows.count
        arrays = []
        for field in arrow_schema:
            if field.name == target:
                arrays.append(rows.spread(pa.array(results, field.type)))
            elif field.name == ERROR_COLUMN and errors == "null":
                arrays.append(pa.array(rows.error_column(), field.type))
            else:
                arrays.append(batch.column(field.name))
        yield pa.RecordBatch.from_arrays(arrays, schema=arrow_schema)


def _normalise_rows(processor: Plyfold) -> Callable[[list[str]], Any]:
    return functools.partial(processor.execute, normalise=True, target="pyarrow")


def _summarise_partition(
    batches: Iterator[Any], processor: Plyfold, errors: Literal["raise", "null"]
) -> Iterator[Any]:
    pa = _pyarrow()
    partition, base = _partition_id(), 0
    process = _normalise_rows(processor)
    kinds: dict[str, int] = {}
    for batch in batches:
        rows = _Rows(batch.column(0))
        table = _run(rows, process, processor, errors, True, (partition, base))
        base += rows.count
        for name, column in zip(table.column_names, table.columns, strict=True):
            kinds[name] = kinds.get(name, 0) | _kinds(column.type)
    if kinds:
        yield pa.RecordBatch.from_pydict(
            {
                "partition": [partition] * len(kinds),
                "position": list(range(len(kinds))),
                "key": list(kinds),
                "kinds": list(kinds.values()),
            }
        )


def _kinds(arrow_type: Any) -> int:
    """The value categories of a column of one partition, from its Arrow type.

    A column whose values were mixed in the partition already holds their
    str() texts and counts as text; that is sound because a column mixed in
    one partition is mixed in the whole table, where it becomes text too.
    """
    pa = _pyarrow()
    if _is_list(arrow_type):
        return _LIST | (_kinds(arrow_type.value_type) << _ELEMENT_SHIFT)
    if pa.types.is_null(arrow_type):
        return 0
    if pa.types.is_boolean(arrow_type):
        return _BOOLEAN
    if pa.types.is_integer(arrow_type):
        return _NUMBER
    if pa.types.is_floating(arrow_type):
        return _FLOAT
    if _is_text(arrow_type) or pa.types.is_string_view(arrow_type):
        return _TEXT
    return _OTHER


def _normalise_partition(
    batches: Iterator[Any], processor: Plyfold, errors: Literal["raise", "null"], arrow_schema: Any
) -> Iterator[Any]:
    pa = _pyarrow()
    partition, base = _partition_id(), 0
    process = _normalise_rows(processor)
    for batch in batches:
        rows = _Rows(batch.column(0))
        table = _run(rows, process, processor, errors, True, (partition, base))
        base += rows.count
        arrays = []
        names = set(table.column_names)
        for field in arrow_schema:
            if field.name == ERROR_COLUMN and errors == "null":
                continue
            column = table.column(field.name) if field.name in names else None
            arrays.append(_conform(column, field.type, table.num_rows))
        arrays = [rows.spread(array) for array in arrays]
        if errors == "null":
            arrays.append(pa.array(rows.error_column(), arrow_schema.field(ERROR_COLUMN).type))
        yield pa.RecordBatch.from_arrays(
            [_single_chunk(array) for array in arrays], schema=arrow_schema
        )


def _single_chunk(array: Any) -> Any:
    if hasattr(array, "combine_chunks"):
        return array.combine_chunks()
    return array


def _conform(column: Any, target: Any, rows: int) -> Any:
    """One column of a partition's table in the table's chosen type.

    The same values the whole-table normalisation gives: a column that is
    text in the table but not in this partition takes each value's str(); a
    column that holds lists in the table wraps this partition's plain values
    into one-item lists; ints of a float column become doubles (rounded to
    nearest beyond 2**53, as a float64 column of pandas rounds them).
    """
    pa = _pyarrow()
    if column is None or pa.types.is_null(column.type):
        return pa.nulls(rows, target)
    source = column.type
    if source == target:
        return column
    if _is_text(target):
        if _is_text(source) or pa.types.is_integer(source):
            return column.cast(target)
        return pa.array([None if v is None else str(v) for v in column.to_pylist()], target)
    if _is_list(target):
        texts = _is_text(target.value_type)
        if _is_list(source) and not (texts and not _is_text(source.value_type)):
            return _cast(column, source.value_type, target)
        values = []
        for value in column.to_pylist():
            if value is not None and not isinstance(value, list):
                value = [value]
            if texts and value is not None:
                value = [None if e is None or isinstance(e, str) else str(e) for e in value]
            values.append(value)
        return pa.array(values, target)
    return _cast(column, source, target)


def _cast(column: Any, source: Any, target: Any) -> Any:
    pa = _pyarrow()
    target_value = target.value_type if _is_list(target) else target
    lossy = pa.types.is_integer(source) and pa.types.is_floating(target_value)
    return column.cast(target, safe=not lossy)


def _is_text(arrow_type: Any) -> bool:
    pa = _pyarrow()
    return bool(pa.types.is_string(arrow_type) or pa.types.is_large_string(arrow_type))


def _is_list(arrow_type: Any) -> bool:
    pa = _pyarrow()
    return bool(pa.types.is_list(arrow_type) or pa.types.is_large_list(arrow_type))
