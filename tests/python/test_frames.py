"""DataFrames in through Arrow: every library's cells reach the engines as
the same exact JSON, and the result keeps the frame's labels. The expected
values are written out from the rules (the integer, the double, the RFC 3339
text of the instant), never made by the libraries' own JSON writers."""

import base64
import datetime as dt
import decimal
import json
import math

import pandas as pd
import plyfold
import plyfold._frames
import polars as pl
import pyarrow as pa
import pytest

INSTANT = dt.datetime(2024, 1, 2, 3, 4, 5, 123456, tzinfo=dt.UTC)


def rows_of(frame):
    """The JSON rows a frame reaches the engines as."""
    return plyfold._plyfold._arrow_json_rows(plyfold._frames.arrow_source(frame, library(frame)))


def library(frame):
    return type(frame).__module__.split(".")[0]


def same_instant_frames():
    naive = INSTANT.replace(tzinfo=None)
    return [
        pd.DataFrame({"t": pd.Series([INSTANT]).dt.tz_convert("Europe/Paris"), "n": [naive]}),
        pl.DataFrame({"t": [INSTANT], "n": [naive]}).with_columns(
            pl.col("t").dt.convert_time_zone("Europe/Paris")
        ),
        pa.table(
            {
                "t": pa.array([INSTANT], pa.timestamp("us", tz="Europe/Paris")),
                "n": pa.array([naive], pa.timestamp("us")),
            }
        ),
    ]


@pytest.mark.parametrize("frame", same_instant_frames(), ids=["pandas", "polars", "pyarrow"])
def test_one_instant_is_one_text_in_every_library(frame):
    # pandas' writer gave epoch milliseconds, polars' a space and no zone,
    # pyarrow's no zone: now the RFC 3339 text with every digit and the offset.
    row = json.loads(rows_of(frame)[0])
    assert row == {"t": "2024-01-02T04:04:05.123456+01:00", "n": "2024-01-02T03:04:05.123456"}
    # Carried through unchanged, each column comes back itself, in its type.
    flat = plyfold.Plyfold().flatten().execute(frame)
    assert flat.equals(frame)
    if isinstance(frame, pd.DataFrame):
        assert list(flat.dtypes) == list(frame.dtypes)
    else:
        assert flat.schema == frame.schema


BIG = 1234567890123456789


@pytest.mark.parametrize(
    "frame",
    [
        pd.DataFrame({"a": pd.array([BIG, None], dtype="Int64")}),
        pl.DataFrame({"a": [BIG, None]}),
        pa.table({"a": pa.array([BIG, None], pa.int64())}),
        pa.table({"a": pa.array([2**64 - 1, None], pa.uint64())}),
    ],
    ids=["pandas Int64", "polars Int64", "pyarrow int64", "pyarrow uint64"],
)
def test_integers_with_gaps_keep_every_digit(frame):
    value = frame["a"][0]
    value = value.as_py() if hasattr(value, "as_py") else int(value)
    assert [json.loads(r) for r in rows_of(frame)] == [{"a": value}, {"a": None}]


def test_floats_in_pandas_object_cells_keep_every_digit():
    # to_json wrote 15 digits: 1.2345678901234568e-15 became 1e-15 and the
    # largest double inf.
    frame = pd.DataFrame(
        {"o": [{"x": 1.2345678901234568e-15}, {"x": 1.7976931348623157e308}, [0.1, 2.0]]}
    )
    rows = [json.loads(r) for r in rows_of(frame)]
    assert rows == [
        {"o": {"x": 1.2345678901234568e-15}},
        {"o": {"x": 1.7976931348623157e308}},
        {"o": [0.1, 2.0]},
    ]
    flat = plyfold.Plyfold().flatten().execute(frame)
    assert flat["o.x"].tolist()[:2] == [1.2345678901234568e-15, 1.7976931348623157e308]


def test_pandas_object_column_mixing_kinds_keeps_each_kind():
    # Letting Arrow infer one type would make 1 a float beside 1.5, or fail
    # on a dict beside a str.
    frame = pd.DataFrame({"o": [1, 1.5, "x", {"k": None}, None, True, 2**70]})
    assert [json.loads(r)["o"] for r in rows_of(frame)] == [
        1,
        1.5,
        "x",
        {"k": None},
        None,
        True,
        2**70,
    ]


