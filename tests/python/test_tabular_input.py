"""DataFrame and Series input of execute(): classification, conversion to JSON
rows, expansion of JSON-string columns, and rebuilding in the input's library."""

import json
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from conftest import run_python
from hypothesis import given
from hypothesis import strategies as st
from plyfold import Plyfold, PlyfoldError

INVALID_INPUT = (
    "json_input must be a JSON string, Python dict, list of JSON strings, or list of Python dicts"
)
BAD_SERIES_ITEM = "Series items must be either JSON strings or Python dictionaries"


def expansion_warning(count, column):
    return (
        f'JSON-string column expansion: {count} row(s) in column "{column}" looked like JSON in '
        "a sample but failed to parse and were left as their original string value"
    )


# ---------------------------------------------------------------------------
# Classification, observed through the methods execute() calls.

CALLS = []


def _to_json(self, **kwargs):
    CALLS.append(("to_json", kwargs.get("orient"), kwargs.get("lines")))
    return '{"a":{"b":1}}\n'


def _to_dict(self, **kwargs):
    CALLS.append(("to_dict", kwargs.get("orient")))
    return [{"a": {"b": 1}}]


def _write_ndjson(self):
    CALLS.append(("write_ndjson",))
    return '{"a":{"b":1}}\n'


def _to_pylist(self):
    CALLS.append(("to_pylist",))
    return [{"a": {"b": 1}}]


def _to_list(self):
    CALLS.append(("to_list",))
    return ['{"a":{"b":1}}']


def _tolist(self):
    CALLS.append(("tolist",))
    return ['{"a":{"b":1}}']


def _to_pandas(self):
    CALLS.append(("toPandas",))
    return pd.Series(['{"a":{"b":1}}'])


def _arrow_c_stream(self, requested_schema=None):
    CALLS.append(("__arrow_c_stream__",))
    return pa.table({"a": [{"b": 1}]}).__arrow_c_stream__()


def _to_pandas_snake(self):
    CALLS.append(("to_pandas",))
    return pd.Series(['{"a":{"b":1}}'])


def make(module, name, *members, **extra):
    """An instance of a class called `name` defined in `module`, with the
    listed members (methods that record their calls, or plain attributes)."""
    table = {
        "to_json": _to_json,
        "to_dict": _to_dict,
        "write_ndjson": _write_ndjson,
        "to_pylist": _to_pylist,
        "to_list": _to_list,
        "tolist": _tolist,
        "toPandas": _to_pandas,
        "to_pandas": _to_pandas_snake,
        "__arrow_c_stream__": _arrow_c_stream,
        "columns": ["a"],
        "dtype": "object",
    }
    attrs = {"__module__": module, **{m: table[m] for m in members}, **extra}
    return type(name, (), attrs)()


FRAME_RECORD = [{"a.b": 1}]
SERIES_TEXT = ['{"a.b":1}']


