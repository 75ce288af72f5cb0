"""plyfold.spark on a real local Spark session: two executor threads, each
with Python workers of their own, and tables split over several partitions
(some of them empty) so that what is built apart must agree when merged."""

import pytest
from conftest import bench_records, run_python
from plyfold import Plyfold, PlyfoldError
from plyfold import spark as plyfold_spark

pytest.importorskip("pyspark")

E004 = (
    "[E004] Invalid JSON structure: Expected a string key or '}' after '{', found 'b' "
    "at line 1, column 2 (byte offset 1)"
)


def frame(spark, texts, partitions=3, ids=True):
    """A DataFrame of (id, doc) over `partitions` partitions, in the given order."""
    rows = [(i, t) for i, t in enumerate(texts)] if ids else [(t,) for t in texts]
    schema = "id long, doc string" if ids else "doc string"
    return spark.sparkContext.parallelize(rows, partitions).toDF(schema)


def rows_of(df):
    return [tuple(row) for row in df.collect()]


def assert_same_table(result, reference):
    assert result.schema == reference.schema
    assert rows_of(result) == rows_of(reference)


def driver_table(processor, texts):
    """What the single-machine path gives for the same documents."""
    return processor.execute(texts, normalise=True, target="pyspark")


# --- transform ---------------------------------------------------------------------------


MODES = {
    "flatten": (
        Plyfold().flatten().lowercase_keys(True).key_replacement(r"r'^data\.'", ""),
        ['{"Data":{"A":1,"b":[1,{"c":null}]}}', '{"x":"é😀","y":{}}', "[1,2]"],
    ),
    "unflatten": (
        Plyfold().unflatten().separator("/").remove_nulls(True),
        ['{"a/b":1,"a/c":null}', '{"x/0":"y"}', "{}"],
    ),
    "normal": (
        Plyfold().normal().value_replacement(r"r'\s+'", " ").remove_empty_strings(True),
        ['{"a":"x  y","b":""}', '{"c":[" ",{"d":"\\t"}]}', '"bare"'],
    ),
}


@pytest.mark.parametrize("mode", MODES)
def test_transform_gives_each_row_the_result_of_execute(spark, mode):
    # The configuration (its regex rules included) reaches the executors by
    # pickling; rows, order and the other columns stay as they were.
    processor, texts = MODES[mode]
    texts = texts * 4
    expected = processor.execute(texts)
    df = frame(spark, texts, partitions=5)
    replaced = plyfold_spark.transform(df, processor, "doc")
    assert replaced.columns == ["id", "doc"]
    assert rows_of(replaced) == list(enumerate(expected))
    beside = plyfold_spark.transform(df, processor, "doc", "out")
    assert beside.columns == ["id", "doc", "out"]
    assert rows_of(beside) == [
        (i, *pair) for i, pair in enumerate(zip(texts, expected, strict=True))
    ]


def test_transform_writes_a_struct_column_as_json_first(spark):
    df = spark.createDataFrame(
        [(1, {"a": 1, "b": {"c": "x"}}), (2, None)],
        "id long, doc struct<a: long, b: struct<c: string>>",
    )
    flat = Plyfold().flatten()
    beside = plyfold_spark.transform(df, flat, "doc", "flat")
    assert beside.schema["doc"].dataType.simpleString() == "struct<a:bigint,b:struct<c:string>>"
    assert [(r.id, r.flat) for r in beside.collect()] == [(1, '{"a":1,"b.c":"x"}'), (2, None)]
    replaced = plyfold_spark.transform(df, flat, "doc")
    assert replaced.schema.simpleString() == "struct<id:bigint,doc:string>"


def test_transform_keeps_null_documents_and_empty_frames(spark):
    flat = Plyfold().flatten()
    df = frame(spark, ['{"a":{"b":1}}', None, '{"c":2}'], partitions=4)
    assert rows_of(plyfold_spark.transform(df, flat, "doc")) == [
        (0, '{"a.b":1}'),
        (1, None),
        (2, '{"c":2}'),
    ]
    empty = frame(spark, [], partitions=2)
    result = plyfold_spark.transform(empty, flat, "doc", errors="null")
    assert result.columns == ["id", "doc", "_plyfold_error"]
    assert result.count() == 0


