"""execute(normalise=True): the wide table, one row per document and one column
per flattened key, built by pandas, polars, pyarrow or Spark."""

import json
import math
import warnings

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from conftest import BULB, E006_SUGGESTION, POISONING_SCRIPT, bench_records, examples, run_python
from hypothesis import example, given, settings
from hypothesis import strategies as st
from plyfold import Plyfold, PlyfoldError
from table_model import agrees, arrow_type, model_of

MODE_MESSAGE = (
    "normalise=True requires .flatten() mode -- unflattened/nested JSON can't produce clean "
    "scalar columns for a wide DataFrame"
)
TARGET_LIST = '"pandas", "polars", "pyarrow", "pyspark"'
NO_SESSION_MESSAGE = (
    'normalise(target="pyspark") requires an active SparkSession '
    "(SparkSession.getActiveSession() returned None); create one first, e.g. "
    "SparkSession.builder.getOrCreate()"
)
AUTO_DETECT_MESSAGE = (
    "normalise=True could not auto-detect a target DataFrame library: none of pandas, polars, "
    'pyarrow are installed. Pass target="pandas"|"polars"|"pyarrow"|"pyspark" explicitly, or '
    "install one of these libraries."
)
SPARK_PANDAS_MESSAGE = (
    'Reconstructing a PySpark DataFrame (via execute() or normalise(target="pyspark")) '
    "requires pandas to be installed -- it's used internally to build the DataFrame handed to "
    "Spark's Arrow-optimized createDataFrame() bridge"
)
BAD_INPUT_MESSAGE = (
    "json_input must be a JSON string, Python dict, list of JSON strings/dicts, DataFrame, "
    "or Series"
)
BAD_ITEM_MESSAGE = "List/Series items must be either JSON strings or Python dictionaries"
NOT_SERIALISABLE = "TypeError: Object of type object is not JSON serializable"


@pytest.fixture
def grouping():
    """Flattening that groups colliding keys into lists: the way a flattened
    value becomes a list."""
    return Plyfold().flatten().handle_key_collision(True)


def cell(value):
    """A document whose flattened key "v.x" holds value. A two-element list is
    made by a collision of "v" -> "x" with the literal key "v.x"; None leaves
    the key out of the row."""
    if value is None:
        return "{}"
    if isinstance(value, list):
        first, second = value
        return json.dumps({"v": {"x": first}, "v.x": second})
    return json.dumps({"v.x": value})


def columns_of(table):
    """A result table as {column: values}, None where a cell is missing."""
    if isinstance(table, pd.DataFrame):

        def plain(value):
            missing = value is pd.NA or (isinstance(value, float) and math.isnan(value))
            return None if missing else value

        return {name: [plain(v) for v in table[name].tolist()] for name in table.columns}
    if isinstance(table, pl.DataFrame):
        return table.to_dict(as_series=False)
    return table.to_pydict()


def items(values):
    """The values of a column with the elements of its lists in their place."""
    return [e for v in values for e in (v if isinstance(v, list) else [v])]


# --- checks made before the input is read -------------------------------------------------


@pytest.mark.parametrize(
    "make", [Plyfold, lambda: Plyfold().unflatten(), lambda: Plyfold().normal()]
)
def test_flatten_mode_is_required_before_anything_else(make):
    # Neither the input (5 is no valid input) nor the target name is looked at.
    with pytest.raises(PlyfoldError) as info:
        make().execute(5, normalise=True, target="nope")
    assert str(info.value) == MODE_MESSAGE


@pytest.mark.parametrize(
    "name,quoted",
    [
        ("Pandas", '"Pandas"'),
        ("pandas ", '"pandas "'),
        ("", '""'),
        ('a"b\\c\n', '"a\\"b\\\\c\\n"'),
        ("\x07é", '"\\u{7}é"'),
    ],
)
def test_unknown_target_is_named_quoted_and_escaped(flat, name, quoted):
    with pytest.raises(PlyfoldError) as info:
        flat.execute(5, normalise=True, target=name)
    assert str(info.value) == f"Unknown normalise target {quoted}; expected one of {TARGET_LIST}"