@pytest.mark.parametrize(
    "module, name, members, calls, expected",
    [
        # DataFrames of the three libraries are read through their Arrow stream
        (
            "pyarrow.lib",
            "Table",
            ["to_pylist", "__arrow_c_stream__"],
            [("__arrow_c_stream__",)],
            pa.Table,
        ),
        (
            "pandas.core.frame",
            "DataFrame",
            ["to_json", "to_dict", "columns", "__arrow_c_stream__"],
            [("__arrow_c_stream__",)],
            pd.DataFrame,
        ),
        (
            "polars.dataframe",
            "DataFrame",
            ["columns", "write_ndjson", "__arrow_c_stream__"],
            [("__arrow_c_stream__",)],
            pl.DataFrame,
        ),
        ("mylib.frames", "DataFrame", ["to_dict"], [("to_dict", "records")], FRAME_RECORD),
        (
            "mylib.frames",
            "DataFrame",
            ["columns", "to_json", "to_dict"],
            [("to_json", "records", True)],
            FRAME_RECORD,
        ),
        (
            "mylib.frames",
            "DataFrame",
            ["columns", "to_json"],
            [("to_json", "records", True)],
            FRAME_RECORD,
        ),
        # "DataFrame" with columns only, or with to_json but neither to_dict nor columns
        ("mylib.frames", "DataFrame", ["columns"], [], ValueError),
        ("mylib.frames", "DataFrame", ["to_json"], [], ValueError),
        # the class name decides, exactly and case-sensitively
        ("pandas.core.frame", "Dataframe", ["to_json", "to_dict", "columns"], [], ValueError),
        ("mylib.frames", "Table", ["to_dict", "to_pylist"], [], ValueError),
        # Series
        ("pyarrow.lib", "ChunkedArray", ["to_pylist"], [("to_pylist",)], pa.Array),
        ("pyarrow.lib", "Scalarish", ["to_pylist"], [("to_pylist",)], pa.Array),
        ("pyarrow.lib", "Scalarish", [], [], ValueError),
        ("pandas.core.series", "Series", ["to_list", "tolist"], [("to_list",)], pd.Series),
        ("pandas.core.series", "Series", ["tolist"], [("tolist",)], pd.Series),
        ("polars.series", "Series", ["to_list", "dtype"], [("to_list",)], pl.Series),
        ("pyspark.pandas.series", "Series", ["dtype", "toPandas"], [("toPandas",)], SERIES_TEXT),
        # pandas-on-Spark Series only have to_pandas
        (
            "pyspark.pandas.series",
            "Series",
            ["to_list", "to_pandas"],
            [("to_pandas",)],
            SERIES_TEXT,
        ),
        ("mylib.series", "Series", ["tolist"], [("tolist",)], SERIES_TEXT),
        ("mylib.series", "Series", ["dtype"], [], ValueError),
        ("mylib.series", "Column", ["to_list"], [], ValueError),
        # a pyarrow array wins over the DataFrame rules
        ("pyarrow.lib", "DataFrameArray", ["to_pylist", "to_dict"], [("to_pylist",)], pa.Array),
    ],
)
def test_classification_routes_input(flat, module, name, members, calls, expected):
    obj = make(module, name, *members)
    CALLS.clear()
    if expected is ValueError:
        with pytest.raises(ValueError, match=f"^{INVALID_INPUT}$"):
            flat.execute(obj)
        assert CALLS == []
        return
    result = flat.execute(obj)
    assert CALLS == calls
    if isinstance(expected, list):
        assert result == expected
    else:
        assert isinstance(result, expected)


class Boom(Exception):
    pass


def _raises(error):
    def get(self):
        raise error

    return property(get)


@pytest.mark.parametrize(
    "make_obj, outcome",
    [
        # AttributeError from an attribute read means "absent"
        (
            lambda: make("mylib", "DataFrame", "to_json", columns=_raises(AttributeError("no"))),
            ValueError,
        ),
        (
            lambda: make("mylib", "DataFrame", "columns", to_dict=_raises(AttributeError("no"))),
            ValueError,
        ),
        # every other exception is raised, even when the answer is already known
        (lambda: make("mylib", "DataFrame", "to_dict", columns=_raises(Boom("columns"))), Boom),
        (lambda: make("mylib", "Series", "to_list", dtype=_raises(Boom("dtype"))), Boom),
        (lambda: make("pyarrow.x", "Thing", to_pylist=_raises(Boom("pylist"))), Boom),
        (lambda: make("mylib", "Thing", __class__=_raises(Boom("class"))), Boom),
    ],
)
def test_attribute_tests_discard_only_attribute_errors(flat, make_obj, outcome):
    with pytest.raises(outcome):
        flat.execute(make_obj())


def fake_class(module, name):
    return property(lambda self: SimpleNamespace(__module__=module, __name__=name))


@pytest.mark.parametrize(
    "module, name, expected",
    [
        # a module that is not a str matches nothing: the generic route
        (b"pandas", "DataFrame", FRAME_RECORD),
        (None, "DataFrame", FRAME_RECORD),
        # a name that is not a str is never "DataFrame"
        ("pandas", 7, ValueError),
    ],
)
def test_class_texts_that_are_not_str_are_absent(flat, module, name, expected):
    obj = make("mylib", "Thing", "to_dict", __class__=fake_class(module, name))
    if expected is ValueError:
        with pytest.raises(ValueError, match=f"^{INVALID_INPUT}$"):
            flat.execute(obj)
    else:
        assert flat.execute(obj) == expected