@pytest.mark.parametrize(
    ("column", "expected"),
    [
        (pa.array([decimal.Decimal("123.40"), None], pa.decimal128(5, 2)), ["123.40", None]),
        (pa.array([b"\x00\xff", None]), [base64.b64encode(b"\x00\xff").decode(), None]),
        (pa.array([dt.timedelta(seconds=90, microseconds=500000)], pa.duration("us")), ["PT90.5S"]),
        (
            pa.array([1_704_164_645_123_456_789], pa.timestamp("ns")),
            ["2024-01-02T03:04:05.123456789"],
        ),
        (pa.array([dt.date(2024, 1, 2)]), ["2024-01-02"]),
        (pa.array(["u", "v", "u"]).dictionary_encode(), ["u", "v", "u"]),
        (pa.array([float("nan"), math.inf, -0.0], pa.float64()), [None, None, -0.0]),
        (pa.array([0.1], pa.float32()), [float(pa.scalar(0.1, pa.float32()).as_py())]),
    ],
    ids=[
        "decimal",
        "binary",
        "duration",
        "timestamp ns",
        "date",
        "dictionary",
        "nan inf",
        "float32",
    ],
)
def test_pyarrow_columns_that_failed_or_changed(column, expected):
    table = pa.table({"c": column})
    texts = rows_of(table)
    if pa.types.is_decimal(column.type):
        got = [json.loads(t, parse_float=decimal.Decimal)["c"] for t in texts]
        assert [None if g is None else str(g) for g in got] == expected
    else:
        assert [json.loads(t)["c"] for t in texts] == expected
    # The engines take every such row.
    plyfold.Plyfold().normal().execute(table)


def test_polars_binary_is_base64_not_a_panic():
    frame = pl.DataFrame({"b": [b"\x00\xff", None]}, schema={"b": pl.Binary})
    assert [json.loads(r) for r in rows_of(frame)] == [{"b": "AP8="}, {"b": None}]
    out = plyfold.Plyfold().flatten().execute(frame)
    assert out.schema == frame.schema and out.to_dicts() == frame.to_dicts()  # carried through


def test_a_cell_without_json_text_names_its_column_and_row():
    table = pa.table(
        {"ok": [1, 2], "ts": pa.array([0, 253_402_300_800_000_000], pa.timestamp("us"))}
    )
    with pytest.raises(plyfold.PlyfoldError, match=r'Column "ts", row 1'):
        plyfold.Plyfold().flatten().execute(table)
    frame = pd.DataFrame({"o": [{"a": 1}, b"\xff"]})
    with pytest.raises(plyfold.PlyfoldError, match=r'Column "o", row 1'):
        plyfold.Plyfold().flatten().execute(frame)


def test_polars_types_come_from_every_row():
    # 100 rows of {"x":1} then {"x":1.5}: polars typed the column from the
    # first 100 and turned 1.5 into 1.
    frame = pl.DataFrame({"u": ['{"x":1}'] * 100 + ['{"x":1.5}']})
    out = plyfold.Plyfold().flatten().execute(frame)
    assert out["u.x"].to_list() == [1] * 100 + [1.5]


def test_pandas_index_and_series_name_come_back():
    frame = pd.DataFrame({"u": ['{"a":1}', '{"a":2}', '{"a":3}']}, index=["x", "y", "z"]).iloc[
        [2, 0]
    ]
    out = plyfold.Plyfold().flatten().execute(frame)
    assert out.index.tolist() == ["z", "x"]
    assert out["u.a"].tolist() == [3, 1]
    frame["b"] = 0
    frame["b"] = out["u.a"]  # assigned back by label: each value on its own row
    assert frame["b"].tolist() == [3, 1]

    series = pd.Series(['{"a":{"b":1}}', '{"a":{"b":2}}'], index=[5, 9], name="payload")
    out = plyfold.Plyfold().flatten().execute(series)
    assert out.index.tolist() == [5, 9] and out.name == "payload"
    assert out.tolist() == ['{"a.b":1}', '{"a.b":2}']

    out = plyfold.Plyfold().flatten().execute(pl.Series("payload", ['{"a":{"b":1}}']))
    assert out.name == "payload"


def test_a_json_column_is_read_as_json_and_must_be_json():
    # Arrow's JSON extension type: the texts are the values, as pandas
    # object columns arrive.
    texts = ['{"a":[1,2.5]}', "null", '"s"', None]
    table = pa.table({"j": pa.array(texts, pa.json_(pa.string()))})
    assert [json.loads(r)["j"] for r in rows_of(table)] == [{"a": [1, 2.5]}, None, "s", None]
    bad = pa.table({"j": pa.array(['{"a":1}', "{a:1}"], pa.json_(pa.string()))})
    with pytest.raises(plyfold.PlyfoldError, match=r'Column "j", row 1: .*not one JSON value'):
        plyfold.Plyfold().flatten().execute(bad)