POISON_THEN_NORMALISE = (
    POISONING_SCRIPT
    + """
try:
    t.execute("{}", normalise=True, target="nope")
except BaseException as error:
    print(type(error).__name__ + ": " + str(error))
"""
)


def test_a_poisoned_object_fails_the_mode_check():
    lines = run_python(POISON_THEN_NORMALISE).splitlines()
    if lines[0] == "no fault":
        pytest.skip("the memory limit did not make processing fail on this machine")
    assert lines[1] == (
        "RuntimeError: internal config lock poisoned: poisoned lock: another task failed inside"
    )


# --- gathering the documents --------------------------------------------------------------


@pytest.mark.parametrize(
    "given,error,message",
    [
        (5, ValueError, BAD_INPUT_MESSAGE),
        (("{}",), ValueError, BAD_INPUT_MESSAGE),
        (b"{}", ValueError, BAD_INPUT_MESSAGE),
        # Text that has no UTF-8 form is not text to the system.
        ('{"a":"\ud800"}', ValueError, BAD_INPUT_MESSAGE),
        (['{"a":"\ud800"}'], ValueError, BAD_ITEM_MESSAGE),
        (['{"a":1}', 5], ValueError, BAD_ITEM_MESSAGE),
        ({"a": object()}, PlyfoldError, f"Failed to convert Python dict: {NOT_SERIALISABLE}"),
        ([{"a": 1}, {"a": object()}], PlyfoldError, f"Failed to convert item: {NOT_SERIALISABLE}"),
    ],
)
def test_inputs_that_cannot_be_gathered(flat, given, error, message):
    with pytest.raises(error) as info:
        flat.execute(given, normalise=True, target="pyarrow")
    assert str(info.value) == message


class Text(str):
    pass


class Mapping(dict):
    pass


class Items(list):
    pass


@pytest.mark.parametrize(
    "given",
    [
        '{"a":{"b":1},"c":"x"}',
        Text('{"a":{"b":1},"c":"x"}'),
        {"a": {"b": 1}, "c": "x"},
        Mapping(a={"b": 1}, c="x"),
        ['{"a":{"b":1},"c":"x"}'],
        Items([{"a": {"b": 1}, "c": "x"}]),
    ],
)
def test_every_plain_input_shape_gives_one_row_per_document(flat, given):
    table = flat.execute(given, normalise=True, target="pyarrow")
    assert table.to_pydict() == {"a.b": [1], "c": ["x"]}


def test_a_list_mixing_texts_and_dicts_keeps_their_order(flat):
    table = flat.execute(['{"n":1}', {"n": 2}, '{"n":3}'], normalise=True, target="pyarrow")
    assert table.to_pydict() == {"n": [1, 2, 3]}


# --- processing and reading the results ---------------------------------------------------


@pytest.mark.parametrize("given,index", [("{bad", 0), (['{"a":1}', "{bad"], 1)])
def test_failures_are_reported_with_the_document_index(flat, given, index):
    # A single text is processed as a batch of one, so it is named by index too.
    with pytest.raises(PlyfoldError) as info:
        flat.execute(given, normalise=True, target="pyarrow")
    assert str(info.value) == (
        f"Failed to process JSON: [E006] Batch processing failed at index {index}: "
        f"Failed to process item at index {index}\n{BULB} Suggestion: {E006_SUGGESTION}"
    )


@pytest.mark.parametrize("given,row", [("5", 0), (['{"a":1}', '"text"'], 1), (["{}", "null"], 1)])
def test_every_flattened_row_must_be_an_object(flat, given, row):
    with pytest.raises(PlyfoldError) as info:
        flat.execute(given, normalise=True, target="pyarrow")
    assert str(info.value) == (
        "normalise=True requires every flattened row to be a JSON object; "
        f"row {row} produced a different type instead"
    )


# --- the column table ---------------------------------------------------------------------


@pytest.mark.parametrize("target", ["pandas", "polars", "pyarrow"])
def test_columns_come_in_first_seen_order_with_missing_cells_empty(flat, target):
    rows = ['{"a":1}', '{"b":{"c":2},"a":3}', "{}", '{"d":"x","b":{"c":4}}']
    table = flat.execute(rows, normalise=True, target=target)
    assert columns_of(table) == {
        "a": [1, 3, None, None],
        "b.c": [None, 2, None, 4],
        "d": [None, None, None, "x"],
    }