def test_execute_to_output_never_takes_tables(flat):
    with pytest.raises(ValueError, match="DataFrame, Series, list of JSON strings"):
        flat.execute_to_output(pd.DataFrame({"a": [1]}))


# ---------------------------------------------------------------------------
# Generic DataFrames: to_json first, to_dict after it.


def generic_frame(to_json=None, to_dict=None):
    attrs = {"columns": ["a"]}
    if to_json is not None:
        attrs["to_json"] = lambda self, **kw: to_json(kw)
    if to_dict is not None:
        attrs["to_dict"] = lambda self, **kw: to_dict(kw)
    return type("DataFrame", (), {"__module__": "mylib", **attrs})()


def test_generic_to_json_lines_are_split(flat):
    text = (
        '{"a":{"b":1}}\r\n'
        "\n"
        "  \t\r\n"
        "\u00a0\u3000\u2028\n"  # Unicode white space only
        ' {"c":{"d":"\u00e9"}} \n'  # leading and trailing blanks are kept
        '{"e":[1,2]}'  # no final line feed
    )
    seen = []
    frame = generic_frame(to_json=lambda kw: seen.append(kw) or text)
    assert flat.execute(frame) == [{"a.b": 1}, {"c.d": "\u00e9"}, {"e.0": 1, "e.1": 2}]
    assert seen == [{"orient": "records", "lines": True}]


@pytest.mark.parametrize(
    "to_json",
    [
        lambda kw: 1 / 0,
        lambda kw: b'{"a":1}',
        lambda kw: None,
    ],
    ids=["raises", "bytes", "none"],
)
def test_generic_to_json_failure_falls_back_to_to_dict(flat, to_json):
    seen = []
    frame = generic_frame(to_json=to_json, to_dict=lambda kw: seen.append(kw) or [{"x": {"y": 2}}])
    assert flat.execute(frame) == [{"x.y": 2}]
    assert seen == [{"orient": "records"}]


def test_generic_without_usable_to_json_or_to_dict(flat):
    frame = generic_frame(to_json=lambda kw: 5)
    with pytest.raises(PlyfoldError, match=r"^Generic DataFrame must have to_dict\(\) method$"):
        flat.execute(frame)


def test_generic_to_json_keyboard_interrupt_is_not_swallowed(flat):
    def interrupt(kw):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        flat.execute(generic_frame(to_json=interrupt, to_dict=lambda kw: [{"a": 1}]))


@pytest.mark.parametrize(
    "records, error, message",
    [
        ({"a": 1}, TypeError, "to_dict"),
        ([{"a": 1}, {"b": object()}], PlyfoldError, "^Failed to convert record: TypeError: "),
    ],
)
def test_generic_to_dict_errors(flat, records, error, message):
    with pytest.raises(error, match=message):
        flat.execute(generic_frame(to_dict=lambda kw: records))


def test_records_need_not_be_dicts(flat):
    # Each element is whatever JSON the codec makes of it.
    frame = generic_frame(to_dict=lambda kw: [{"a": {"b": 1}}, [1, {"c": 2}]])
    assert flat.execute(frame) == [{"a.b": 1}, {"0": 1, "1.c": 2}]


@pytest.mark.parametrize(
    "module, name, members",
    [
        ("pyarrow.lib", "Table", {"to_pylist": lambda self: [{"a": 1}]}),
        ("pandas.x", "DataFrame", {"columns": 1, "to_json": lambda self, **kw: '{"a":1}'}),
        ("polars.x", "DataFrame", {"columns": 1, "write_ndjson": lambda self: '{"a":1}'}),
    ],
)
def test_a_frame_without_an_arrow_stream_is_refused(flat, module, name, members):
    # The libraries' own writers are not asked: they change values.
    obj = make(module, name, **members)
    with pytest.raises(
        PlyfoldError, match="cannot be read as a table: it has no __arrow_c_stream__"
    ):
        flat.execute(obj)