def test_a_bad_row_fails_the_job_with_its_own_error(spark):
    df = frame(spark, ['{"a":1}', '{"a":2}', "{bad", '{"a":3}'], partitions=2)
    with pytest.raises(Exception) as info:
        plyfold_spark.transform(df, Plyfold().flatten(), "doc").collect()
    # Rows 2 and 3 make partition 1; the bad one is its first.
    assert f"row 0 of partition 1: Failed to process JSON string: {E004}" in str(info.value)


def test_a_bad_row_gives_null_and_its_error_under_errors_null(spark):
    flat = Plyfold().flatten()
    texts = ['{"a":{"b":1}}', "{bad", None, '{"c":2}', "[1,"]
    df = frame(spark, texts, partitions=2)
    result = plyfold_spark.transform(df, flat, "doc", "out", errors="null")
    rows = rows_of(result)
    assert [r[2] for r in rows] == ['{"a.b":1}', None, None, '{"c":2}', None]
    errors = [r[3] for r in rows]
    assert errors[0] is None and errors[2] is None and errors[3] is None
    assert errors[1].startswith(f"Failed to process JSON string: {E004}\n")
    assert "[E004]" in errors[4]
    assert [r[1] for r in rows] == texts  # the source column is kept


# --- normalise ---------------------------------------------------------------------------


SPREAD = [
    # Partition 0: ints, a bool, a text, an empty object, a null.
    '{"n":1,"b":true,"m":1,"e":{},"z":null,"g":"p"}',
    '{"n":2,"b":false,"m":"x","g":{"h":1}}',
    # Partition 1: "n" gets a float, "m" a bool, "g" collides into a list.
    '{"n":2.5,"m":false,"g":{"h":3},"g.h":2}',
    "{}",
    # Partition 2 is empty; partition 3 brings keys not seen before.
    '{"late":{"x":[1,2]},"n":9007199254740993}',
    '{"late.x.0":"t","b":null}',
]


def spread_frame(spark, texts):
    # Six rows over four partitions, the third empty: 2, 2, 0, 2.
    rdd = spark.sparkContext.parallelize([(t,) for t in texts], 3)
    parts = rdd.glom().collect()
    layout = [parts[0], parts[1], [], parts[2]]
    return spark.sparkContext.parallelize(layout, 4).flatMap(lambda part: part).toDF("doc string")


@pytest.mark.parametrize("grouping", [False, True])
def test_normalise_infers_the_table_of_the_single_machine_path(spark, grouping):
    processor = Plyfold().flatten().handle_key_collision(grouping)
    df = spread_frame(spark, SPREAD)
    assert [len(p) for p in df.rdd.glom().collect()] == [2, 2, 0, 2]
    result = plyfold_spark.normalise(df, processor, "doc")
    assert_same_table(result, driver_table(processor, SPREAD))
    # Keys met first in the last partition get their columns, in row order.
    assert result.columns[-2:] == ["late.x.0", "late.x.1"]


def test_normalise_with_a_schema_takes_one_pass_and_casts(spark):
    flat = Plyfold().flatten()
    df = spread_frame(spark, SPREAD)
    result = plyfold_spark.normalise(df, flat, "doc", "n double, `late.x.0` string, absent long")
    assert result.schema.simpleString() == "struct<n:double,late.x.0:string,absent:bigint>"
    assert rows_of(result) == [
        (1.0, None, None),
        (2.0, None, None),
        (2.5, None, None),
        (None, None, None),
        (9007199254740992.0, "1", None),
        (None, "t", None),
    ]