@pytest.mark.parametrize(
    "cells,expected",
    [
        # Mixed categories become text; None stays None.
        ([1, "x", None], ["1", "x", None]),
        ([True, 0], ["True", "0"]),
        ([1.5, False, "y"], ["1.5", "False", "y"]),
        # One category is left alone: int and float may share a column.
        ([1, 2.5, None], [1, 2.5, None]),
        ([None, None], [None, None]),
        # A column with lists wraps its bare values.
        ([[1, 2], 3, None], [[1, 2], [3], None]),
        # Elements are judged across all lists of the column.
        ([[1, "a"]], [["1", "a"]]),
        ([[True, None], 2], [["True", None], ["2"]]),
        ([[1, 2], "z"], [["1", "2"], ["z"]]),
        ([[1, 2.5], 3], [[1, 2.5], [3]]),
    ],
)
def test_column_type_normalisation(grouping, cells, expected):
    table = grouping.execute([cell(c) for c in cells], normalise=True, target="pyarrow")
    if all(c is None for c in cells):
        assert table.num_columns == 0
    else:
        assert table.to_pydict() == {"v.x": expected}


def test_normalised_columns_reach_every_library_the_same(grouping):
    rows = [cell(c) for c in ([1, "x"], 2, None)] + ['{"flag":true}', '{"flag":"no"}']
    expected = {"v.x": [["1", "x"], ["2"], None, None, None], "flag": [None] * 3 + ["True", "no"]}
    for target in ("pandas", "polars", "pyarrow"):
        assert columns_of(grouping.execute(rows, normalise=True, target=target)) == expected


# polars builds each column from the type of its first number: a column where
# int meets float would fail, and floats inside lists would be cut to ints.
@pytest.mark.parametrize(
    "cells,dtype,expected",
    [
        ([1, 2.5], pl.Float64, [1.0, 2.5]),
        ([None, 3, None, 0.5], pl.Float64, [None, 3.0, None, 0.5]),
        ([[1, 2.5]], pl.List(pl.Float64), [[1.0, 2.5]]),
        ([[1, 2], [2.5, 3]], pl.List(pl.Float64), [[1.0, 2.0], [2.5, 3.0]]),
        ([[1, 2], 2.5, None], pl.List(pl.Float64), [[1.0, 2.0], [2.5], None]),
        ([[1, None], 2], pl.List(pl.Int64), [[1, None], [2]]),
        ([1, 2, None], pl.Int64, [1, 2, None]),
        ([1.5, 2.5], pl.Float64, [1.5, 2.5]),
    ],
)
def test_polars_gets_numbers_that_mix_int_and_float_as_floats(grouping, cells, dtype, expected):
    rows = [cell(c) for c in cells]
    table = grouping.execute(rows, normalise=True, target="polars")
    assert table.schema["v.x"] == dtype
    values = table["v.x"].to_list()
    assert values == expected
    # The same numbers as pyarrow reads them, kind included.
    assert values == grouping.execute(rows, normalise=True, target="pyarrow")["v.x"].to_pylist()
    assert [type(v) for v in items(values)] == [type(v) for v in items(expected)]


def test_polars_conversion_leaves_other_columns_and_builders_alone(flat):
    rows = ['{"mixed":1,"ints":1,"text":"a"}', '{"mixed":2.5,"ints":2,"text":"b"}']
    frame = flat.execute(rows, normalise=True, target="polars")
    assert frame.schema == {"mixed": pl.Float64, "ints": pl.Int64, "text": pl.String}
    # pandas gets the values as read and makes the same float column itself.
    pandas_frame = flat.execute(rows, normalise=True, target="pandas")
    assert str(pandas_frame["mixed"].dtype) == "float64"
    assert str(pandas_frame["ints"].dtype) == "int64"


# --- the table read straight from the flattened texts ------------------------------------
#
# The rows are read without building a dict per row, every column typed from
# all its cells and handed to the library as Arrow data; the table must be
# the one the model of the rule (table_model.py, from json.loads of the
# flattened rows) gives, in every target.


