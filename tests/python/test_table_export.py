"""Wide-table columns exported as Arrow arrays, against a plain model of the rule.

The model reads the rows with json.loads and gives each column its type and
values by the rule alone; pyarrow and polars import what the module exports
(through __arrow_c_array__), and both must agree with the model exactly:
types column by column, floats to the bit, big integers to the digit.
"""

import json

import plyfold
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import given
from hypothesis import strategies as st
from plyfold._plyfold import _arrow_table_of_rows as table_of_rows
from table_model import agrees, arrow_type, model_of


def check_table(texts, expected_types=None):
    """The export of texts, as pyarrow and polars import it, agrees with the model."""
    model = model_of(texts)
    batch = pa.record_batch(table_of_rows(texts))
    assert batch.num_rows == len(texts)
    assert batch.schema.names == list(model)
    frame = pl.DataFrame(table_of_rows(texts))
    assert frame.columns == list(model)
    for name, (depth, leaf, values) in model.items():
        assert batch.schema.field(name).type == arrow_type(depth, leaf), name
        assert batch.schema.field(name).nullable
        for label, got in (
            ("pyarrow", batch.column(name).to_pylist()),
            ("polars", frame[name].to_list()),
        ):
            bad = [
                (row, value, cell)
                for row, (value, cell) in enumerate(zip(values, got, strict=True))
                if not agrees(value, cell, 0, depth, leaf)
            ]
            assert not bad, (label, name, leaf, bad[:3])
    if expected_types is not None:
        assert {name: str(batch.schema.field(name).type) for name in model} == expected_types
    return batch


def rows_of(*values, key="a"):
    return ["{}" if v is ... else f'{{"{key}":{v}}}' for v in values]


ESCAPED = json.dumps('"\\/\b\f\n\r\t\u0000\u001f\u007f é 日本 😀 \u2028')


