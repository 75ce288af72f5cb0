"""What crosses the DataFrame boundary comes back whole: every row, every float
bit-exact, text and keys as written, integers as large as each library can
hold (and never a changed value where it cannot), and a failure that raises
with nothing partial."""

import decimal
import math
import struct

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import given
from hypothesis import strategies as st
from plyfold import Plyfold, PlyfoldError

LIBRARIES = ["pandas", "polars", "pyarrow"]

FLOATS = [
    0.30000000000000004,
    3.141592653589793,
    0.1 + 0.7,
    5e-324,
    2.2250738585072014e-308,
    1.7976931348623157e308,
    -0.0,
    1e-20,
    123456789.12345679,
    2.0,
    1e16,
    -1.5e-7,
]


def bits(values):
    """Floats as their bytes (so -0.0 and 0.0 differ); missing values as None."""
    return [
        None if v is None or (isinstance(v, float) and math.isnan(v)) else struct.pack("<d", v)
        for v in values
    ]


def frame_of(library, columns):
    if library == "pandas":
        return pd.DataFrame(columns)
    if library == "polars":
        return pl.DataFrame(columns)
    return pa.table(columns)


def columns_of(result):
    """{column: values} of a result table, missing cells as None."""
    if isinstance(result, pd.DataFrame):
        return {
            name: [
                None if v is pd.NA or (isinstance(v, float) and math.isnan(v)) else v
                for v in result[name].tolist()
            ]
            for name in result.columns
        }
    if isinstance(result, pl.DataFrame):
        return result.to_dict(as_series=False)
    return result.to_pydict()


def row_count(result):
    return result.num_rows if isinstance(result, pa.Table) else result.shape[0]


# --- floats -------------------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
@pytest.mark.parametrize(
    "dtype",
    ["float64", "float32", "Float64", "double[pyarrow]", "Sparse[float64]", "category", "object"],
)
@pytest.mark.parametrize("normalise", [False, True])
def test_pandas_floats_come_back_bit_exact(flat, dtype, normalise):
    column = pd.Series(FLOATS + [None], dtype=dtype)
    # What the frame holds, as doubles; infinities (float32 overflow) are
    # written as null like NaN.
    doubles = column.to_numpy("float64", na_value=np.nan)
    held = [v if math.isfinite(v) else None for v in doubles]
    result = flat.execute(pd.DataFrame({"f": column}), normalise=normalise)
    if not normalise and dtype != "object":
        # Carried through unchanged: the frame's own column comes back, its
        # infinities too (an object column of floats is typed from its values).
        held = [None if math.isnan(v) else v for v in doubles]
    assert bits(result["f"].tolist()) == bits(held)


@pytest.mark.filterwarnings("ignore:The default formatting of datetime")
def test_exact_floats_keep_everything_else_the_writer_writes(flat):
    key = 'k\u00e9 "q" \\\n\U0001f600'
    frame = pd.DataFrame(
        {
            "when": pd.to_datetime(["2020-01-01", None]),
            key: [0.30000000000000004, float("nan")],
            "i": [2**63 - 1, -1],
            "mixed": [0.1 + 0.2, "x"],
            "nested": [{"g": 0.5}, {"g": 0.1 + 0.2}],
            "f": [1.0, 2.0],
        }
    )
    result = flat.execute(frame)
    assert list(result.columns) == ["when", key, "i", "mixed", "nested.g", "f"]
    # Carried through unchanged: the frame's own datetime column comes back.
    assert result["when"].equals(frame["when"])
    assert {k: v for k, v in columns_of(result).items() if k != "when"} == {
        key: [0.30000000000000004, None],
        "i": [2**63 - 1, -1],
        "mixed": ["0.30000000000000004", "x"],  # a float beside a str: text, every digit
        "nested.g": [0.5, 0.30000000000000004],  # floats inside a dict cell too
        "f": [1.0, 2.0],
    }
    assert result["f"].dtype == np.float64  # 1.0 still reads as a float


@given(st.lists(st.floats(allow_nan=False, allow_infinity=False), min_size=1, max_size=40))
def test_any_float_column_round_trips_bit_exact(values):
    result = Plyfold().flatten().execute(pd.DataFrame({"f": values, "g": values[::-1]}))
    assert bits(result["f"].tolist()) == bits(values)
    assert bits(result["g"].tolist()) == bits(values[::-1])


def test_spark_frames_keep_floats_and_rows_without_columns(spark, flat):
    from pyspark.sql.types import StructType

    frame = spark.createDataFrame([(v,) for v in FLOATS], "f double")
    result = flat.execute(frame)
    assert bits([row.f for row in result.collect()]) == bits(FLOATS)
    empty = flat.execute(["{}", {}, "{}"], normalise=True, target="pyspark")
    assert empty.schema == StructType() and empty.count() == 3


# --- rows ---------------------------------------------------------------------------------


@pytest.mark.parametrize("target", [None, *LIBRARIES])
@pytest.mark.parametrize(
    "obj,given",
    [
        (Plyfold().flatten(), ["{}", {}]),
        (Plyfold().flatten().remove_nulls(True), ['{"a":null}', '{"b":{"c":null}}', "{}"]),
        (Plyfold().flatten().exclude_key("a"), ['{"a":1}', {"a": {"b": 2}}]),
    ],
)
def test_wide_tables_of_empty_rows_keep_their_rows(obj, given, target):
    result = obj.execute(given, normalise=True, target=target)
    assert row_count(result) == len(given)
    assert columns_of(result) == {}