def pandas_cells(series):
    """A pandas column's cells as plain values, a missing one None (a float
    NaN stands for one: JSON has no NaN)."""
    return [
        None if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)) else v
        for v in series.tolist()
    ]


def cell_agrees(value, got, depth, leaf, library):
    """Whether a target's cell holds the model's value: pandas holds the
    values of JSON text, the others the text."""
    if library == "pandas" and leaf == "json" and value is not None:
        if depth == 0:
            return exact(got) == exact(value)
        items = value if isinstance(value, list) else [value]
        return (
            isinstance(got, list)
            and all(
                cell_agrees(v, g, depth - 1, leaf, library) for v, g in zip(items, got, strict=True)
            )
            and len(got) == len(items)
        )
    return agrees(value, got, 0, depth, leaf)


def exact(value):
    """value with every float marked by its bits (-0.0 differs from 0.0)."""
    if isinstance(value, float):
        return ("float", value.hex())
    if isinstance(value, list):
        return [exact(v) for v in value]
    if isinstance(value, dict):
        return {k: exact(v) for k, v in value.items()}
    return value


def assert_same_table(obj, texts):
    """Every target's wide table of texts agrees with the model of the rule
    over the flattened rows: the same columns in order, each of the model's
    type (pyarrow, and the polars and pandas dtypes it maps to), and every
    cell's value."""
    flattened = obj.execute(texts)
    model = model_of(flattened)
    if any(any(0xD800 <= ord(c) <= 0xDFFF for c in name) for name in model):
        # A key holding a lone surrogate has no UTF-8 form for a column name.
        with pytest.raises(PlyfoldError, match="has no UTF-8 name"):
            obj.execute(texts, normalise=True, target="pyarrow")
        return
    table = obj.execute(texts, normalise=True, target="pyarrow")
    polars_frame = obj.execute(texts, normalise=True, target="polars")
    pandas_frame = obj.execute(texts, normalise=True, target="pandas")
    assert table.num_rows == polars_frame.height == len(pandas_frame) == len(texts)
    assert table.schema.names == polars_frame.columns == list(pandas_frame.columns) == list(model)
    for name, (depth, leaf, values) in model.items():
        assert table.schema.field(name).type == arrow_type(depth, leaf), name
        for library, cells in (
            ("pyarrow", table.column(name).to_pylist()),
            ("polars", polars_frame[name].to_list()),
            ("pandas", pandas_cells(pandas_frame[name])),
        ):
            bad = [
                (row, value, cell)
                for row, (value, cell) in enumerate(zip(values, cells, strict=True))
                if not cell_agrees(value, cell, depth, leaf, library)
            ]
            assert not bad, (library, name, leaf, bad[:3])
        if leaf in ("int64", "uint64", "bool") and depth == 0:
            # No integer or boolean column becomes a float or object column.
            dtype = pandas_frame[name].dtype
            assert dtype.kind in "iub" or isinstance(dtype, pd.api.extensions.ExtensionDtype)


@pytest.mark.parametrize("name,key", [("twitter.json", "statuses"), ("github_events.json", None)])
def test_bench_records_give_the_table_of_the_plain_construction(name, key):
    # Enough rows for several chunks of the batch and parallel reading.
    texts = bench_records(name, key, 5000)
    for obj in (Plyfold().flatten(), Plyfold().flatten().handle_key_collision(True)):
        assert_same_table(obj, texts)


@pytest.mark.parametrize("target", ["pandas", "polars", "pyarrow"])
def test_a_long_list_of_dicts_gives_the_table_of_its_texts(target):
    # Long lists are gathered while they are processed; the table must be the
    # one of the same records given as texts.
    texts = bench_records("github_events.json", None, 9000)
    records = [json.loads(t) for t in texts]
    flat = Plyfold().flatten()
    from_texts = flat.execute(texts, normalise=True, target=target)
    from_dicts = flat.execute(records, normalise=True, target=target)
    if target == "pandas":
        pd.testing.assert_frame_equal(from_dicts, from_texts, check_exact=True)
    else:
        assert from_dicts.equals(from_texts)