@pytest.mark.parametrize(
    ("texts", "expected"),
    [
        (rows_of("1", ..., "-9223372036854775808", "null", "9223372036854775807"), "int64"),
        (['{"a":"x","b":1,"a":1}', '{"a":2}'], "int64"),
        (rows_of(str(2**53 + 1), "0.5"), "string"),
        (rows_of(str(2**53), "0.5", str(-(2**53))), "double"),
        (rows_of(str(2**64 - 1), str(2**63), "0", ...), "uint64"),
        (rows_of(str(2**64 - 1), "-1"), "decimal128(38, 0)"),
        (rows_of(str(10**29 + 7), str(-(10**29)), "5", ...), "decimal128(38, 0)"),
        (rows_of(str(10**49 + 3), "1", str(-(10**49))), "string"),
        (rows_of("1e400", "1.5", "2"), "extension<arrow.json>"),
        (rows_of("1e-400", "-1e-400", "2.5"), "double"),
        (
            rows_of(ESCAPED, json.dumps("é 日本 😀", ensure_ascii=False), '"\\ud83d\\ude00"', ...),
            "string",
        ),
        (rows_of('"\\ud800"', '"x"', ...), "extension<arrow.json>"),
        (rows_of("true", ..., "false", "null"), "bool"),
        (rows_of("true", "1", '"x"', "1.5", "false", ..., "1e300", str(10**40)), "string"),
        (rows_of("true", '"\\udc00"'), "extension<arrow.json>"),
        (rows_of("[1,2]", "[]", "null", "[null,3]", ...), "list<item: int64>"),
        (rows_of("[1,2.5]", "[3]"), "list<item: double>"),
        (rows_of("[1]", "2", '"x"', "[true]"), "list<item: string>"),
        (rows_of("[]", "[]"), "list<item: null>"),
        (rows_of('{"k":[1,{"j":null}]}', "{}", ...), "extension<arrow.json>"),
        (rows_of('{"k":1}', '"x"', "2"), "string"),
        (rows_of('[{"k":1}]', '{"j":2}'), "list<item: extension<arrow.json>>"),
        (rows_of("[[1],[2,[3]]]", "4", "[null,[]]"), "list<item: list<item: list<item: int64>>>"),
        (rows_of("[" + str(2**64 - 1) + "]", "[1]"), "list<item: uint64>"),
        (rows_of("[" * 40 + "1" + "]" * 40, "[" * 33 + "{}" + "]" * 33), None),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_each_case_of_the_rule(texts, expected):
    batch = check_table(texts)
    if expected is not None:
        assert str(batch.schema.field("a").type) == expected


FLOATS = [
    5e-324,
    2.2250738585072014e-308,
    2.225073858507201e-308,
    1e-300,
    1e-6,
    1e-5,
    0.1,
    1 / 3,
    1.0,
    123456.789,
    1e15,
    1e16,
    2.0**53 + 2,
    1e300,
    1.7976931348623157e308,
    -0.0,
    -5e-324,
]


def test_floats_of_every_magnitude_are_exact():
    texts = [json.dumps({"f": f, "mixed": f if i % 2 else "s"}) for i, f in enumerate(FLOATS)]
    batch = check_table(texts, {"f": "double", "mixed": "string"})
    assert [f.hex() for f in batch.column("f").to_pylist()] == [f.hex() for f in FLOATS]


def test_keys_met_late_and_kinds_that_change_after_the_first_rows():
    texts = []
    for row in range(10000):
        item = {"n": row, "k": row % 7, "s": f"s{row}"}
        if row == 4999:
            item["late"] = 1.5
        if row == 150:
            item["k"] = 0.5
            item["s"] = False
        texts.append(json.dumps(item))
    batch = check_table(texts, {"n": "int64", "k": "double", "s": "string", "late": "double"})
    late = batch.column("late")
    assert late.null_count == 9999 and late.to_pylist()[4999] == 1.5
    assert batch.column("s").to_pylist()[150] == "False"


def test_empty_tables_and_rows_without_keys():
    assert pa.record_batch(table_of_rows([])).num_rows == 0
    batch = pa.record_batch(table_of_rows(["{}", "{}", "{}"]))
    assert (batch.num_rows, batch.num_columns) == (3, 0)
    check_table(["{}", '{"a":null}', "{}"], {"a": "null"})


def test_the_capsules_are_handed_out_once_and_each_stands_alone():
    table = table_of_rows(['{"a":[1,2],"b":"x"}', '{"a":null}'])
    schema_capsule, array_capsule = table.__arrow_c_array__(requested_schema=None)
    with pytest.raises(plyfold.PlyfoldError, match="already handed out"):
        table.__arrow_c_array__()
    batch = pa.RecordBatch._import_from_c_capsule(schema_capsule, array_capsule)
    assert batch.to_pylist() == [{"a": [1, 2], "b": "x"}, {"a": None, "b": None}]
    # Capsules dropped unread, or never asked for, release their structs.
    table_of_rows(['{"a":[1]}']).__arrow_c_array__()
    table_of_rows(['{"a":[1]}'])
    schema_capsule, _ = table_of_rows(['{"a":"x"}']).__arrow_c_array__()
    assert pa.Schema._import_from_c_capsule(schema_capsule).names == ["a"]


@pytest.mark.parametrize(
    ("texts", "message"),
    [
        (["{}", "[1]"], "Row 1 is not a JSON object"),
        (["{}", '{"a":'], "Failed to parse row 1"),
        (['{"a":1}', '{"a":01}'], 'Column "a", row 1: the value is not JSON'),
        (['{"a":[1,]}'], 'Column "a", row 0: the value is not JSON'),
        (['{"x\\ud800":1}'], 'Column "x\\\\ud800" has no UTF-8 name'),
        (["{}", 3], "Row 1 is not a str"),
        (["{}", '{"a":"\ud800"}'], "Row 1 is not a str with a UTF-8 form"),
    ],
)
def test_faults_name_their_row_or_column(texts, message):
    with pytest.raises(plyfold.PlyfoldError, match=message):
        table_of_rows(texts)


def test_arguments_are_checked():
    with pytest.raises(TypeError):
        table_of_rows("{}")
    with pytest.raises(TypeError):
        table_of_rows()


SCALARS = {
    "ints": st.integers(-(2**63), 2**63 - 1),
    "small ints": st.integers(-(2**53), 2**53),
    "wide ints": st.integers(-(10**45), 10**45),
    "unsigned": st.integers(0, 2**64 - 1),
    "floats": st.floats(allow_nan=False, allow_infinity=False),
    "strings": st.text(max_size=6),
    "booleans": st.booleans(),
}


@st.composite
def tables(draw):
    """Rows whose columns each draw from a family of kinds, nulls and gaps among them."""
    names = draw(st.lists(st.sampled_from(["a", "b", "c", "d.e", "é"]), unique=True, max_size=4))
    families = {}
    for name in names:
        kinds = draw(
            st.lists(st.sampled_from(sorted(SCALARS)), min_size=1, max_size=2, unique=True)
        )
        scalar = st.one_of(st.none(), *(SCALARS[k] for k in kinds))
        shape = draw(st.sampled_from(["bare", "lists", "nested", "objects", "mixed"]))
        if shape == "lists":
            scalar = st.one_of(st.none(), st.lists(scalar, max_size=3))
        elif shape == "nested":
            scalar = st.one_of(
                scalar, st.lists(st.one_of(scalar, st.lists(scalar, max_size=2)), max_size=3)
            )
        elif shape == "objects":
            scalar = st.one_of(st.none(), st.dictionaries(st.text(max_size=2), scalar, max_size=2))
        elif shape == "mixed":
            scalar = st.one_of(
                scalar,
                st.lists(scalar, max_size=2),
                st.dictionaries(st.text(max_size=2), scalar, max_size=1),
            )
        families[name] = scalar
    rows = draw(
        st.lists(
            st.fixed_dictionaries({}, optional=families) if families else st.just({}),
            max_size=12,
        )
    )
    ascii_only = draw(st.booleans())
    return [json.dumps(row, ensure_ascii=ascii_only) for row in rows]


@given(tables())
def test_random_tables_agree_with_the_model(texts):
    check_table(texts)