@pytest.mark.parametrize(
    "stream, error",
    [
        (lambda self, requested_schema=None: b'{"a":1}', PlyfoldError),
        (lambda self, requested_schema=None: 1 / 0, PlyfoldError),
        (
            lambda self, requested_schema=None: (_ for _ in ()).throw(KeyboardInterrupt),
            KeyboardInterrupt,
        ),
    ],
    ids=["not a capsule", "raises", "interrupted"],
)
def test_a_failing_arrow_stream_is_a_plyfold_error(flat, stream, error):
    obj = make("polars.x", "DataFrame", "columns", __arrow_c_stream__=stream)
    with pytest.raises(error):
        flat.execute(obj)


# ---------------------------------------------------------------------------
# Round trips through the real libraries.

TRICKY = ["caf\u00e9 \U0001f600", 'quote " back \\ slash', "tab\tnew\nline\r\x01", "\u2028"]


def test_pandas_round_trip_keeps_rows_and_values(flat):
    columns = {
        "s": TRICKY,
        "big": [2**53 + 1, -(2**63), 2**63 - 1, 0],
        "u": [2**64 - 1, 0, 1, 2],
        "f": [0.1, -2.5, 1e-20, 123456.789],
    }
    frame = pd.DataFrame({**columns, "u": np.array(columns["u"], dtype="uint64")})
    frame["n"] = [None, "x", None, "y"]
    result = flat.execute(frame)
    assert isinstance(result, pd.DataFrame)
    assert {name: result[name].tolist() for name in columns} == columns
    assert result["n"].isna().tolist() == [True, False, True, False]
    assert result["n"][1] == "x"


def test_pandas_floats_keep_fifteen_digits(flat):
    # pandas' writer keeps 10 decimals unless asked for more (15 at most).
    values = [3.141592653589793, 0.123456789012345, 12345.678901234567]
    result = flat.execute(pd.DataFrame({"f": values}))
    assert result["f"].tolist() == values


def test_polars_round_trip(flat):
    frame = pl.DataFrame(
        {
            "s": TRICKY,
            "u": pl.Series([2**64 - 1, 0, 1, 2], dtype=pl.UInt64),
            "i": pl.Series([2**63 - 1, -(2**63), 2**53 + 1, 0], dtype=pl.Int64),
            "f": [0.1, 0.30000000000000004, 1e300, -0.0],
            "nested": [{"k": i} for i in range(4)],
        }
    )
    result = flat.execute(frame)
    assert isinstance(result, pl.DataFrame)
    expected = frame.unnest("nested").rename({"k": "nested.k"}).to_dicts()
    assert result.to_dicts() == expected


def test_pyarrow_round_trip(flat):
    table = pa.table(
        {
            "s": TRICKY,
            "i": pa.array([2**63 - 1, -(2**63), 2**53 + 1, 0], type=pa.int64()),
            "f": [0.1, 0.30000000000000004, 5e-324, 1.7976931348623157e308],
            "m": [{"x": [i, 2]} for i in range(4)],
        }
    )
    result = flat.execute(table)
    assert isinstance(result, pa.Table)
    rows = result.to_pylist()
    assert [r["s"] for r in rows] == TRICKY
    assert [r["i"] for r in rows] == [2**63 - 1, -(2**63), 2**53 + 1, 0]
    assert [r["f"] for r in rows] == [0.1, 0.30000000000000004, 5e-324, 1.7976931348623157e308]
    assert [(r["m.x.0"], r["m.x.1"]) for r in rows] == [(i, 2) for i in range(4)]


def test_unflatten_frame(flat):
    frame = pd.DataFrame({"a.b": [1, 2], "a.c": ["x", "y"]})
    result = Plyfold().unflatten().execute(frame)
    assert result.to_dict("records") == [{"a": {"b": 1, "c": "x"}}, {"a": {"b": 2, "c": "y"}}]