def test_a_long_list_reports_a_bad_item_before_a_processing_failure(flat):
    rows = [{"a": {"b": i}} for i in range(9000)]
    rows[7000] = "{bad"
    with pytest.raises(PlyfoldError, match="at index 7000:"):
        flat.execute(rows, normalise=True, target="pyarrow")
    # Items are all gathered before anything is processed, as far as errors
    # tell: a bad item late in the list is reported, not the earlier failure.
    rows[8500] = {"x": object()}
    with pytest.raises(PlyfoldError) as info:
        flat.execute(rows, normalise=True, target="pyarrow")
    assert str(info.value) == f"Failed to convert item: {NOT_SERIALISABLE}"
    rows[8500] = 5
    with pytest.raises(ValueError, match=BAD_ITEM_MESSAGE):
        flat.execute(rows, normalise=True, target="pyarrow")
    # The list is read as it was when the call began.
    series = pd.Series(rows[:7000] + rows[7001:8500])
    assert flat.execute(series, normalise=True, target="pyarrow").num_rows == 8499


def test_pandas_without_string_inference_gets_object_columns(flat):
    rows = ['{"s":"x","n":1}', '{"s":null,"n":2}']
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the option itself is deprecated
        with pd.option_context("future.infer_string", False):
            frame = flat.execute(rows, normalise=True, target="pandas")
            expected = pd.DataFrame({"s": ["x", None], "n": [1, 2]})
    assert frame["s"].dtype == object
    pd.testing.assert_frame_equal(frame, expected)


def test_failures_past_the_first_chunk_name_their_row(flat):
    rows = ['{"a":1}'] * 9000
    rows[8500] = "{bad"
    with pytest.raises(PlyfoldError, match="at index 8500:"):
        flat.execute(rows, normalise=True, target="pyarrow")
    # A row that is not an object is reported only once every document has
    # been processed: a later processing failure comes first.
    rows[100] = "5"
    with pytest.raises(PlyfoldError, match="at index 8500:"):
        flat.execute(rows, normalise=True, target="pyarrow")
    rows[8500] = '{"a":2}'
    with pytest.raises(PlyfoldError, match="row 100 produced a different type"):
        flat.execute(rows, normalise=True, target="pyarrow")


@pytest.mark.parametrize(
    "texts",
    [
        # Escapes, surrogate pairs, a lone surrogate, control characters.
        ['{"k\\u00e9":"\\ud83d\\ude00\\n","t":"\\u0000\\/"}', '{"k\\u00e9":"\\ud800"}'],
        ['{"\\ud800":1}', '{"\\ud800":2,"a":"\\udc00x"}'],
        # Numbers at the edges of int64, of double and beyond.
        ['{"n":9223372036854775807}', '{"n":-9223372036854775808}', '{"n":18446744073709551616}'],
        ['{"f":1e308,"g":5e-324,"h":-0.0,"i":-0,"j":1E+2}', '{"f":1e400,"g":1e-400}'],
        ['{"n":123456789012345678901234567890}', '{"n":1.5}'],
        # A key met twice keeps its first place and its last value.
        ['{"a":{"b":[]},"c":1,"a.b":2}', '{"c":3,"a.b":[]}'],
        # Empty containers and lists of them.
        ['{"e":{},"l":[]}', '{"e":[{},[],1]}'],
        # Whitespace and mixed rows.
        [' {"a" : 1 , "b" : [ 1 , "x" ] } ', '{"b":true}', "{}"],
    ],
)
def test_table_matches_a_dict_per_row(texts):
    for obj in (Plyfold().flatten(), Plyfold().flatten().handle_key_collision(True)):
        assert_same_table(obj, texts)


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.floats(allow_nan=False, allow_infinity=False),
    st.text(max_size=6),
    st.sampled_from(["\ud800", "\udfff x", "\U0001d11e", "\u2028", '"\\', "\x00\x1f"]),
)
keys = st.sampled_from(["a", "b", "a.b", "b.a", "", "\u00e9", "\U0001d11e", 'q"', "\ud800"])
documents = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(keys, inner, max_size=4),
    max_leaves=10,
)