def test_normalise_of_a_struct_column_and_of_null_documents(spark):
    df = spark.createDataFrame(
        [({"a": 1, "b": [True]},), (None,), ({"a": None, "b": []},)],
        "doc struct<a: long, b: array<boolean>>",
    )
    result = plyfold_spark.normalise(df, Plyfold().flatten(), "doc")
    texts = [r[0] for r in df.selectExpr("to_json(doc)").collect()]
    assert texts[1] is None
    reference = driver_table(Plyfold().flatten(), [texts[0], texts[2]])
    assert result.schema == reference.schema
    # A null document is a row of nulls, in its place.
    reference_rows = rows_of(reference)
    assert rows_of(result) == [reference_rows[0], (None,) * len(result.columns), reference_rows[1]]


@pytest.mark.parametrize("texts", [[], ["{}", "{}", "{}"]], ids=["no rows", "empty objects"])
def test_normalise_without_columns_is_the_single_machine_table(spark, texts):
    df = frame(spark, texts, partitions=2, ids=False)
    result = plyfold_spark.normalise(df, Plyfold().flatten(), "doc")
    assert_same_table(result, driver_table(Plyfold().flatten(), texts))


def test_normalise_errors(spark):
    flat = Plyfold().flatten()
    texts = ['{"a":1}', "{bad", '"scalar"', '{"b":"x"}']
    df = frame(spark, texts, partitions=1, ids=False)
    with pytest.raises(Exception) as info:
        plyfold_spark.normalise(df, flat, "doc").collect()
    assert f"row 1 of partition 0: Failed to process JSON string: {E004}" in str(info.value)

    result = plyfold_spark.normalise(df, flat, "doc", errors="null")
    assert result.columns == ["a", "b", "_plyfold_error"]
    rows = rows_of(result)
    assert [r[:2] for r in rows] == [(1, None), (None, None), (None, None), (None, "x")]
    assert [r[2] is None for r in rows] == [True, False, False, True]
    assert "[E004]" in rows[1][2]
    assert rows[2][2] == (
        "normalise=True requires every flattened row to be a JSON object; "
        "this row produced a different type instead"
    )
    # With a schema the same policy holds in the single pass.
    given = plyfold_spark.normalise(df, flat, "doc", "b string", errors="null")
    assert [r[0] for r in given.collect()] == [None, None, None, "x"]


def test_argument_errors(spark):
    df = frame(spark, ['{"a":1}'], partitions=1)
    with pytest.raises(PlyfoldError, match=r"normalise=True requires \.flatten\(\) mode"):
        plyfold_spark.normalise(df, Plyfold().normal(), "doc")
    with pytest.raises(PlyfoldError, match='column "nope" is not in the DataFrame'):
        plyfold_spark.transform(df, Plyfold().flatten(), "nope")
    with pytest.raises(ValueError, match='errors must be "raise" or "null"'):
        plyfold_spark.transform(df, Plyfold().flatten(), "doc", errors="ignore")
    with pytest.raises(TypeError, match="processor must be a Plyfold object"):
        plyfold_spark.normalise(df, "flatten", "doc")
    taken = df.withColumn("_plyfold_error", df.doc)
    with pytest.raises(PlyfoldError, match='adds the column "_plyfold_error", which already'):
        plyfold_spark.transform(taken, Plyfold().flatten(), "doc", errors="null")


def test_a_clear_error_without_pyspark():
    out = run_python(
        """
import sys
sys.modules["pyspark"] = None
from plyfold import Plyfold, PlyfoldError, spark
try:
    spark.transform(None, Plyfold().flatten(), "doc")
except PlyfoldError as error:
    print(error)
"""
    )
    assert out == "plyfold.spark requires the 'pyspark' package to be installed\n"


# --- agreement on real records -----------------------------------------------------------


@pytest.mark.parametrize("name,key", [("twitter.json", "statuses"), ("github_events.json", None)])
def test_bench_records_agree_with_the_single_machine_path(spark, name, key):
    texts = bench_records(name, key, 600)
    df = frame(spark, texts, partitions=4, ids=False)
    for processor in (Plyfold().flatten(), Plyfold().flatten().handle_key_collision(True)):
        assert_same_table(
            plyfold_spark.normalise(df, processor, "doc"), driver_table(processor, texts)
        )
    flat = Plyfold().flatten()
    assert [r[0] for r in plyfold_spark.transform(df, flat, "doc").collect()] == flat.execute(texts)