def test_empty_frame_runs_an_empty_batch(flat):
    result = flat.execute(pd.DataFrame())
    assert isinstance(result, pd.DataFrame) and result.empty and list(result.columns) == []
    with pytest.raises(PlyfoldError, match=r"^Failed to process DataFrame: \[E005\]"):
        Plyfold().execute(pd.DataFrame())


def test_failure_mid_batch_raises_and_returns_nothing(flat):
    frame = generic_frame(to_json=lambda kw: '{"a":1}\n{"b":\n{"c":3}\n')
    with pytest.raises(PlyfoldError, match=r"^Failed to process DataFrame: \[E00\d\]"):
        flat.execute(frame)


# ---------------------------------------------------------------------------
# Expansion of JSON-string columns (flatten mode only).


def test_json_string_cells_are_expanded_before_flattening(flat):
    frame = pd.DataFrame(
        {
            "id": [1, 2],
            "c": ['{"x":1}', '{"x":{"y":"\u00e9\\"q"}}'],
            "l": ["[1, 2]", "[]"],
        }
    )
    result = flat.execute(frame)
    assert result.to_dict("records")[0]["c.x"] == 1
    assert result.to_dict("records")[1]["c.x.y"] == '\u00e9"q'
    assert result["l.0"].tolist()[0] == 1
    assert "c" not in result.columns


@pytest.mark.parametrize("mode", ["unflatten", "normal"])
def test_no_expansion_outside_flatten_mode(mode):
    frame = pd.DataFrame({"c": ['{"x":1}', '{"x":2}']})
    result = getattr(Plyfold(), mode)().execute(frame)
    assert result["c"].tolist() == ['{"x":1}', '{"x":2}']


@pytest.mark.parametrize(
    "cell, expanded",
    [
        ("[1, 2]", True),
        ('{"a": [1, {"b": null}]}  \n', True),
        (" {}", False),  # must start with the bracket
        ("123", False),
        ('"{}"', False),
        ("{} {}", False),
        ("", False),
    ],
)
def test_what_counts_as_json_text(flat, cell, expanded):
    frame = pd.DataFrame({"c": [cell, cell]})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = flat.execute(frame)
    assert ("c" not in result.columns) == expanded


def frame_with_bad_21st_cell():
    cells = [json.dumps({"x": i}) for i in range(20)] + ["{abc", '{"x":99}', "{also bad"]
    return pd.DataFrame({"c": cells, "d": ["plain"] * 23, "e": ["{nope"] * 23})


def test_sample_decides_and_later_failures_warn(flat):
    with pytest.warns(UserWarning) as caught:
        result = flat.execute(frame_with_bad_21st_cell())
    assert [str(w.message) for w in caught] == [expansion_warning(2, "c")]
    records = result.to_dict("records")
    assert [r["c.x"] for r in records[:20]] == list(range(20))
    assert records[20]["c"] == "{abc" and records[22]["c"] == "{also bad"
    assert records[21]["c.x"] == 99
    # d (plain text) and e (never JSON in the sample) are left alone, silently
    assert all(r["d"] == "plain" and r["e"] == "{nope" for r in records)


def test_column_with_plain_text_in_sample_is_not_expanded(flat):
    cells = ['{"x":1}'] * 10 + ["plain"] + ['{"x":1}'] * 15
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = flat.execute(pd.DataFrame({"c": cells}))
    assert result["c"].tolist() == cells


def test_warning_turned_error_fails_the_call(flat):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="JSON-string column expansion: 2 row"):
            flat.execute(frame_with_bad_21st_cell())


def test_warnings_in_order_of_first_failure_and_first_raise_stops(flat):
    lines = [json.dumps({"b": '{"y":1}', "a": '{"x":1}'}) for _ in range(20)]
    lines += [json.dumps({"b": '{"y":1}', "a": "{bad"}), json.dumps({"b": "[", "a": "{bad"})]
    frame = generic_frame(to_json=lambda kw: "\n".join(lines))
    with pytest.warns(UserWarning) as caught:
        flat.execute(frame)
    assert [str(w.message) for w in caught] == [
        expansion_warning(2, "a"),
        expansion_warning(1, "b"),
    ]
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        warnings.filterwarnings("error", message='.*column "a"')
        with pytest.raises(UserWarning):
            flat.execute(frame)
    assert seen == []