@settings(max_examples=examples(200))
@given(
    rows=st.lists(st.dictionaries(keys, documents, max_size=5), max_size=6),
    ascii_only=st.booleans(),
    group=st.booleans(),
)
@example(rows=[{"a": {"b": 1}, "a.b": 2.5}, {"a.b": [1]}], ascii_only=False, group=False)
# A key written twice in one row ("" + "é" joins to "é"): the value replaced
# must not decide the column's type.
@example(rows=[{"a": None, "": {"é": [False]}, "é": [None]}], ascii_only=False, group=False)
def test_any_table_matches_a_dict_per_row(rows, ascii_only, group):
    def text(row):
        # A lone surrogate has no UTF-8 form: such a row is written escaped.
        written = json.dumps(row, ensure_ascii=ascii_only)
        try:
            written.encode()
        except UnicodeEncodeError:
            return json.dumps(row)
        return written

    obj = Plyfold().flatten().handle_key_collision(group)
    assert_same_table(obj, [text(row) for row in rows])


# --- targets ------------------------------------------------------------------------------


def test_automatic_target_is_pandas_when_it_imports(flat):
    assert isinstance(flat.execute('{"a":1}', normalise=True), pd.DataFrame)


@pytest.mark.parametrize(
    "target,kind",
    [
        (None, pd.DataFrame),
        ("pandas", pd.DataFrame),
        ("polars", pl.DataFrame),
        ("pyarrow", pa.Table),
    ],
)
@pytest.mark.parametrize("given", [[], ["{}", {}]])
def test_tables_without_columns(flat, target, kind, given):
    table = flat.execute(given, normalise=True, target=target)
    assert isinstance(table, kind)
    assert columns_of(table) == {}
    assert (table.num_rows if isinstance(table, pa.Table) else table.shape[0]) == len(given)


def test_the_configuration_shapes_the_columns():
    obj = Plyfold().flatten().separator("_").remove_nulls(True)
    table = obj.execute(['{"a":{"b":1,"c":null}}'], normalise=True, target="pyarrow")
    assert table.to_pydict() == {"a_b": [1]}


# --- missing libraries, in fresh interpreters ---------------------------------------------

BLOCKER = """
import sys

class Blocker:
    # Stands in for the import system's finders and finds nothing for the
    # blocked packages, so they look uninstalled to imports and to probes
    # (importlib.util.find_spec) alike.
    def __init__(self, *names):
        self.names = names
        self.finders = list(sys.meta_path)
        sys.meta_path[:] = [self]

    def find_spec(self, name, path=None, target=None):
        if any(name == n or name.startswith(n + ".") for n in self.names):
            return None
        for finder in self.finders:
            spec = finder.find_spec(name, path, target)
            if spec is not None:
                return spec
        return None

    def remove(self):
        # Finders added meanwhile (six adds one for six.moves) stay.
        sys.meta_path[:] = self.finders + [f for f in sys.meta_path if f is not self]

def outcome(call):
    try:
        result = call()
    except Exception as error:
        return type(error).__name__ + ": " + str(error)
    return type(result).__module__.split(".")[0] + "." + type(result).__name__
"""


def test_missing_table_libraries_and_a_later_install():
    out = run_python(
        BLOCKER
        + """
blocker = Blocker("pandas", "polars", "pyarrow")
import plyfold
p = plyfold.Plyfold().flatten()
# The input is gathered before the target is chosen.
print(outcome(lambda: p.execute({"a": object()}, normalise=True)))
print(outcome(lambda: p.execute({"a": 1}, normalise=True)))
print(outcome(lambda: p.execute({"a": 1}, normalise=True, target="polars")))
print(outcome(lambda: p.execute({"a": 1}, normalise=True, target="pyarrow")))
# A long list (gathered while it is processed) too: its items, then the target.
print(outcome(lambda: p.execute([{"a": 1}] * 5000 + [{"a": object()}], normalise=True)))
print(outcome(lambda: p.execute([{"a": 1}] * 5000, normalise=True)))
# A failed import is not remembered: the libraries are found once importable.
blocker.remove()
print(outcome(lambda: p.execute({"a": 1}, normalise=True, target="polars")))
print(outcome(lambda: p.execute({"a": 1}, normalise=True)))
"""
    )
    assert out.splitlines() == [
        f"PlyfoldError: Failed to convert Python dict: {NOT_SERIALISABLE}",
        f"PlyfoldError: {AUTO_DETECT_MESSAGE}",
        "PlyfoldError: normalise(target=\"polars\") requires the 'polars' package to be installed",
        "PlyfoldError: normalise(target=\"pyarrow\") requires the 'pyarrow' package to be "
        "installed",
        f"PlyfoldError: Failed to convert item: {NOT_SERIALISABLE}",
        f"PlyfoldError: {AUTO_DETECT_MESSAGE}",
        "polars.DataFrame",
        "pandas.DataFrame",
    ]