@pytest.mark.parametrize("target", LIBRARIES)
def test_empty_rows_among_others_are_rows_of_missing_values(flat, target):
    result = flat.execute(['{"a":1}', "{}", '{"b":"x"}', {}], normalise=True, target=target)
    assert columns_of(result) == {"a": [1, None, None, None], "b": [None, None, "x", None]}


@pytest.mark.parametrize(
    "frame",
    [
        pd.DataFrame(index=range(3)),
        pl.DataFrame(height=3),
        pa.table({"x": [1, 2, 3]}).select([]),
    ],
    ids=LIBRARIES,
)
@pytest.mark.parametrize("normalise", [False, True])
def test_frames_without_columns_keep_their_rows(flat, frame, normalise):
    result = flat.execute(frame, normalise=normalise)
    assert type(result) is type(frame)
    assert row_count(result) == 3


# --- text and keys ------------------------------------------------------------------------

KEY = 'k\u00e9 "q" \\\n\U0001f600'
TEXTS = ["\u2028\U0001f600", "tab\t\x01", 'quote " back \\']
CELLS = [
    '{"s": "\\u00e9\\n\\"\\ud83d\\ude00\\u2028\\t\\\\", "k\\u00e9y\\"": "\u00fc", '
    '"n": {"\\u0001": 1}}',
    '{"s": "\u4e2d\u6587", "n": {"\\u0001": 2}}',
    '{"s": "", "k\\u00e9y\\"": "\\/"}',
]


@pytest.mark.parametrize("library", LIBRARIES)
@pytest.mark.parametrize("normalise", [False, True])
def test_non_ascii_and_escapes_in_cells_and_keys(flat, library, normalise):
    result = flat.execute(frame_of(library, {KEY: TEXTS, "doc": CELLS}), normalise=normalise)
    assert columns_of(result) == {
        KEY: TEXTS,
        "doc.s": ['\u00e9\n"\U0001f600\u2028\t\\', "\u4e2d\u6587", ""],
        'doc.k\u00e9y"': ["\u00fc", None, "/"],
        "doc.n.\x01": [1, 2, None],
    }


# --- integers -----------------------------------------------------------------------------

BIG = [2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, 2**70, -(2**63) - 1, 2**127, -(2**127)]


def wide_table_cells(value):
    """The cells a wide table holds for the column [value, 1], by the rule:
    int64 or uint64 as they are, decimal128(38, 0) up to 38 digits, text
    beyond."""
    if -(2**63) <= value < 2**64:
        return [value, 1]
    if len(str(abs(value))) <= 38:
        return [decimal.Decimal(value), decimal.Decimal(1)]
    return [str(value), "1"]


@pytest.mark.parametrize("value", BIG)
@pytest.mark.parametrize("library", LIBRARIES)
@pytest.mark.parametrize("normalise", [False, True])
def test_big_integers_are_held_exactly(flat, library, value, normalise):
    # A flattened frame is typed as a wide table is: every library holds the
    # column of the core's type, exactly.
    frame = frame_of(library, {"doc": [f'{{"n": {value}}}', '{"n": 1}']})
    values = columns_of(flat.execute(frame, normalise=normalise))["doc.n"]
    expected = wide_table_cells(value)
    assert values == expected
    assert [type(v) for v in values] == [type(v) for v in expected]


def test_ints_that_no_float_holds_beside_floats_are_text(flat):
    # A double does not hold 2**53 + 1: the column is text, every digit kept.
    table = flat.execute(['{"a":9007199254740993}', '{"a":0.5}'], normalise=True, target="polars")
    assert table["a"].to_list() == ["9007199254740993", "0.5"]
    table = flat.execute(['{"a":9007199254740992}', '{"a":0.5}'], normalise=True, target="polars")
    assert table["a"].to_list() == [9007199254740992.0, 0.5]


# --- failures -----------------------------------------------------------------------------


class DataFrame:
    """A table of some other library, giving its records through to_dict."""

    def __init__(self, records):
        self.records = records
        self.columns = []

    def to_dict(self, orient):
        return list(self.records)


@pytest.mark.parametrize(
    "make,bad,good,error,message",
    [
        (
            lambda: Plyfold().unflatten().max_array_index(3),
            DataFrame([{"a.0": 1}, {"a.9": 1}, {"a.1": 1}]),
            DataFrame([{"a.0": 1}]),
            PlyfoldError,
            r"^Failed to process DataFrame: \[E006\].* at index 1:",
        ),
        (
            lambda: Plyfold().flatten(),
            pa.table({"t": pa.array([0, 253_402_300_800], pa.timestamp("s"))}),
            pa.table({"d": pa.array([decimal.Decimal("1.5")], pa.decimal128(5, 2))}),
            PlyfoldError,
            r'Column "t", row 1: ',
        ),
        (
            lambda: Plyfold().flatten(),
            pd.Series(['{"a":1}', "{bad", '{"a":3}']),
            pd.Series(['{"a":1}']),
            PlyfoldError,
            r"^Failed to process JSON: \[E006\].* at index 1:",
        ),
    ],
    ids=["processing", "conversion", "wide-table"],
)
def test_a_failure_mid_batch_raises_and_leaves_the_object_usable(make, bad, good, error, message):
    obj = make()
    normalise = isinstance(bad, pd.Series)
    with pytest.raises(error, match=message):
        obj.execute(bad, normalise=normalise)
    result = obj.execute(good, normalise=normalise)
    assert (len(result) if isinstance(result, list) else row_count(result)) == 1