def test_rewritten_rows_keep_other_members_exactly(flat):
    # Unchanged members keep their raw text: integers beyond 64 bits, exact
    # float spellings and escaped keys survive the rewrite of the row.
    big = 123456789012345678901234567890
    key = 'k"\\\u00e9\t\x01'
    row = (
        f'{{"big":{big},"f":1.50,{json.dumps(key)}:"\\u00e9\\n",'
        f'"c":"{{\\"x\\":{big}}}","n":null,"o":{{"p":[true]}}}}'
    )
    frame = generic_frame(to_json=lambda kw: row + "\n" + row)
    result = flat.execute(frame)
    assert (
        result
        == [{"big": big, "f": 1.5, key: "\u00e9\n", "c.x": big, "n": None, "o.p.0": True}] * 2
    )


def test_rows_that_do_not_parse_are_never_rewritten(flat):
    # The last row is not JSON; rewriting it would turn it into valid JSON.
    lines = ['{"c":"{\\"x\\":1}"}'] * 3 + ['{"c":"{\\"x\\":1}" junk}']
    frame = generic_frame(to_json=lambda kw: "\n".join(lines))
    try:
        result = flat.execute(frame)
    except PlyfoldError as error:
        assert str(error).startswith("Failed to process DataFrame: ")
    else:
        assert result[:3] == [{"c.x": 1}] * 3
        assert "c.x" not in result[3]


def test_duplicate_keys_count_once_with_the_last_value(flat):
    # As the JSON reader does: the last value wins, in the first position.
    lines = ['{"c":"plain","c":"{\\"x\\":1}"}'] * 2
    frame = generic_frame(to_json=lambda kw: "\n".join(lines))
    assert flat.execute(frame) == [{"c.x": 1}] * 2


SCALARS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.floats(allow_nan=False, allow_infinity=False),
    st.text(max_size=8),
)
CONTAINERS = st.recursive(
    st.dictionaries(st.text(max_size=6), SCALARS, min_size=1, max_size=3)
    | st.lists(SCALARS, min_size=1, max_size=3),
    lambda inner: (
        st.dictionaries(st.text(max_size=6), inner, min_size=1, max_size=3)
        | st.lists(inner, min_size=1, max_size=3)
    ),
    max_leaves=8,
)


@given(
    column=st.text(max_size=6),
    rows=st.lists(
        st.tuples(st.dictionaries(st.text(max_size=6), SCALARS, max_size=4), CONTAINERS),
        min_size=1,
        max_size=25,
    ),
    ascii_only=st.booleans(),
    spaced=st.booleans(),
)
def test_expansion_equals_flattening_the_parsed_cells(column, rows, ascii_only, spaced):
    # A row with a JSON-string cell flattens exactly like the same row with
    # the cell's value parsed in place: keys, order and raw values survive.
    def dumps(value):
        separators = (", ", ": ") if spaced else (",", ":")
        return json.dumps(value, ensure_ascii=ascii_only, separators=separators)

    lines, parsed = [], []
    for members, container in rows:
        members = {k: v for k, v in members.items() if k != column}
        lines.append(dumps({**members, column: dumps(container)}))
        parsed.append(dumps({**members, column: container}))
    t = Plyfold().flatten()
    frame = generic_frame(to_json=lambda kw: "\n".join(lines))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert t.execute(frame) == [json.loads(r) for r in t.execute(parsed)]


# ---------------------------------------------------------------------------
# Series.


def test_series_of_strings_gives_series_of_strings(flat):
    series = pd.Series(['{"a":{"b":1}}', '{"c":"\u00e9"}'])
    result = flat.execute(series)
    assert isinstance(result, pd.Series)
    assert result.tolist() == ['{"a.b":1}', '{"c":"\u00e9"}']