def test_wide_tables_need_pyarrow_and_say_so():
    # Every column goes over as Arrow data: without pyarrow no table is made,
    # and the error says what to install.
    script = """
import plyfold
p = plyfold.Plyfold().flatten()
for target in ("pandas", "polars"):
    try:
        p.execute([{"a": 1}], normalise=True, target=target)
    except plyfold.PlyfoldError as error:
        print(error)
"""
    out = run_python(BLOCKER + 'blocker = Blocker("pyarrow")\n' + script)
    assert out.splitlines() == [
        "DataFrames are read through Arrow: install pyarrow "
        f'(pip install "plyfold[frames]") to process a {target} DataFrame'
        for target in ("pandas", "polars")
    ]


def test_detection_takes_the_first_library_that_imports():
    out = run_python(
        BLOCKER
        + """
blocker = Blocker("pandas", "polars")
import plyfold
p = plyfold.Plyfold().flatten()
print(outcome(lambda: p.execute('{"a":1}', normalise=True)))
blocker.remove()
blocker = Blocker("pandas")
print(outcome(lambda: p.execute('{"a":1}', normalise=True)))
blocker.remove()
print(outcome(lambda: p.execute('{"a":1}', normalise=True)))
"""
    )
    assert out.splitlines() == ["pyarrow.Table", "polars.DataFrame", "pandas.DataFrame"]


def test_pyspark_target_without_pyspark_or_without_a_session():
    out = run_python(
        BLOCKER
        + """
blocker = Blocker("pyspark.sql")
import plyfold
p = plyfold.Plyfold().flatten()
print(outcome(lambda: p.execute('{"a":1}', normalise=True, target="pyspark")))
blocker.remove()
# The session is looked for before any document is processed.
print(outcome(lambda: p.execute("{bad", normalise=True, target="pyspark")))
"""
    )
    assert out.splitlines() == [
        "PlyfoldError: normalise(target=\"pyspark\") requires the 'pyspark' package to be "
        "installed",
        f"PlyfoldError: {NO_SESSION_MESSAGE}",
    ]


def test_spark_tables_need_pandas_only_when_they_have_columns():
    out = run_python(
        BLOCKER
        + """
Blocker("pandas")
from pyspark.sql import SparkSession
spark = (
    SparkSession.builder.master("local[1]")
    .config("spark.ui.enabled", "false")
    .config("spark.driver.bindAddress", "127.0.0.1")
    .config("spark.driver.host", "127.0.0.1")
    .getOrCreate()
)
spark.sparkContext.setLogLevel("ERROR")
import plyfold
p = plyfold.Plyfold().flatten()
try:
    empty = p.execute(["{}"], normalise=True, target="pyspark")
    print(len(empty.schema.fields), empty.count())
    print(outcome(lambda: p.execute('{"a":1}', normalise=True, target="pyspark")))
finally:
    spark.stop()
"""
    )
    assert out.splitlines()[-2:] == ["0 1", f"PlyfoldError: {SPARK_PANDAS_MESSAGE}"]


# --- Spark --------------------------------------------------------------------------------


