"""Arrow streams to JSON rows, held to a plain-Python model of the rules.

Each row is parsed with every number kept as written (integers as int,
other numbers as Decimal, objects as lists of pairs so that order and
repeats count) and compared with a model built from pyarrow's own values:
an int must come back as that int, a float as the same double written as
a float, a decimal with every digit and its scale, bytes as base64, and
temporal values as the text Python's datetime and zoneinfo give them.
"""

import base64
import datetime as dt
import decimal
import json
import math
from zoneinfo import ZoneInfo

import numpy as np
import pandas as pd
import plyfold
import polars as pl
import pyarrow as pa
import pytest
from conftest import examples
from hypothesis import given, settings
from hypothesis import strategies as st
from plyfold._plyfold import _arrow_json_rows as rows_of


class Exact:
    """Equal to a parsed value of the same type and value only (1 is not True)."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return type(other) is type(self.value) and other == self.value

    def __repr__(self):
        return f"Exact({self.value!r})"


class Float:
    """Equal to a number written with a point or exponent that reads back as this double."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return isinstance(other, decimal.Decimal) and other == decimal.Decimal(repr(self.value))

    def __repr__(self):
        return f"Float({self.value!r})"


class Digits:
    """Equal to a number written with exactly these digits and this scale."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return isinstance(other, decimal.Decimal) and str(other) == str(self.value)

    def __repr__(self):
        return f"Digits({self.value!r})"


def parse(row):
    return json.loads(row, parse_float=decimal.Decimal, object_pairs_hook=list)


def fraction(value, per_second):
    """The digits after the point of value units (value < per_second), trailing zeros cut."""
    if value == 0:
        return ""
    width = len(str(per_second)) - 1
    return "." + str(value).rjust(width, "0").rstrip("0")


PER_SECOND = {"s": 1, "ms": 1000, "us": 10**6, "ns": 10**9}
EPOCH = dt.datetime(1970, 1, 1)


def wall_text(moment):
    return (
        f"{moment.year:04d}-{moment.month:02d}-{moment.day:02d}"
        f"T{moment.hour:02d}:{moment.minute:02d}:{moment.second:02d}"
    )


def timestamp_text(value, unit, zone):
    per = PER_SECOND[unit]
    seconds, rest = divmod(value, per)
    moment = EPOCH + dt.timedelta(seconds=seconds)
    if zone is None:
        return wall_text(moment) + fraction(rest, per)
    if zone == "UTC":
        return wall_text(moment) + fraction(rest, per) + "Z"
    tz = ZoneInfo(zone) if "/" in zone else dt.datetime.strptime(zone, "%z").tzinfo
    local = moment.replace(tzinfo=dt.UTC).astimezone(tz)
    offset = local.utcoffset()
    if offset % dt.timedelta(minutes=1):
        # A local mean time of whole seconds has no RFC 3339 offset: the
        # instant in UTC, its local offset unknown.
        return wall_text(moment) + fraction(rest, per) + "-00:00"
    sign = "-" if offset < dt.timedelta(0) else "+"
    minutes = abs(offset) // dt.timedelta(minutes=1)
    if offset == dt.timedelta(0) and zone != "UTC":
        offset_text = "+00:00"
    else:
        offset_text = f"{sign}{minutes // 60:02d}:{minutes % 60:02d}"
    return wall_text(local) + fraction(rest, per) + offset_text


def time_text(value, unit):
    per = PER_SECOND[unit]
    seconds, rest = divmod(value, per)
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}" + fraction(
        rest, per
    )


def model(value, typ):
    """The parsed form a value of Arrow type typ must take in a row."""
    if value is None:
        return None
    if pa.types.is_dictionary(typ):
        return model(value, typ.value_type)
    if pa.types.is_run_end_encoded(typ):
        return model(value, typ.value_type)
    if pa.types.is_boolean(typ) or pa.types.is_integer(typ):
        return Exact(value)
    if pa.types.is_floating(typ):
        value = float(value)
        return Float(value) if math.isfinite(value) else None
    if pa.types.is_decimal(typ):
        return Exact(int(value)) if typ.scale <= 0 else Digits(value)
    if pa.types.is_string(typ) or pa.types.is_large_string(typ) or pa.types.is_string_view(typ):
        return value
    if pa.types.is_binary(typ) or pa.types.is_large_binary(typ) or pa.types.is_binary_view(typ):
        return base64.b64encode(value).decode()
    if pa.types.is_fixed_size_binary(typ):
        return base64.b64encode(value).decode()
    if pa.types.is_struct(typ):
        return [
            (typ.field(i).name, model(value[typ.field(i).name], typ.field(i).type))
            for i in range(typ.num_fields)
        ]
    if pa.types.is_map(typ):
        return [(map_key(k, typ.key_type), model(v, typ.item_type)) for k, v in value]
    if (
        pa.types.is_list(typ)
        or pa.types.is_large_list(typ)
        or pa.types.is_fixed_size_list(typ)
        or pa.types.is_list_view(typ)
        or pa.types.is_large_list_view(typ)
    ):
        return [model(v, typ.value_type) for v in value]
    if pa.types.is_date32(typ):
        return value.isoformat()
    raise AssertionError(f"no model for {typ}")


def map_key(key, typ):
    if pa.types.is_string(typ) or pa.types.is_large_string(typ):
        return key
    return json.dumps(key)


def column_model(column):
    """The model of every cell of a chunked column, temporal ones from their integers."""
    typ = column.type
    if pa.types.is_timestamp(typ):
        ints = column.cast(pa.int64()).to_pylist()
        return [None if v is None else timestamp_text(v, typ.unit, typ.tz) for v in ints]
    if pa.types.is_time(typ):
        ints = column.cast(pa.int64() if typ.bit_width == 64 else pa.int32()).to_pylist()
        return [None if v is None else time_text(v, typ.unit) for v in ints]
    if pa.types.is_date64(typ):
        return [None if v is None else v.isoformat() for v in column.to_pylist()]
    return [model(v, typ) for v in column.to_pylist()]


def expected_rows(table):
    columns = [column_model(table.column(i)) for i in range(table.num_columns)]
    return (
        [list(zip(table.column_names, cells, strict=True)) for cells in zip(*columns, strict=True)]
        if columns
        else [[] for _ in range(table.num_rows)]
    )


def check(obj, table=None):
    """The rows of obj match the model of table (obj itself when it is a table)."""
    table = obj if table is None else table
    got = [parse(row) for row in rows_of(obj)]
    want = expected_rows(table)
    assert len(got) == len(want)
    for r, (g, w) in enumerate(zip(got, want, strict=True)):
        assert [tuple(p) for p in g] == [tuple(p) for p in w], f"row {r}"


def in_batches(table, sizes):
    """table cut into batches of the given sizes (0: an empty batch), the last taking the rest."""
    whole = table.combine_chunks().to_batches()
    if not whole:
        return table
    batches, start = [], 0
    for size in [*sizes, table.num_rows]:
        piece = table.slice(start, size).combine_chunks().to_batches()
        batches.extend(piece or [whole[0].slice(0, 0)])
        start += size
    return pa.Table.from_batches(batches, schema=table.schema)


def check_layouts(table):
    """The whole table, slices at several offsets, and batch cuts of several sizes."""
    check(table)
    n = table.num_rows
    for start, length in [(1, n - 1), (3, n - 5), (n // 2, 2), (n, 0)]:
        if length >= 0 and start <= n:
            check(table.slice(start, length))
    check(in_batches(table, [1, 2, 3]))
    check(in_batches(table, [n // 3, 0, 1]))


I64 = 2**63
SCALARS = [
    (pa.bool_(), [True, None, False, True, False, None, True, True]),
    (pa.int8(), [-128, 127, None, 0, -1, 5, None, 3]),
    (pa.uint8(), [0, 255, None, 1, 2, 3, 4, 5]),
    (pa.int16(), [-(2**15), 2**15 - 1, None, 0, 7, -7, 1, 2]),
    (pa.uint16(), [0, 2**16 - 1, None, 9, 8, 7, 6, 5]),
    (pa.int32(), [-(2**31), 2**31 - 1, None, 0, 1, -1, 2, 3]),
    (pa.uint32(), [0, 2**32 - 1, None, 4, 3, 2, 1, 0]),
    (pa.int64(), [-I64, I64 - 1, None, 0, 2**53 + 1, -(2**53) - 1, 10, 11]),
    (pa.uint64(), [0, 2 * I64 - 1, None, I64, 2**53 + 1, 1, 2, 3]),
    (
        pa.float64(),
        [
            0.1,
            -0.0,
            None,
            math.nan,
            math.inf,
            -math.inf,
            1e16,
            5e-324,
            2.0,
            1e300,
            123456.789,
            1e-7,
        ],
    ),
    (pa.float32(), [0.1, -0.0, None, math.nan, math.inf, 3.4028234663852886e38, 1e-45, 2.0]),
    (
        pa.float16(),
        [np.float16(v) for v in [0.1, -0.0, math.nan, math.inf, 65504.0, 6e-8, 2.0, 0.333]]
        + [None],
    ),
    (
        pa.decimal32(7, 2),
        [decimal.Decimal(v) for v in ["123.40", "-0.05", "0.00", "99999.99"]] + [None],
    ),
    (
        pa.decimal64(18, 0),
        [decimal.Decimal(v) for v in ["12340", "-1", "0", "999999999999999999"]] + [None],
    ),
    (pa.decimal64(10, -3), [decimal.Decimal(v) for v in ["12000", "-5000", "0"]] + [None]),
    (
        pa.decimal128(38, 10),
        [decimal.Decimal(v) for v in ["1.5", "-0.0000000001", "9" * 28 + "." + "9" * 10, "0"]]
        + [None],
    ),
    (
        pa.decimal256(76, 20),
        [decimal.Decimal(v) for v in ["-" + "9" * 56 + "." + "9" * 20, "1e-20", "7", "-7.25"]]
        + [None],
    ),
    (
        pa.string(),
        [
            "plain",
            "",
            None,
            'quote " back \\ slash',
            "\n\t\x01\x1f\x7f",
            "é漢字🎉",
            "\u2028",
            "x" * 300,
        ],
    ),
    (pa.large_string(), ["a", None, "", "ü" * 50, '"']),
    (
        pa.string_view(),
        ["short", "", None, "a string well past twelve bytes", "\x00\u00ed", "é" * 40],
    ),
    (pa.binary(), [b"", b"\x00\xff", None, b"abc", b"ab", b"a", bytes(range(256))]),
    (pa.large_binary(), [b"xyz", None, b"", b"\x80" * 7]),
    (pa.binary_view(), [b"tiny", None, b"", b"a binary value past twelve bytes"]),
    (pa.binary(3), [b"abc", None, b"\x00\x00\x00", b"\xff\xfe\xfd"]),
    (pa.null(), [None, None, None, None]),
    (
        pa.date32(),
        [
            dt.date(2024, 2, 29),
            None,
            dt.date(1, 1, 1),
            dt.date(9999, 12, 31),
            dt.date(1969, 12, 31),
        ],
    ),
]


@pytest.mark.parametrize("typ,values", SCALARS, ids=[str(t) for t, _ in SCALARS])
def test_scalar_columns(typ, values):
    # Beside an int column, so that rows and keys are assembled around it.
    values = (values * 3)[:20]
    table = pa.table({"v": pa.array(values, typ), "n": pa.array(range(len(values)))})
    check_layouts(table)


def test_float_text_reads_back_as_float():
    rows = rows_of(pa.table({"f": pa.array([2.0, 1e16, -0.0, 5e-324], pa.float64())}))
    assert rows == ['{"f":2.0}', '{"f":1e+16}', '{"f":-0.0}', '{"f":5e-324}']
    # float32 values are widened exactly, not printed from their own digits.
    assert rows_of(pa.table({"f": pa.array([0.1], pa.float32())})) == ['{"f":0.10000000149011612}']


def test_decimal_digits():
    cases = [
        (pa.decimal128(7, 2), "123.40", "123.40"),
        (pa.decimal128(7, 2), "-0.05", "-0.05"),
        (pa.decimal128(7, 3), "0", "0.000"),
        (pa.decimal128(5, -2), "12300", "12300"),
        (pa.decimal128(5, -2), "0", "0"),
        (pa.decimal128(38, 0), "-" + "9" * 38, "-" + "9" * 38),
    ]
    for typ, value, text in cases:
        assert rows_of(pa.table({"d": pa.array([decimal.Decimal(value)], typ)})) == [
            '{"d":' + text + "}"
        ]
    # The most negative unscaled integers of each width, built from their bits.
    for typ, width in [
        (pa.decimal32(9, 1), 32),
        (pa.decimal64(18, 1), 64),
        (pa.decimal128(38, 1), 128),
        (pa.decimal256(76, 1), 256),
    ]:
        most_negative = (1 << (width - 1)).to_bytes(width // 8, "little")
        array = pa.Array.from_buffers(typ, 1, [None, pa.py_buffer(most_negative)])
        digits = str(1 << (width - 1))
        assert rows_of(pa.table({"d": array})) == ['{"d":-' + digits[:-1] + "." + digits[-1] + "}"]


def test_keys_escaped_in_order_and_empty_tables():
    table = pa.table({'a"b': [1], "é\n": [2], "": [3], "z": [None]})
    assert rows_of(table) == ['{"a\\"b":1,"é\\n":2,"":3,"z":null}']
    assert rows_of(table.slice(1)) == []
    assert rows_of(pa.table({})) == []
    assert rows_of(pa.Table.from_batches([], schema=table.schema)) == []


ZONES = [None, "UTC", "+05:30", "-03:00", "Europe/Paris", "America/New_York", "Australia/Lord_Howe"]


@pytest.mark.parametrize("zone", ZONES)
@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_timestamps_against_zoneinfo(unit, zone):
    per = PER_SECOND[unit]
    seconds = [
        0,
        -1,
        951782400,
        1711846799,
        1711846800,
        1730595600,
        -2208988800,
        4102444800,
        1699999999,
        1234567890,
    ]
    values = [s * per + (k * 37 * per // 1000) % per for k, s in enumerate(seconds)] + [None, -1]
    table = pa.table({"ts": pa.array(values, pa.timestamp(unit, zone))})
    check_layouts(table)


def test_timestamp_out_of_range_names_column_and_row():
    good = pa.record_batch({"n": [1, 2], "ts": pa.array([0, 1], pa.timestamp("s", "UTC"))})
    bad = pa.record_batch(
        {"n": [3, 4], "ts": pa.array([2, 300_000_000_000], pa.timestamp("s", "UTC"))}
    )
    with pytest.raises(plyfold.PlyfoldError, match=r'Column "ts", row 3: .*year'):
        rows_of(pa.Table.from_batches([good, bad]))


def test_dates_times_durations_intervals():
    table = pa.table(
        {
            "d64": pa.array([dt.date(2024, 1, 31), None], pa.date64()),
            "t32s": pa.array([3661, None], pa.time32("s")),
            "t32ms": pa.array([86399999, 0], pa.time32("ms")),
            "t64us": pa.array([1, None], pa.time64("us")),
            "t64ns": pa.array([45296789000001, 0], pa.time64("ns")),
        }
    )
    check_layouts(table)
    cases = [
        (pa.duration("s"), 90, "PT90S"),
        (pa.duration("ms"), 1500, "PT1.5S"),
        (pa.duration("ms"), -1500, "-PT1.5S"),
        (pa.duration("us"), 0, "PT0S"),
        (pa.duration("ns"), 1, "PT0.000000001S"),
        (pa.month_day_nano_interval(), pa.MonthDayNano([1, -1, 0]), "P1M-1D"),
        (pa.month_day_nano_interval(), pa.MonthDayNano([0, 0, 1]), "PT0.000000001S"),
    ]
    for typ, value, text in cases:
        assert rows_of(pa.table({"x": pa.array([value, None], typ)})) == [
            '{"x":"' + text + '"}',
            '{"x":null}',
        ]


def test_unknown_zone_names_column_and_zone():
    table = pa.table({"ok": [1], "t": pa.array([1], pa.timestamp("us", "Mars/Olympus"))})
    with pytest.raises(plyfold.PlyfoldError, match=r'Column "t", row 0: .*Mars/Olympus'):
        rows_of(table)


def test_dictionary_columns():
    categories = pa.array(["red", "green", None, "blue"]).dictionary_encode()
    per_index = {
        f"by_{t}": pa.DictionaryArray.from_arrays(
            pa.array([2, None, 0, 1, 2, 0], t), pa.array(["x", "y", "z"])
        )
        for t in [pa.int8(), pa.uint16(), pa.int32(), pa.uint64()]
    }
    ints = pa.DictionaryArray.from_arrays(pa.array([1, 0, None, 1, 0, 1]), pa.array([10, 2**40]))
    table = pa.table(
        {"c": pa.concat_arrays([categories, categories.slice(1, 2)]), **per_index, "i": ints}
    )
    check_layouts(table)
    # Chunks with dictionaries of their own.
    chunked = pa.chunked_array(
        [
            pa.array(["a", "b", "a"]).dictionary_encode(),
            pa.array(["c", None, "d"]).dictionary_encode(),
        ]
    )
    check(pa.table({"c": chunked}))


def test_dictionary_index_outside_is_an_error():
    array = pa.DictionaryArray.from_arrays(
        pa.array([0, 5], pa.int8()), pa.array(["a", "b"]), safe=False
    )
    with pytest.raises(plyfold.PlyfoldError, match=r'Column "c".*dictionary index 5'):
        rows_of(pa.table({"c": array}))


NESTED_TYPE = pa.list_(
    pa.struct(
        [
            ("a", pa.int64()),
            ("b", pa.list_(pa.string())),
            ("m", pa.map_(pa.string(), pa.list_(pa.float64()))),
            ("s", pa.struct([("deep", pa.large_list(pa.binary()))])),
        ]
    )
)
NESTED_VALUES = [
    [{"a": 1, "b": ["x", None], "m": [("k", [1.5, None]), ("k", [])], "s": {"deep": [b"\x01"]}}],
    None,
    [],
    [None, {"a": None, "b": None, "m": None, "s": None}],
    [
        {"a": -2, "b": [], "m": [], "s": {"deep": None}},
        {"a": 3, "b": ["é"], "m": [("q", None)], "s": {"deep": []}},
    ],
]


def test_nested_lists_structs_maps():
    table = pa.table(
        {
            "n": pa.array(NESTED_VALUES * 4, NESTED_TYPE),
            "fixed": pa.array(
                [[1, 2], None, [3, None], [4, 5], [6, 7]] * 4, pa.list_(pa.int32(), 2)
            ),
            "view": pa.array([[1], None, [], [2, 3], [None]] * 4, pa.list_view(pa.int16())),
            "lview": pa.array(
                [["a"], [], None, ["b", "c"], ["d"]] * 4, pa.large_list_view(pa.string())
            ),
            "imap": pa.array(
                [[(1, "a"), (2, None)], None, [], [(-3, "c")], [(1, "a"), (1, "b")]] * 4,
                pa.map_(pa.int64(), pa.string()),
            ),
        }
    )
    check_layouts(table)


def test_nulls_at_every_level_and_sliced_children():
    # A struct column built from sliced children, with its own validity.
    child_a = pa.array([0, 1, 2, 3, 4, 5, None, 7]).slice(2)
    child_b = pa.array(["p", "q", "r", None, "t", "u", "v", "w"]).slice(2)
    mask = pa.array([False, True, False, False, True, False])
    struct = pa.StructArray.from_arrays([child_a, child_b], names=["a", "b"], mask=mask)
    offsets = pa.array([0, 2, 2, 5, 6], pa.int32())
    lists = pa.ListArray.from_arrays(offsets, struct, mask=pa.array([False, True, False, False]))
    table = pa.table({"l": lists.slice(1)})
    check(table)
    assert rows_of(pa.table({"l": lists}))[0] == '{"l":[{"a":2,"b":"r"},null]}'


def test_run_end_encoded_and_unions():
    ree = pa.RunEndEncodedArray.from_arrays(
        pa.array([2, 3, 7, 8], pa.int32()), pa.array(["a", None, "b", "c"])
    )
    ree16 = pa.RunEndEncodedArray.from_arrays(pa.array([4, 8], pa.int16()), pa.array([1.5, None]))
    sparse = pa.UnionArray.from_sparse(
        pa.array([0, 1, 0, 1, 1, 0, 0, 1], pa.int8()),
        [
            pa.array([1, 2, None, 4, 5, 6, 7, 8]),
            pa.array(["a", "b", "c", None, "e", "f", "g", "h"]),
        ],
    )
    dense = pa.UnionArray.from_dense(
        pa.array([0, 1, 0, 1, 1, 0, 0, 1], pa.int8()),
        pa.array([0, 0, 1, 1, 2, 2, 0, 3], pa.int32()),
        [pa.array([10, None, 30]), pa.array([[1], None, [], [4, 5]])],
    )
    table = pa.table({"ree": ree, "ree16": ree16, "sparse": sparse, "dense": dense})
    want = [
        [("ree", "a"), ("ree16", Float(1.5)), ("sparse", Exact(1)), ("dense", Exact(10))],
        [("ree", "a"), ("ree16", Float(1.5)), ("sparse", "b"), ("dense", [Exact(1)])],
        [("ree", None), ("ree16", Float(1.5)), ("sparse", None), ("dense", None)],
        [("ree", "b"), ("ree16", Float(1.5)), ("sparse", None), ("dense", None)],
        [("ree", "b"), ("ree16", None), ("sparse", "e"), ("dense", [])],
        [("ree", "b"), ("ree16", None), ("sparse", Exact(6)), ("dense", Exact(30))],
        [("ree", "b"), ("ree16", None), ("sparse", Exact(7)), ("dense", Exact(10))],
        [("ree", "c"), ("ree16", None), ("sparse", "h"), ("dense", [Exact(4), Exact(5)])],
    ]
    for start in range(8):
        got = [[tuple(p) for p in parse(r)] for r in rows_of(table.slice(start))]
        assert got == want[start:], start


def test_deep_nesting_has_no_recursion_limit():
    depth = 300
    typ = pa.int64()
    value = 7
    for _ in range(depth):
        typ = pa.list_(typ)
        value = [value]
    table = pa.table({"deep": pa.array([value, None], typ)})
    assert rows_of(table) == ['{"deep":' + "[" * depth + "7" + "]" * depth + "}", '{"deep":null}']


def bad_utf8_strings():
    # "ok", "b\xffd", "fine": made from raw buffers, as no builder accepts it.
    data = b"okb\xffdfine"
    offsets = np.array([0, 2, 5, 9], np.int32).tobytes()
    return pa.Array.from_buffers(pa.string(), 3, [None, pa.py_buffer(offsets), pa.py_buffer(data)])


def test_invalid_utf8_names_column_and_row():
    first = pa.record_batch({"n": [0, 1], "s": ["a", "b"]})
    second = pa.record_batch({"n": [2, 3, 4], "s": bad_utf8_strings()})
    with pytest.raises(
        plyfold.PlyfoldError, match=r'Column "s", row 3: the string is not valid UTF-8'
    ):
        rows_of(pa.Table.from_batches([first, second]))
    # Each string cut inside one character, though the bytes together are
    # well-formed.
    offsets = np.array([0, 1, 2, 3], np.int32).tobytes()
    split = pa.Array.from_buffers(
        pa.string(), 3, [None, pa.py_buffer(offsets), pa.py_buffer("aé".encode())]
    )
    with pytest.raises(plyfold.PlyfoldError, match=r'Column "s", row 1: .*UTF-8'):
        rows_of(pa.table({"s": split}))
    # Below a list: the path says which element.
    lists = pa.ListArray.from_arrays(pa.array([0, 1, 3], pa.int32()), bad_utf8_strings())
    with pytest.raises(plyfold.PlyfoldError, match=r'Column "l", row 1, at \[0\]: .*UTF-8'):
        rows_of(pa.table({"l": lists}))
    # Under a null slot, or outside the slice, the bad bytes are never written.
    masked = pa.ListArray.from_arrays(
        pa.array([0, 1, 3], pa.int32()), bad_utf8_strings(), mask=pa.array([False, True])
    )
    assert rows_of(pa.table({"l": masked})) == ['{"l":["ok"]}', '{"l":null}']
    assert rows_of(pa.table({"s": bad_utf8_strings()}).slice(2)) == ['{"s":"fine"}']
    # A dictionary's bad value counts only where a row uses it.
    unused = pa.DictionaryArray.from_arrays(pa.array([0, 2, None]), bad_utf8_strings())
    assert rows_of(pa.table({"c": unused})) == ['{"c":"ok"}', '{"c":"fine"}', '{"c":null}']
    used = pa.DictionaryArray.from_arrays(pa.array([0, 2, 1]), bad_utf8_strings())
    with pytest.raises(plyfold.PlyfoldError, match=r'Column "c", row 2: .*UTF-8'):
        rows_of(pa.table({"c": used}))
    view = pa.array(["fine", "also fine but long enough"], pa.string_view())
    assert rows_of(pa.table({"v": view})) == ['{"v":"fine"}', '{"v":"also fine but long enough"}']


def test_objects_without_a_stream_and_failing_streams():
    with pytest.raises(plyfold.PlyfoldError, match="no __arrow_c_stream__"):
        rows_of([{"a": 1}])

    class NotACapsule:
        def __arrow_c_stream__(self, requested_schema=None):
            return 42

    with pytest.raises(plyfold.PlyfoldError, match="not a capsule"):
        rows_of(NotACapsule())

    schema = pa.schema([("a", pa.int64())])

    def batches():
        yield pa.record_batch({"a": [1]}, schema=schema)
        raise ValueError("the source broke")

    reader = pa.RecordBatchReader.from_batches(schema, batches())
    with pytest.raises(plyfold.PlyfoldError, match="the source broke"):
        rows_of(reader)


@st.composite
def tables(draw):
    n = draw(st.integers(0, 40))
    nulls = st.none()
    kinds = {
        "i": st.integers(-(2**63), 2**63 - 1),
        "f": st.floats(allow_nan=True, allow_infinity=True),
        "s": st.text(max_size=20),
        "b": st.booleans(),
    }
    columns = {}
    for k in range(draw(st.integers(1, 4))):
        kind = draw(st.sampled_from(sorted(kinds)))
        values = draw(st.lists(kinds[kind] | nulls, min_size=n, max_size=n))
        typ = {"i": pa.int64(), "f": pa.float64(), "s": pa.string(), "b": pa.bool_()}[kind]
        columns[f"{kind}{k}"] = pa.array(values, typ)
    table = pa.table(columns)
    cuts = sorted(draw(st.lists(st.integers(0, n), max_size=4)))
    sizes = [b - a for a, b in zip([0, *cuts], cuts, strict=False)]
    start = draw(st.integers(0, n))
    return in_batches(table, sizes).slice(start)


@settings(max_examples=examples(200))
@given(tables())
def test_random_tables_match_the_model(table):
    check(table)


def test_pandas_frames():
    frame = pd.DataFrame(
        {
            "i": np.array([1, -(2**63), 2**63 - 1, 0], np.int64),
            "nullable": pd.array([1, None, 2**60 + 1, None], dtype="Int64"),
            "f": [0.1, math.nan, 1e16, -0.0],
            "naive": pd.to_datetime(
                ["2024-01-01 12:30:00.000001", None, "1901-12-13 20:45:52", "2262-04-11"],
                format="ISO8601",
            ),
            "aware": pd.to_datetime(
                ["2024-03-31 01:30", "2024-03-31 03:30", None, "1970-01-01 00:00"]
            ).tz_localize("Europe/Paris"),
            "cat": pd.Categorical(["a", "b", None, "a"]),
            "s": pd.Series(["x", None, "é", '"q"'], dtype=object),
        }
    )
    rows = [parse(r) for r in rows_of(frame)]
    assert [dict(r)["i"] for r in rows] == [1, -(2**63), 2**63 - 1, 0]
    assert [dict(r)["nullable"] for r in rows] == [1, None, 2**60 + 1, None]
    assert [dict(r)["f"] for r in rows] == [Float(0.1), None, Float(1e16), Float(-0.0)]
    assert [dict(r)["naive"] for r in rows] == [
        "2024-01-01T12:30:00.000001",
        None,
        "1901-12-13T20:45:52",
        "2262-04-11T00:00:00",
    ]
    assert [dict(r)["aware"] for r in rows] == [
        "2024-03-31T01:30:00+01:00",
        "2024-03-31T03:30:00+02:00",
        None,
        "1970-01-01T00:00:00+01:00",
    ]
    assert [dict(r)["cat"] for r in rows] == ["a", "b", None, "a"]
    assert [dict(r)["s"] for r in rows] == ["x", None, "é", '"q"']
    assert [[k for k, _ in r] for r in rows] == [list(frame.columns)] * 4


def test_polars_frames():
    frame = pl.DataFrame(
        {
            "i": pl.Series([1, None, 2**63 - 1], dtype=pl.Int64),
            "f": pl.Series([0.1, None, float("nan")], dtype=pl.Float64),
            "s": pl.Series(["short", None, "a string longer than twelve bytes"], dtype=pl.Utf8),
            "naive": pl.Series([dt.datetime(2024, 1, 1, 0, 0, 0, 5), None, dt.datetime(1, 1, 1)]),
            "aware": pl.Series(
                [dt.datetime(2024, 7, 1, 12), None, dt.datetime(1970, 1, 1)]
            ).dt.replace_time_zone("America/New_York"),
            "cat": pl.Series(["a", "b", "a"], dtype=pl.Categorical),
            "l": pl.Series([[1, 2], None, []], dtype=pl.List(pl.Int32)),
            "st": pl.Series([{"x": 1, "y": "a"}, None, {"x": None, "y": None}]),
            "bin": pl.Series([b"\x00\x01", None, b""], dtype=pl.Binary),
        }
    )
    rows = [dict(parse(r)) for r in rows_of(frame)]
    column = {name: [r[name] for r in rows] for name in frame.columns}
    assert column["i"] == [1, None, 2**63 - 1]
    assert column["f"] == [Float(0.1), None, None]
    assert column["s"] == ["short", None, "a string longer than twelve bytes"]
    assert column["naive"] == ["2024-01-01T00:00:00.000005", None, "0001-01-01T00:00:00"]
    assert column["aware"] == ["2024-07-01T12:00:00-04:00", None, "1970-01-01T00:00:00-05:00"]
    assert column["cat"] == ["a", "b", "a"]
    assert column["l"] == [[1, 2], None, []]
    assert column["st"] == [[("x", 1), ("y", "a")], None, [("x", None), ("y", None)]]
    assert column["bin"] == ["AAE=", None, ""]
    # polars' own stream, checked against pyarrow's reading of the same stream.
    check(frame, pa.table(frame))