@pytest.mark.parametrize(
    "make_series, expected_type",
    [
        (lambda items: pd.Series(items, dtype=object), pd.Series),
        (lambda items: pl.Series(items, dtype=pl.Object), pl.Series),
    ],
)
def test_series_of_dicts_and_mixed(flat, make_series, expected_type):
    dicts = flat.execute(make_series([{"a": {"b": 2**64 + 1}}, {"a": {"b": -1}}]))
    assert isinstance(dicts, expected_type)
    assert list(dicts) == [{"a.b": 2**64 + 1}, {"a.b": -1}]
    mixed = flat.execute(make_series(['{"a":{"b":1}}', {"c": {"d": 2}}]))
    assert list(mixed) == ['{"a.b":1}', {"c.d": 2}]


def test_pyarrow_array_round_trip(flat):
    # pyarrow infers int64 for Python ints, so that is as far as it goes.
    array = pa.array([{"a": {"b": 2**63 - 1}}, {"a": {"b": -(2**63)}}])
    result = flat.execute(array)
    assert isinstance(result, pa.Array)
    assert result.to_pylist() == [{"a.b": 2**63 - 1}, {"a.b": -(2**63)}]


def test_generic_series_gives_list(flat):
    series = make("mylib", "Series", tolist=lambda self: [{"a": {"b": 1}}, '{"c":{"d":2}}'])
    assert flat.execute(series) == [{"a.b": 1}, '{"c.d":2}']


@pytest.mark.parametrize(
    "items, error, message",
    [
        (['{"a":1}', 1], ValueError, f"^{BAD_SERIES_ITEM}$"),
        ([None], ValueError, f"^{BAD_SERIES_ITEM}$"),
        ([{"a": object()}], PlyfoldError, "^Failed to convert dict in series: TypeError: "),
        (['{"a":1}', "{"], PlyfoldError, "^Failed to process Series: "),
    ],
)
def test_series_item_errors(flat, items, error, message):
    with pytest.raises(error, match=message):
        flat.execute(pd.Series(items, dtype=object))


def test_series_to_list_must_give_a_list(flat):
    series = make("mylib", "Series", to_list=lambda self: ("a",))
    with pytest.raises(TypeError, match="to_list.*list"):
        flat.execute(series)


def test_generic_series_losing_its_methods(flat):
    # Classification saw tolist; by the time it is called it is gone.
    class Fickle:
        __module__ = "mylib"
        reads = 0

        @property
        def tolist(self):
            Fickle.reads += 1
            if Fickle.reads > 1:
                raise AttributeError("tolist")
            return lambda: []

    Fickle.__name__ = "Series"
    with pytest.raises(PlyfoldError, match=r"^Generic Series must have to_list\(\) or tolist\(\)"):
        flat.execute(Fickle())


def test_empty_series_runs_an_empty_batch(flat):
    assert flat.execute(pd.Series([], dtype=object)).tolist() == []
    with pytest.raises(PlyfoldError, match=r"^Failed to process Series: \[E005\]"):
        Plyfold().execute(pd.Series([], dtype=object))


def test_series_is_not_expanded(flat):
    result = flat.execute(pd.Series([{"c": '{"x":1}'}]))
    assert result.tolist() == [{"c": '{"x":1}'}]


# ---------------------------------------------------------------------------
# Rebuilding when a library is missing or its constructor refuses.


def test_a_column_of_an_int_and_a_str_is_text_not_a_plain_list():
    # pyarrow could not make a column of an int and a str from the records,
    # and the plain list came back: the core types the column as text.
    table = pa.table({"c": ['{"x":1}', '{"x":"s"}']})
    assert Plyfold().flatten().execute(table).to_pylist() == [{"c.x": "1"}, {"c.x": "s"}]