def test_spark_schema_follows_the_column_values(spark, grouping):
    from pyspark.sql.types import (
        ArrayType,
        BooleanType,
        DoubleType,
        LongType,
        StringType,
        StructField,
        StructType,
    )

    rows = [
        json.dumps({"n": 1, "b": True, "i": 7, "s": "a", "z": None, "v": {"x": "p"}, "v.x": "q"}),
        json.dumps({"n": 2.5, "b": None, "i": None, "s": 1, "v.x": "r"}),
        json.dumps({"k": {"x": 1}, "k.x": 2.5}),
    ]
    frame = grouping.execute(rows, normalise=True, target="pyspark")
    assert frame.schema == StructType(
        [
            StructField("n", DoubleType(), True),
            StructField("b", BooleanType(), True),
            StructField("i", LongType(), True),
            StructField("s", StringType(), True),
            StructField("z", StringType(), True),
            StructField("v.x", ArrayType(StringType()), True),
            StructField("k.x", ArrayType(DoubleType()), True),
        ]
    )
    assert [tuple(row) for row in frame.collect()] == [
        (1.0, True, 7, "a", None, ["p", "q"], None),
        (2.5, None, None, "1", None, ["r"], None),
        (None, None, None, None, None, None, [1.0, 2.5]),
    ]


def test_spark_columns_with_gaps_and_empty_objects_reach_spark_exactly(spark, flat):
    # An int column with a gap must not pass through float64 (2**60 + 1 would
    # round), and an empty object in a text column must not stop the table.
    rows = ['{"a":1152921504606846977,"d":{}}', '{"b":-1152921504606846977}', '{"a":-1}']
    frame = flat.execute(rows, normalise=True, target="pyspark")
    assert frame.schema.simpleString() == "struct<a:bigint,d:string,b:bigint>"
    assert [tuple(row) for row in frame.collect()] == [
        (1152921504606846977, "{}", None),
        (None, None, -1152921504606846977),
        (-1, None, None),
    ]


def test_spark_table_without_columns(spark, flat):
    from pyspark.sql.types import StructType

    for rows in ([], ["{}", "{}"]):
        frame = flat.execute(rows, normalise=True, target="pyspark")
        assert frame.schema == StructType()
        assert frame.count() == len(rows)  # empty objects are still rows


def test_a_spark_table_input_is_built_by_spark(spark, flat):
    from pyspark.sql.types import DoubleType, LongType, StructField, StructType

    frame = spark.createDataFrame([(1, '{"x":1}'), (2, '{"x":2.5}')], ["id", "doc"])
    result = flat.execute(frame, normalise=True)
    assert result.schema == StructType(
        [StructField("id", LongType(), True), StructField("doc.x", DoubleType(), True)]
    )
    assert [tuple(row) for row in result.collect()] == [(1, 1.0), (2, 2.5)]


# --- DataFrame and Series input -----------------------------------------------------------


class DataFrame:
    """A table of some other library: records through to_dict."""

    def __init__(self, records):
        self.records = records
        self.columns = sorted({key for record in records for key in record})

    def to_dict(self, orient):
        assert orient == "records"
        return list(self.records)


def test_a_generic_table_goes_to_the_first_library_found(flat):
    table = flat.execute(DataFrame([{"a": {"b": 1}}, {"c": "x"}]), normalise=True)
    assert isinstance(table, pd.DataFrame)
    assert columns_of(table) == {"a.b": [1, None], "c": [None, "x"]}


@pytest.mark.parametrize(
    "frame,kind",
    [
        (pd.DataFrame({"id": [1, 2], "doc": ['{"x":1}', '{"x":2,"y":[3]}']}), pd.DataFrame),
        (pl.DataFrame({"id": [1, 2], "doc": ['{"x":1}', '{"x":2,"y":[3]}']}), pl.DataFrame),
        (pa.table({"id": [1, 2], "doc": ['{"x":1}', '{"x":2,"y":[3]}']}), pa.Table),
    ],
)
def test_a_table_input_is_expanded_and_built_by_its_own_library(flat, frame, kind):
    table = flat.execute(frame, normalise=True)
    assert isinstance(table, kind)
    assert columns_of(table) == {"id": [1, 2], "doc.x": [1, 2], "doc.y.0": [None, 3]}


def test_a_series_input_gives_one_row_per_item(flat):
    series = pd.Series(['{"a":1}', '{"a":2,"b":"x"}'])
    table = flat.execute(series, normalise=True, target="pyarrow")
    assert table.to_pydict() == {"a": [1, 2], "b": [None, "x"]}
    with pytest.raises(ValueError) as info:
        flat.execute(pd.Series(['{"a":1}', 5]), normalise=True)
    assert str(info.value) == BAD_ITEM_MESSAGE