def test_missing_libraries_refuse_frames_and_give_plain_lists_of_series():
    # A frame is read through Arrow, so without pyarrow it is refused with
    # what to install; a Series' items need no library, and without one to
    # rebuild in the result is the plain list.
    out = run_python(
        """
        import sys

        class Blocker:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("pandas", "polars", "pyarrow"):
                    raise ImportError("blocked " + name)

        sys.meta_path.insert(0, Blocker())
        import plyfold

        def make(module, name, **methods):
            return type(name, (), {"__module__": module, **methods})()

        line = lambda self, **kw: '{"a":{"b":1}}'
        items = lambda self: ['{"a":{"b":1}}', {"c": {"d": 2}}]
        objects = [
            make("pandas.core.frame", "DataFrame", columns=1, to_json=line),
            make("polars.frame", "DataFrame", columns=1, write_ndjson=line),
            make("pyarrow.lib", "Table", to_pylist=lambda self: [{"a": {"b": 1}}]),
            make("pandas.core.series", "Series", to_list=items),
            make("polars.series", "Series", to_list=items),
            make("pyarrow.lib", "ChunkedArray", to_pylist=items),
        ]
        t = plyfold.Plyfold().flatten()
        for obj in objects:
            try:
                print(repr(t.execute(obj)))
            except plyfold.PlyfoldError as error:
                print("PlyfoldError:", error)
        """
    )
    lines = out.splitlines()
    assert lines[0] == (
        "PlyfoldError: DataFrames are read through Arrow: install pyarrow "
        '(pip install "plyfold[frames]") to process a pandas DataFrame'
    )
    assert all("has no __arrow_c_stream__" in line for line in lines[1:3])
    assert lines[3:] == [repr(['{"a.b":1}', {"c.d": 2}])] * 3


def test_pyarrow_without_table_attribute_raises():
    # The frame is read (its stream made by the real pyarrow), then the
    # result is rebuilt in a pyarrow that has no Table.
    out = run_python(
        """
        import sys, types
        import pyarrow
        capsule = pyarrow.table({"a": [1]}).__arrow_c_stream__
        sys.modules["pyarrow"] = types.ModuleType("pyarrow")
        import plyfold

        table = type("Table", (), {"__module__": "pyarrow.lib",
                                   "__arrow_c_stream__": lambda self, s=None: capsule()})()
        try:
            plyfold.Plyfold().flatten().execute(table)
        except AttributeError as error:
            print("AttributeError", "Table" in str(error))
        """
    )
    assert out.split() == ["AttributeError", "True"]


# ---------------------------------------------------------------------------
# pyspark (one session for the whole run; kept few, as Spark starts slowly).


def test_pyspark_series_gives_list(spark):
    # pandas-on-Spark refuses to import with some pandas releases.
    ps = pytest.importorskip("pyspark.pandas", exc_type=ImportError)

    series = ps.Series(['{"a":{"b":1}}', '{"c":"\u00e9"}'])
    assert Plyfold().flatten().execute(series) == ['{"a.b":1}', '{"c":"\u00e9"}']


def test_pyspark_dataframe_round_trip(spark):
    frame = spark.createDataFrame([(1, '{"x":2}')], ["a", "c"])
    result = Plyfold().flatten().execute(frame)
    assert type(result).__name__ == "DataFrame"
    assert [row.asDict() for row in result.collect()] == [{"a": 1, "c.x": 2}]


def test_pyspark_dataframe_cells_are_read_exactly(spark):
    # Read through Spark's own Arrow table: a long keeps every digit, a
    # timestamp its instant (RFC 3339 UTC text), an array in a struct its
    # elements.
    import datetime as dt

    from pyspark.sql import types as T

    schema = T.StructType(
        [
            T.StructField("big", T.LongType()),
            T.StructField("t", T.TimestampType()),
            T.StructField("s", T.StructType([T.StructField("k", T.ArrayType(T.LongType()))])),
        ]
    )
    instant = dt.datetime(2024, 1, 2, 3, 4, 5, 123456, tzinfo=dt.UTC)
    frame = spark.createDataFrame([(2**62 + 1, instant, ([1, None],)), (None,) * 3], schema)
    result = Plyfold().flatten().execute(frame)
    # The second row's null struct is a null of its own key, "s".
    assert [row.asDict() for row in result.collect()] == [
        {
            "big": 2**62 + 1,
            "t": "2024-01-02T03:04:05.123456Z",
            "s.k.0": 1,
            "s.k.1": None,
            "s": None,
        },
        {"big": None, "t": None, "s.k.0": None, "s.k.1": None, "s": None},
    ]
