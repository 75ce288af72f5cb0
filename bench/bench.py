"""Throughput of plyfold against plain-Python and PyPI flatteners.

Prints one table per operation: MB/s of input processed (best of several
runs) and each row's speed relative to orjson.loads + orjson.dumps of the
same document, the floor for any dict-in/dict-out path. The DataFrames table
(--sections frames alone) times wide tables and a pandas DataFrame round trip
on 100,000 records against pandas and polars, with the peak memory of a wide
table call, and marks each figure against its target.

The targets table (printed first) gathers the ratios the project tracks, each
marked met or missed and, when bench/baseline.json exists (make bench-save),
shown beside the saved figure.
"""

import argparse
import io
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import orjson
import plyfold

try:
    import flatten_json
except ImportError:  # optional comparison
    flatten_json = None
try:
    import flatten_dict
except ImportError:  # optional comparison
    flatten_dict = None


def python_flatten(document, separator="."):
    """A straightforward recursive flattener, the baseline a user would write."""
    out = {}

    def walk(value, prefix):
        if isinstance(value, dict) and value:
            for key, child in value.items():
                walk(child, f"{prefix}{separator}{key}" if prefix else str(key))
        elif isinstance(value, list) and value:
            for index, child in enumerate(value):
                walk(child, f"{prefix}{separator}{index}" if prefix else str(index))
        else:
            out[prefix] = value

    walk(document, "")
    return out


def best_seconds(fn, budget=0.6, min_runs=3):
    """Best wall time of fn over at least min_runs runs or budget seconds."""
    best = float("inf")
    runs = 0
    started = time.perf_counter()
    while runs < min_runs or time.perf_counter() - started < budget:
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
        runs += 1
        if runs >= 200:
            break
    return best


def load_documents(path):
    """A file's documents as (texts, dicts): one per line for .ndjson."""
    raw = path.read_text(encoding="utf-8")
    if path.suffix == ".ndjson":
        texts = [line for line in raw.splitlines() if line.strip()]
    else:
        texts = [raw]
    return texts, [orjson.loads(t) for t in texts]


def run_case(fn, items):
    if len(items) == 1:
        item = items[0]
        return lambda: fn(item)
    return lambda: fn(items)


def table(title, rows):
    print(f"\n{title}")
    notes = list(NOTES)
    NOTES.clear()
    header = f"{'file':<26}{'MB':>7}  " + "".join(f"{name:>22}" for name, _ in rows[0][2])
    print(header)
    print("-" * len(header))
    for name, size, results in rows:
        floor = dict(results).get("orjson loads+dumps")
        cells = []
        for _, mbs in results:
            if mbs is None:
                cells.append(f"{'n/a':>22}")
            elif floor:
                cells.append(f"{mbs:>10.1f} MB/s ({mbs / floor:>4.2f}x)")
            else:
                cells.append(f"{mbs:>15.1f} MB/s")
        print(f"{name:<26}{size / 1e6:>7.2f}  " + "".join(cells))
    for note in notes:
        print(f"  n/a: {note}")


NOTES = []  # why a cell reads n/a
CURRENT = {"file": ""}


def measure(fn, size):
    try:
        seconds = best_seconds(fn)
    except Exception as error:  # a comparison library may refuse a document
        NOTES.append(f"{CURRENT['file']}: {error.__class__.__name__}: {str(error)[:90]}")
        return None
    return size / seconds / 1e6


def orjson_roundtrip(texts):
    if len(texts) == 1:
        return lambda: orjson.dumps(orjson.loads(texts[0]))
    return lambda: [orjson.dumps(orjson.loads(t)) for t in texts]


def flatten_rows(files):
    flat = plyfold.Plyfold().flatten()
    rows = []
    for path in files:
        CURRENT["file"] = path.name
        texts, dicts = load_documents(path)
        size = sum(len(t.encode()) for t in texts)
        batch = len(texts) > 1
        results = [
            ("plyfold str->str", measure(run_case(flat.execute, texts), size)),
            ("plyfold dict->dict", measure(run_case(flat.execute, dicts), size)),
            ("orjson loads+dumps", measure(orjson_roundtrip(texts), size)),
            (
                "python recursive",
                measure(lambda dicts=dicts: [python_flatten(d) for d in dicts], size),
            ),
            (
                "flatten_json",
                measure(lambda dicts=dicts: [flatten_json.flatten(d, ".") for d in dicts], size)
                if flatten_json
                else None,
            ),
        ]
        rows.append((path.name + (" (batch)" if batch else ""), size, results))
    table("flatten", rows)


def unflatten_rows(files):
    unflat = plyfold.Plyfold().unflatten()
    flat = plyfold.Plyfold().flatten()
    rows = []
    for path in files:
        CURRENT["file"] = path.name
        texts, _ = load_documents(path)
        flat_texts = [flat.execute(t) for t in texts]
        flat_dicts = [orjson.loads(t) for t in flat_texts]
        size = sum(len(t.encode()) for t in flat_texts)
        results = [
            ("plyfold str->str", measure(run_case(unflat.execute, flat_texts), size)),
            ("plyfold dict->dict", measure(run_case(unflat.execute, flat_dicts), size)),
            ("orjson loads+dumps", measure(orjson_roundtrip(flat_texts), size)),
            (
                "flatten_json",
                measure(
                    lambda flat_dicts=flat_dicts: [
                        flatten_json.unflatten_list(d, ".") for d in flat_dicts
                    ],
                    size,
                )
                if flatten_json
                else None,
            ),
            (
                "flatten-dict",
                measure(
                    lambda flat_dicts=flat_dicts: [
                        flatten_dict.unflatten(d, splitter="dot") for d in flat_dicts
                    ],
                    size,
                )
                if flatten_dict
                else None,
            ),
        ]
        rows.append((path.name, size, results))
    table("unflatten (input: the flattened document)", rows)


def rules_rows(files):
    configs = [
        ("flatten no rules", plyfold.Plyfold().flatten()),
        ("flatten auto_convert", plyfold.Plyfold().flatten().auto_convert_types(True)),
        ("normal no rules", plyfold.Plyfold().normal()),
        (
            "normal 3 regex",
            plyfold.Plyfold()
            .normal()
            .key_replacement("r'^(user|admin)_'", "")
            .value_replacement(r"r'\s+'", " ")
            .exclude_key("r'_id$'"),
        ),
        (
            "flatten 3 regex",
            plyfold.Plyfold()
            .flatten()
            .key_replacement("r'^(user|admin)_'", "")
            .value_replacement(r"r'\s+'", " ")
            .exclude_key("r'_id$'"),
        ),
    ]
    rows = []
    for path in files:
        CURRENT["file"] = path.name
        texts, _ = load_documents(path)
        size = sum(len(t.encode()) for t in texts)
        results = [("orjson loads+dumps", measure(orjson_roundtrip(texts), size))]
        for name, obj in configs:
            results.append((name, measure(run_case(obj.execute, texts), size)))
        rows.append((path.name, size, results))
    table("rules, conversion and normal mode (str->str)", rows)


# ---------------------------------------------------------------------------
# DataFrames: wide tables (execute(..., normalise=True)) and a pandas DataFrame
# in and out, at the sizes where users notice, against what they would use
# instead. Every call below builds a 100,000-row frame, so runs are few: each
# case is run until it has max_runs runs or has used its time budget, and the
# best run counts.

FRAME_ROWS = 100_000


def best_of(fn, max_runs, budget):
    """(best seconds, runs): at least one run, more while within budget."""
    best = float("inf")
    runs = 0
    started = time.perf_counter()
    while runs < max_runs:
        t0 = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - t0
        best = min(best, elapsed)
        runs += 1
        if time.perf_counter() - started + elapsed > budget:
            break
    return best, runs


def repeated(items, count):
    """items cycled to count entries. The entries are the same objects over and
    over, so the input costs almost no memory; every call still converts and
    processes each entry on its own."""
    return [items[i % len(items)] for i in range(count)]


def record_sets(data_dir, rows):
    """(name, dicts, texts) for the nested record sets: the statuses of
    twitter.json and the events of github_events.json, each repeated to rows
    records, as dicts and as compact JSON texts of the same records."""
    sets = []
    sources = [
        ("twitter statuses", "twitter.json", lambda doc: doc["statuses"]),
        ("github events", "github_events.json", lambda doc: doc),
    ]
    for name, file_name, pick in sources:
        path = data_dir / file_name
        if not path.exists():
            continue
        records = pick(orjson.loads(path.read_bytes()))
        texts = [orjson.dumps(r).decode() for r in records]
        sets.append((name, repeated(records, rows), repeated(texts, rows)))
    return sets


def cellphone_records(data_dir, rows):
    """The rows of amazon_cellphones.ndjson as records: its first line is a JSON
    array of column names and every other line an array of values in that
    order, so each row is paired with the names into one object. The records
    are repeated to rows; each is a dict of its own."""
    lines = [line for line in (data_dir / "amazon_cellphones.ndjson").open() if line.strip()]
    header = orjson.loads(lines[0])
    values = [orjson.loads(line) for line in lines[1:]]
    if any(len(row) != len(header) for row in values):
        raise ValueError("amazon_cellphones.ndjson: a row does not match the header")
    return [dict(zip(header, values[i % len(values)], strict=True)) for i in range(rows)]


# Peak memory is measured in a child process of its own, so that nothing the
# parent allocated before raises the high-water mark. The child builds the
# input, makes one small call (the library imports and the module's first-use
# state are not part of the call), then reads its resident set size, resets
# the kernel's high-water mark (VmHWM) to it and makes the measured call.
# VmHWM counts every allocation, C++ and library ones included, which
# tracemalloc would miss. On a kernel that refuses the reset, the mark is
# left as it was and the figure is an upper bound.
MEMORY_CHILD = """
import gc, json, sys
sys.path[:0] = json.loads(sys.argv[1])
import bench
import pandas, plyfold

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)

data_dir, set_name, kind, rows = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
sets = bench.record_sets(bench.Path(data_dir), rows)
name, dicts, texts = next(s for s in sets if s[0] == set_name)
records = dicts if kind == "dicts" else texts
flat = plyfold.Plyfold().flatten()
flat.execute(records[:10], normalise=True, target="pandas")
gc.collect()
before = status("VmRSS")
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    reset = True
except OSError:
    reset = False
frame = flat.execute(records, normalise=True, target="pandas")
peak = status("VmHWM")
frame_bytes = int(frame.memory_usage(deep=True).sum())
print(json.dumps({"added": peak - before, "frame": frame_bytes, "reset": reset,
                  "shape": list(frame.shape)}))
"""


def measure_peak_memory(data_dir, set_name, kind, rows):
    """The peak memory a wide pandas table call adds, in a fresh process."""
    here = Path(__file__).resolve().parent
    paths = [str(here)] + [p for p in sys.path if p]
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            MEMORY_CHILD,
            json.dumps(paths),
            str(data_dir),
            set_name,
            kind,
            str(rows),
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip().splitlines()[-1] if done.stderr else "failed")
    return json.loads(done.stdout.strip().splitlines()[-1])


def frames_rows(data_dir, rows=FRAME_ROWS, max_runs=3, budget=20.0):
    try:
        import pandas
        import polars
        import pyarrow  # noqa: F401  (the pyarrow target imports it; it must be there)
    except ImportError as error:
        print(f"\nDataFrames: skipped ({error})")
        return
    flat = plyfold.Plyfold().flatten()
    for target in ("pandas", "polars", "pyarrow"):  # imports, off the clock
        flat.execute([{"a": 1}], normalise=True, target=target)
    pandas.json_normalize([{"a": {"b": 1}}], sep=".")
    polars.json_normalize([{"a": {"b": 1}}], separator=".")

    load = os.getloadavg()
    print(
        f"\nDataFrames ({rows:,} records; best of up to {max_runs} runs, fewer once a case has "
        f"used {budget:.0f} s; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f})"
    )
    header = (
        f"{'case':<44}{'plyfold':>10}{'baseline':>10}{'runs':>6}  {'ratio':<22}{'target':<12}"
        "verdict"
    )
    print(header)
    print("-" * len(header))

    def speed_line(case, mine, theirs, runs, target):
        ratio = theirs / mine
        verdict = "pass" if ratio >= target else "MISS"
        print(
            f"{case:<44}{mine:>9.2f}s{theirs:>9.2f}s{runs:>6}  "
            f"{f'speed-up {ratio:.2f}x':<22}{f'>= {target:g}x':<12}{verdict}"
        )

    for set_name, dicts, texts in record_sets(data_dir, rows):
        pd_s, pd_runs = best_of(lambda d=dicts: pandas.json_normalize(d, sep="."), 2, budget)
        pl_s, pl_runs = best_of(lambda d=dicts: polars.json_normalize(d, separator="."), 2, budget)
        print(
            f"{set_name}: pandas.json_normalize {pd_s:.2f}s ({pd_runs} runs), "
            f"polars.json_normalize {pl_s:.2f}s ({pl_runs} runs)"
        )
        for kind, records in (("dicts", dicts), ("str", texts)):
            for target, theirs, their_runs, goal in (
                ("pandas", pd_s, pd_runs, 3),
                ("polars", pl_s, pl_runs, 5),
                ("pyarrow", pl_s, pl_runs, 5),
            ):
                mine, runs = best_of(
                    lambda r=records, t=target: flat.execute(r, normalise=True, target=t),
                    max_runs,
                    budget,
                )
                speed_line(
                    f"  {kind} -> {target} vs {'pandas' if target == 'pandas' else 'polars'}",
                    mine,
                    theirs,
                    f"{runs}/{their_runs}",
                    goal,
                )

    cellphones = data_dir / "amazon_cellphones.ndjson"
    if cellphones.exists():
        frame = pandas.DataFrame(cellphone_records(data_dir, rows))

        def text_round_trip(frame=frame):
            text = frame.to_json(orient="records", lines=True)
            return pandas.read_json(io.StringIO(text), lines=True)

        theirs, their_runs = best_of(text_round_trip, max_runs, budget)
        mine, runs = best_of(lambda: flat.execute(frame), max_runs, budget)
        share = mine / theirs
        print(
            f"{'cellphones frame in/out vs to_json+read_json':<44}{mine:>9.2f}s{theirs:>9.2f}s"
            f"{f'{runs}/{their_runs}':>6}  {f'time {share:.2f}x theirs':<22}{'<= 0.8x':<12}"
            f"{'pass' if share <= 0.8 else 'MISS'}"
        )

    for set_name, _, _ in record_sets(data_dir, 1):
        for kind in ("dicts", "str"):
            try:
                result = measure_peak_memory(data_dir, set_name, kind, rows)
            except (RuntimeError, ValueError) as error:
                print(f"{set_name} {kind} peak memory: n/a ({error})")
                continue
            added, size = result["added"], result["frame"]
            share = added / size
            case = f"peak memory, {set_name} {kind} -> pandas"
            note = "" if result["reset"] else " (mark not reset: upper bound)"
            print(
                f"{case:<44}{added / 2**20:>8.0f}MB{size / 2**20:>8.0f}MB{1:>6}  "
                f"{f'{share:.2f}x the frame':<22}{'<= 2x':<12}"
                f"{'pass' if share <= 2 else 'MISS'}{note}"
            )
    print(
        "  plyfold: time of the call (for memory: peak added during it, VmHWM over the VmRSS "
        "after the input was built); baseline: pandas/polars.json_normalize of the dicts "
        "(also for str input, whose parse it does not pay), to_json+read_json of the same "
        "frame, or the finished frame's memory_usage(deep=True); runs: plyfold/baseline"
    )


# --- the command on a large NDJSON file ------------------------------------------------
#
# The command flattens amazon_cellphones.ndjson repeated to about COMMAND_MB of
# text; its throughput is compared with jq's recipe and a plain Python loop on
# slices of the same file (both are far slower: they get a slice, and MB/s is
# compared), and with execute() on lines already held in memory. Peak memory
# is the child's maximum resident size over the start-up size of python -m
# plyfold --version.

COMMAND_MB = 1000
JQ_RECIPE = '[paths(scalars) as $p | {($p|map(tostring)|join(".")): getpath($p)}] | add'
PYTHON_LOOP = r"""
import json, sys
def walk(value, prefix, out):
    if isinstance(value, dict) and value:
        for key, child in value.items():
            walk(child, f"{prefix}.{key}" if prefix else key, out)
    elif isinstance(value, list) and value:
        for index, child in enumerate(value):
            walk(child, f"{prefix}.{index}" if prefix else str(index), out)
    else:
        out[prefix] = value
with open(sys.argv[1]) as source, open(sys.argv[2], "w") as target:
    for line in source:
        if line.strip():
            out = {}
            walk(json.loads(line), "", out)
            target.write(json.dumps(out, ensure_ascii=False) + "\n")
"""
PEAK_CHILD = """
import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024)
"""


def repeated_file(source, path, megabytes):
    lines = [line for line in source.read_text().splitlines() if line.strip()]
    block = ("\n".join(lines) + "\n").encode()
    with open(path, "wb") as handle:
        for _ in range(max(1, megabytes * 1_000_000 // len(block))):
            handle.write(block)
    return path.stat().st_size


def timed_child(command):
    """(seconds, peak resident bytes) of a command run as a child."""
    start = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-c", PEAK_CHILD, *command], capture_output=True, text=True, check=True
    )
    return time.perf_counter() - start, int(done.stdout.strip())


def command_rows(data_dir, megabytes=COMMAND_MB):
    import shutil
    import tempfile

    source = data_dir / "amazon_cellphones.ndjson"
    if not source.exists():
        print(f"\ncommand: skipped ({source} is missing)")
        return
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        size = repeated_file(source, folder / "big.ndjson", megabytes)
        slice_mb = 40
        small = repeated_file(source, folder / "slice.ndjson", slice_mb)
        plyfold_command = [sys.executable, "-m", "plyfold", "flatten", "--quiet"]
        _, start_rss = timed_child([sys.executable, "-m", "plyfold", "--version"])
        seconds, peak = timed_child([*plyfold_command, str(folder / "big.ndjson")])
        mine = size / seconds / 1e6
        file_seconds, _ = timed_child(
            [*plyfold_command, str(folder / "big.ndjson"), "-o", str(folder / "out.ndjson")]
        )
        lines = (folder / "slice.ndjson").read_text().splitlines()
        flat = plyfold.Plyfold().flatten()
        in_memory = small / best_seconds(lambda: flat.execute(lines), budget=3.0) / 1e6
        loop_seconds, _ = timed_child(
            [sys.executable, "-c", PYTHON_LOOP, str(folder / "slice.ndjson"), os.devnull]
        )
        rows = [
            ("plyfold command, to stdout (/dev/null)", f"{size / 1e6:,.0f}", mine, "", ""),
            (
                "plyfold command, -o FILE",
                f"{size / 1e6:,.0f}",
                size / file_seconds / 1e6,
                "the disk's write speed",
                "",
            ),
            (
                "execute() on the lines in memory",
                f"{small / 1e6:,.0f}",
                in_memory,
                f"command {mine / in_memory:.0%} of it",
                ">= 70%",
            ),
            (
                "python json.loads + flatten + dumps",
                f"{small / 1e6:,.0f}",
                small / loop_seconds / 1e6,
                f"command {mine / (small / loop_seconds / 1e6):.0f}x",
                "",
            ),
        ]
        if shutil.which("jq"):
            jq_size = repeated_file(source, folder / "jq.ndjson", 8)
            jq_seconds, _ = timed_child(["jq", "-c", JQ_RECIPE, str(folder / "jq.ndjson")])
            jq = jq_size / jq_seconds / 1e6
            rows.append(
                ("jq recipe", f"{jq_size / 1e6:,.0f}", jq, f"command {mine / jq:.0f}x", ">= 100x")
            )
        print("\nThe command on NDJSON (amazon_cellphones.ndjson repeated)")
        print(f"{'case':<40}{'MB':>8}{'MB/s':>10}  {'ratio':<22}{'target'}")
        print("-" * 90)
        for case, mb, rate, ratio, target in rows:
            print(f"{case:<40}{mb:>8}{rate:>10.1f}  {ratio:<22}{target}")
        added = (peak - start_rss) / 1e6
        print(
            f"{'peak memory of the command':<40}{'':>8}{peak / 1e6:>9.0f}M  "
            f"{f'{added:.0f} MB above start-up':<22}<= 100 MB"
        )


SPARK_ROWS = (100_000, 500_000)
# One way of building the wide table, timed in a process of its own with a
# fresh local[2] session: the table is written to Spark's "noop" sink, which
# computes every row and keeps none. The figures are the wall time of that
# write (the session's start-up, Python workers included, excluded) and the peak resident memory the
# Python driver added over it (VmHWM, reset before the call as for the wide
# tables above), with the JVM's high-water mark beside it.
SPARK_CHILD = r"""
import json, sys, time
import plyfold, plyfold.spark
from pyspark.sql import SparkSession, functions as F

way, path = sys.argv[1], sys.argv[2]
session = (
    SparkSession.builder.master("local[2]")
    .config("spark.ui.enabled", "false")
    .config("spark.driver.bindAddress", "127.0.0.1")
    .config("spark.driver.host", "127.0.0.1")
    .config("spark.driver.memory", "6g")
    .config("spark.sql.files.maxPartitionBytes", str(32 << 20))
    .getOrCreate()
)
session.sparkContext.setLogLevel("ERROR")

def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)

df = session.read.text(path)
flat = plyfold.Plyfold().flatten()
# Warm the session: its Python workers start (one per core) and import
# pyarrow, for every way alike; that start-up is paid once per session.
warm = session.range(0, 2, 1, 2).mapInArrow(lambda batches: batches, "id long")
warm.write.format("noop").mode("overwrite").save()
before = status("self", "VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
start = time.perf_counter()
if way == "executors":
    table = plyfold.spark.normalise(df, flat, "value")
elif way == "executors-schema":
    table = plyfold.spark.normalise(df, flat, "value", sys.argv[3])
elif way == "driver":
    table = flat.execute(df, normalise=True, target="pyspark")
else:
    fields = F.from_json("value", sys.argv[3]).alias("j")
    table = df.select(fields).select("j.*")
table.write.format("noop").mode("overwrite").save()
seconds = time.perf_counter() - start
jvm = session.sparkContext._jvm.java.lang.ProcessHandle.current().pid()
print(json.dumps({"seconds": seconds, "driver": status("self", "VmHWM") - before,
                  "jvm": status(jvm, "VmHWM"), "columns": len(table.columns)}))
"""


def spark_rows(data_dir, sizes=SPARK_ROWS):
    """plyfold.spark.normalise against the driver path and Spark's from_json."""
    import tempfile

    try:
        import pyspark  # noqa: F401
    except ImportError:
        print("\nspark: skipped (pyspark is not installed)")
        return
    if not (data_dir / "amazon_cellphones.ndjson").exists():
        print("\nspark: skipped (amazon_cellphones.ndjson is missing)")
        return
    first = cellphone_records(data_dir, 1)[0]
    spark_type = {str: "string", int: "bigint", float: "double"}
    schema = ", ".join(f"`{k}` {spark_type[type(v)]}" for k, v in first.items())
    # rating holds ints and floats; Spark reads both as double.
    schema = schema.replace("`rating` bigint", "`rating` double")
    ways = [
        ("plyfold.spark.normalise (executors)", "executors"),
        ("plyfold.spark.normalise, schema given", "executors-schema"),
        ('execute(df, normalise=True, target="pyspark")', "driver"),
        ("from_json with a schema, then select", "from_json"),
    ]
    print("\nSpark wide tables (amazon_cellphones records as NDJSON text, local[2])")
    print(f"{'case':<48}{'rows':>9}{'s':>8}{'driver MB':>11}{'JVM MB':>9}  ratio")
    print("-" * 95)
    with tempfile.TemporaryDirectory() as folder:
        for rows in sizes:
            path = Path(folder) / f"cellphones_{rows}.ndjson"
            with open(path, "wb") as handle:
                for record in cellphone_records(data_dir, rows):
                    handle.write(orjson.dumps(record) + b"\n")
            figures = {}
            for case, way in ways:
                done = subprocess.run(
                    [sys.executable, "-c", SPARK_CHILD, way, str(path), schema],
                    capture_output=True,
                    text=True,
                    check=False,
                )
                if done.returncode != 0:
                    tail = done.stderr.strip().splitlines()[-1:] or ["failed"]
                    print(f"{case:<48}{rows:>9,}  failed: {tail[0][:60]}")
                    continue
                figures[way] = json.loads(done.stdout.strip().splitlines()[-1])
                f = figures[way]
                ratio = ""
                if way != "executors" and "executors" in figures:
                    if way == "from_json" and "executors-schema" in figures:
                        one_pass = f["seconds"] / figures["executors-schema"]["seconds"]
                        ratio = f"{one_pass:.2f}x with the schema given, "
                    times = f["seconds"] / figures["executors"]["seconds"]
                    ratio += f"{times:.2f}x the executors' time"
                print(
                    f"{case:<48}{rows:>9,}{f['seconds']:>8.2f}{f['driver'] / 1e6:>11.0f}"
                    f"{f['jvm'] / 1e6:>9.0f}  {ratio}"
                )


# --- tracked targets -------------------------------------------------------------------
#
# One table of the figures the project tracks, each a ratio of times measured
# side by side in this run (best of several runs), never an absolute time, so
# that they mean the same on a faster or slower machine. With a saved baseline
# (make bench-save writes bench/baseline.json) each figure is shown beside the
# baseline's value. The peak-memory figures run in child processes of their
# own, started before this process has allocated anything large.

HERE = Path(__file__).resolve().parent
BASELINE = HERE / "baseline.json"
BENCH_CORE = HERE.parent / "build" / "bench" / "bench_core"
MEMORY_MB = 200  # size of the generated document of the memory figures
# citm_catalog.json holds a few accented names (one beyond Latin-1), so the
# pure-ASCII document of the parse ratios is this one; the table checks it.
ASCII_FILE = "gsoc-2018.json"
BATCH_ITEMS = 10_000
RULES = (
    ("key_replacement", ("r'^(user|admin)_'", "")),
    ("value_replacement", (r"r'\s+'", " ")),
    ("exclude_key", ("r'_id$'",)),
)


def engine(mode, *, rules=False, convert=False, threads=None):
    """A processor in mode with the three pattern rules, type conversion or a
    thread count set."""
    obj = getattr(plyfold.Plyfold(), mode)()
    if rules:
        for method, arguments in RULES:
            obj = getattr(obj, method)(*arguments)
    if convert:
        obj = obj.auto_convert_types(True)
    if threads is not None:
        obj = obj.num_threads(threads)
    return obj


def fixed(value):
    return lambda: value


def fresh(text):
    """A new str equal to text but for a trailing space on every call, so that
    nothing the module caches on a str object (its UTF-8 form) is reused from
    an earlier call: each timed call pays what a caller with a new str pays.
    The copy is made outside the timed region."""
    return lambda: text + " "


def best_side_by_side(cases, budget=1.5, min_rounds=5, max_rounds=300):
    """Best seconds of each (prepare, run) case, run in turns: every round
    calls run(prepare()) once per case, timing run only. Taking turns spreads
    the noise of a busy machine over all cases alike. After one untimed round
    (first use), rounds go on until min_rounds are done and the timed calls
    have used budget seconds, or max_rounds."""
    for prepare, run in cases:
        run(prepare())
    best = [float("inf")] * len(cases)
    spent = 0.0
    rounds = 0
    while rounds < max_rounds and (rounds < min_rounds or spent < budget):
        for index, (prepare, run) in enumerate(cases):
            argument = prepare()
            t0 = time.perf_counter()
            run(argument)
            elapsed = time.perf_counter() - t0
            best[index] = min(best[index], elapsed)
            spent += elapsed
        rounds += 1
    return best


def simdjson_parse_seconds(data_dir, names):
    """{file: seconds} of the simdjson DOM parse of each file, from the C++
    benchmark (best of five repetitions), or None when it is not built.

    Its case names carry the /real_time suffix (the cases use real time), and
    it prints through its own console reporter, which takes no
    --benchmark_format: the figures are read from the JSON file that
    --benchmark_out writes."""
    if not BENCH_CORE.exists():
        return None
    import re
    import tempfile

    # The filter is a POSIX extended expression, in which "\-" is no escape.
    names = [re.sub(r"([.+*?()\[\]{}|^$\\])", r"\\\1", name) for name in names]
    pattern = "^parse/(" + "|".join(names) + ")(/real_time)?$"
    with tempfile.TemporaryDirectory() as folder:
        report_path = Path(folder) / "parse.json"
        done = subprocess.run(
            [
                str(BENCH_CORE),
                str(data_dir),
                f"--benchmark_filter={pattern}",
                "--benchmark_repetitions=5",
                f"--benchmark_out={report_path}",
                "--benchmark_out_format=json",
            ],
            capture_output=True,
            text=True,
            check=False,
        )
        try:
            report = json.loads(report_path.read_text())
        except (OSError, ValueError):
            said = (done.stderr or done.stdout).strip().splitlines()[:1]
            raise RuntimeError(
                f"bench_core: {said[0] if said else f'exit status {done.returncode}'}"
            ) from None
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    best = {}
    for run in report["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue  # the repetitions' mean, median and deviation
        name = run["run_name"].split("/")[1]
        seconds = run["real_time"] * unit[run["time_unit"]]
        best[name] = min(best.get(name, seconds), seconds)
    return best


def tweets_text(data_dir, megabytes):
    """(text, UTF-8 bytes): {"statuses": [...]} with the statuses of
    twitter.json repeated until the text holds about megabytes MB of UTF-8.
    The text is made by one join of the compact statuses, so building it needs
    little more memory than the finished str."""
    statuses = orjson.loads((data_dir / "twitter.json").read_bytes())["statuses"]
    pieces = [orjson.dumps(status) for status in statuses]
    texts = [piece.decode() for piece in pieces]
    head, tail = '{"statuses":[', "]}"
    parts = [head]
    size = len(head) + len(tail)
    index = 0
    while size < megabytes * 1_000_000:
        if index:
            parts.append(",")
            size += 1
        parts.append(texts[index % len(texts)])
        size += len(pieces[index % len(pieces)])
        index += 1
    parts.append(tail)
    return "".join(parts), size


# The child of one peak-memory figure. It makes a small call first (first-use
# state of the module is not part of the figure), then builds the input str:
# the generated document, or for unflatten the flat text read from the file a
# preparing child wrote (flattening it here would leave a helper thread's exit,
# and with it the peak of that run, in the process's maximum resident size for
# good). Then it resets the kernel's high-water mark of the resident set to
# the current size (/proc/self/clear_refs), reads ru_maxrss, makes the call and
# reads ru_maxrss again. The input str is resident before the call, so the
# growth of the mark is what the call added at its peak; that includes the
# output str, which is alive when the run's text becomes it, and the UTF-8 form
# of the input that the module may cache on the input str.
TARGET_MEMORY_CHILD = r"""
import gc, json, resource, sys
sys.path[:0] = json.loads(sys.argv[1])
import bench
from pathlib import Path

mode, source, megabytes = sys.argv[2], sys.argv[3], int(sys.argv[4])

def mark():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux

def resident():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("VmRSS")

def failed(error):
    print(json.dumps({"error": f"{type(error).__name__}: {str(error).splitlines()[0]}"}))
    sys.exit(0)

if mode == "prepare":
    text, _ = bench.tweets_text(Path(source), megabytes)
    try:
        flat = bench.engine("flatten").execute(text)
    except Exception as error:
        failed(error)
    del text
    with open(sys.argv[5], "wb") as f:
        f.write(flat.encode())
    print(json.dumps({}))
    sys.exit(0)

obj = bench.engine(mode)
obj.execute('{"a.b": 1}' if mode == "unflatten" else '{"a": {"b": [1]}}')
if mode == "unflatten":
    with open(source, "rb") as f:
        data = f.read()
    size = len(data)
    text = data.decode()
    del data
else:
    text, size = bench.tweets_text(Path(source), megabytes)
gc.collect()
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    reset = True
except OSError:
    reset = False
before, rss = mark(), resident()
try:
    result = obj.execute(text)
except Exception as error:
    failed(error)
after = mark()
print(json.dumps({"before": before, "after": after, "rss": rss, "input": size,
                  "input_str": sys.getsizeof(text), "output_str": sys.getsizeof(result),
                  "reset": reset}))
"""


def run_memory_child(*arguments):
    paths = [str(HERE)] + [p for p in sys.path if p]
    done = subprocess.run(
        [sys.executable, "-c", TARGET_MEMORY_CHILD, json.dumps(paths), *map(str, arguments)],
        capture_output=True,
        text=True,
        check=False,
    )
    if done.returncode != 0:
        tail = done.stderr.strip().splitlines()[-1:]
        raise RuntimeError(tail[0] if tail else f"exit status {done.returncode}")
    lines = done.stdout.strip().splitlines()
    result = json.loads(lines[-1]) if lines else {"error": "no output"}
    if "error" in result:
        raise RuntimeError(result["error"])
    return result


def memory_figures(data_dir, megabytes):
    """{mode: (figure or error text, note)} for the peak-memory rows.

    The figure is (growth of the mark during the call - sys.getsizeof(output
    str)) / the input's UTF-8 bytes: the memory the call needed beyond its
    input str and its output str, as a multiple of the input text. If the
    mark could not be reset, or was above the resident size before the call
    anyway, the growth can miss part of the peak; the note says so."""
    import tempfile

    figures = {}
    if not (data_dir / "twitter.json").exists():
        return {mode: ("n/a (twitter.json is missing)", "") for mode in MEMORY_MODES}
    with tempfile.TemporaryDirectory() as folder:
        flat_path = Path(folder) / "flat.json"
        for mode in MEMORY_MODES:
            try:
                if mode == "unflatten":
                    run_memory_child("prepare", data_dir, megabytes, flat_path)
                    source = flat_path
                else:
                    source = data_dir
                result = run_memory_child(mode, source, megabytes)
            except RuntimeError as error:
                figures[mode] = (f"failed: {error}", "")
                continue
            finally:
                if mode == "unflatten":
                    flat_path.unlink(missing_ok=True)
            grown = result["after"] - result["before"]
            extra = grown - result["output_str"]
            caveat = ""
            if not result["reset"]:
                caveat = "; mark not reset, may miss part of the peak"
            elif result["before"] > result["rss"] + (16 << 20):
                caveat = "; mark above the resident size before the call, may miss part of it"
            note = (
                f"{mode}: input {result['input'] / 1e6:,.0f} MB UTF-8 "
                f"(str {result['input_str'] / 1e6:,.0f} MB), mark +{grown / 1e6:,.0f} MB, "
                f"output str {result['output_str'] / 1e6:,.0f} MB{caveat}"
            )
            figures[mode] = (extra / result["input"], note)
    return figures


MEMORY_MODES = ("flatten", "unflatten", "normal")


def texts_of(data_dir, name):
    """A data file's text, or None when it is missing."""
    path = data_dir / name
    return path.read_text(encoding="utf-8") if path.exists() else None


def targets_rows(data_dir, memory_mb=MEMORY_MB):
    """Prints the table of tracked figures and returns {row: figure} of the
    ones measured."""
    rows = []  # (name, figure or message, (operator, limit))
    notes = []

    def add(name, value, op, limit):
        rows.append((name, value, (op, limit)))

    # Memory first, while this process is small: a child's maximum resident
    # size starts at least at what its parent had when it was started.
    memory = memory_figures(data_dir, memory_mb)
    for mode in MEMORY_MODES:
        value, note = memory[mode]
        suffix = " (flat text)" if mode == "unflatten" else ""
        add(f"peak extra memory / input, {mode} {memory_mb} MB tweets{suffix}", value, "<=", 1)
        if note:
            notes.append(note)

    parse_files = (("twitter.json", 4), (ASCII_FILE, 3))
    texts = {name: texts_of(data_dir, name) for name, _ in parse_files}
    try:
        parse = simdjson_parse_seconds(data_dir, [n for n, _ in parse_files if texts[n]])
    except (RuntimeError, OSError, ValueError, KeyError) as error:
        parse = str(error)
    flat = engine("flatten")
    for name, limit in parse_files:
        label = f"flatten str->str / simdjson parse, {name}"
        if name == ASCII_FILE:
            label += " (ASCII)"
        text = texts[name]
        if text is None:
            value = f"n/a ({name} is missing)"
        elif name == ASCII_FILE and not text.isascii():
            value = f"n/a ({name} is not pure ASCII)"
        elif parse is None:
            value = "n/a (run make bench-cpp first)"
        elif isinstance(parse, str):
            value = f"n/a ({parse})"
        elif name not in parse:
            value = "n/a (no parse time from bench_core)"
        else:
            (mine,) = best_side_by_side([(fresh(text), flat.execute)])
            value = mine / parse[name]
        add(label, value, "<=", limit)

    for name in ("twitter.json", "citm_catalog.json", "canada.json", "mesh.json"):
        label = f"flatten execute(dict) / orjson dumps+loads, {name}"
        text = texts_of(data_dir, name)
        if text is None:
            add(label, f"n/a ({name} is missing)", "<=", 1.3)
            continue
        document = orjson.loads(text)
        # The flat text as UTF-8 bytes: orjson parses those without going
        # through a str's UTF-8 form, so the floor is the parse alone.
        flat_bytes = flat.execute(text).encode()

        def floor_run(pair):
            orjson.dumps(pair[0])
            orjson.loads(pair[1])

        mine, floor = best_side_by_side(
            [(fixed(document), flat.execute), (fixed((document, flat_bytes)), floor_run)],
            budget=2.0,
        )
        add(label, mine / floor, "<=", 1.3)

    twitter = texts_of(data_dir, "twitter.json")
    for mode in ("normal", "flatten"):
        label = f"{mode} 3 regex rules / {mode}, twitter.json"
        if twitter is None:
            add(label, "n/a (twitter.json is missing)", "<=", 2)
            continue
        with_rules, without = best_side_by_side(
            [
                (fresh(twitter), engine(mode, rules=True).execute),
                (fresh(twitter), engine(mode).execute),
            ]
        )
        add(label, with_rules / without, "<=", 2)
    for name in ("twitter.json", ASCII_FILE):
        label = f"flatten auto_convert_types / flatten, {name}"
        text = texts_of(data_dir, name)
        if text is None:
            add(label, f"n/a ({name} is missing)", "<=", 1.3)
            continue
        converting, plain = best_side_by_side(
            [(fresh(text), engine("flatten", convert=True).execute), (fresh(text), flat.execute)]
        )
        add(label, converting / plain, "<=", 1.3)

    # Two threads against one on the same batch. The figure only means
    # something on an otherwise idle 2-core machine: anything else running
    # takes the second core from the two-thread run.
    batches = []
    if twitter is not None:
        statuses = [json.dumps(s) for s in orjson.loads(twitter)["statuses"]]
        batches.append((f"{BATCH_ITEMS:,} statuses", repeated(statuses, BATCH_ITEMS)))
    else:
        batches.append((f"{BATCH_ITEMS:,} statuses", "n/a (twitter.json is missing)"))
    lines_path = data_dir / "amazon_cellphones.ndjson"
    if lines_path.exists():
        lines = lines_path.read_text(encoding="utf-8").splitlines()
        batches.append(("amazon_cellphones lines", [line for line in lines if line.strip()]))
    else:
        batches.append(("amazon_cellphones lines", "n/a (amazon_cellphones.ndjson is missing)"))
    for name, batch in batches:
        label = f"batch flatten 1 thread / 2 threads, {name}"
        if isinstance(batch, str):
            add(label, batch, ">=", 1.8)
            continue
        one, two = best_side_by_side(
            [
                (fixed(batch), engine("flatten", threads=1).execute),
                (fixed(batch), engine("flatten", threads=2).execute),
            ],
            budget=4.0,
        )
        add(label, one / two, ">=", 1.8)

    print_targets(rows, notes, load_baseline())
    return {name: value for name, value, _ in rows if isinstance(value, float)}


def load_baseline(path=None):
    """The saved baseline (bench/baseline.json by default) as a dict, or None
    when there is none."""
    path = path or BASELINE
    try:
        return json.loads(path.read_text())
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as error:
        print(f"\n(baseline {path} not read: {error})")
        return None


def print_targets(rows, notes, baseline):
    load = os.getloadavg()
    print(
        f"\ntargets (ratios of times measured side by side, best of several runs; "
        f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f})"
    )
    if baseline:
        print(
            f"baseline: {BASELINE.name} saved {baseline.get('saved', '?')}, plyfold "
            f"{baseline.get('version', '?')}, commit {baseline.get('commit') or '?'}"
        )
    width = max(len(name) for name, _, _ in rows) + 2
    header = f"{'figure':<{width}}{'value':>8}  {'target':<9}{'verdict':<9}"
    if baseline:
        header += f"{'baseline':>9}  change"
    print(header.rstrip())
    print("-" * (len(header) + (8 if baseline else 0)))
    for name, value, (op, limit) in rows:
        target = f"{op} {limit:g}x"
        before = baseline.get(name) if baseline else None
        if not isinstance(value, float):
            line = f"{name:<{width}}{value}  (target {target})"
            print(line)
            continue
        met = value <= limit if op == "<=" else value >= limit
        line = f"{name:<{width}}{value:>7.2f}x  {target:<9}{'met' if met else 'MISSED':<9}"
        if isinstance(before, int | float) and before:
            change = value / before - 1
            better = change < 0 if op == "<=" else change > 0
            if abs(change) < 0.0005:
                line += f"{before:>8.2f}x  same"
            else:
                line += f"{before:>8.2f}x  {change:+.1%} {'better' if better else 'worse'}"
        elif baseline:
            line += f"{'-':>9}"
        print(line.rstrip())
    for note in notes:
        print(f"  {note}")
    for line in (
        "memory: (growth of ru_maxrss during the call - sys.getsizeof(output str)) / the "
        "input's UTF-8 size, one child process per call",
        "simdjson parse: build/bench/bench_core, best of 5 repetitions; str input: a new str "
        "per call",
        "orjson dumps+loads: orjson.dumps of the dict + orjson.loads of the flat text",
        "batches: flatten time with num_threads(1) / with num_threads(2); needs an otherwise "
        "idle 2-core machine",
    ):
        print(f"  {line}")


def save_baseline(path, figures):
    """Writes {row: figure} with the time, the version and the commit. Rows
    without a figure (n/a, failed) are left out."""
    from datetime import UTC, datetime

    try:
        commit = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"],
            cwd=HERE,
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = None
    saved = {
        "saved": datetime.now(UTC).isoformat(timespec="seconds"),
        "version": plyfold.__version__,
        "commit": commit,
        **{name: round(value, 4) for name, value in figures.items()},
    }
    Path(path).write_text(json.dumps(saved, indent=2) + "\n")
    print(f"\nbaseline: {len(figures)} figures saved to {path}")


SECTIONS = ("targets", "flatten", "unflatten", "rules", "frames", "command", "spark")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--data", default="../shared/data/bench")
    parser.add_argument("--only", nargs="*", help="file names to include")
    parser.add_argument(
        "--sections",
        nargs="*",
        choices=SECTIONS,
        default=list(SECTIONS),
        help="tables to print (default: all)",
    )
    parser.add_argument(
        "--frame-rows", type=int, default=FRAME_ROWS, help="records per DataFrame case"
    )
    parser.add_argument(
        "--memory-mb",
        type=int,
        default=MEMORY_MB,
        help="MB of the generated document of the targets' memory figures",
    )
    parser.add_argument(
        "--save-baseline",
        metavar="PATH",
        help="write the targets' figures to PATH (runs the targets section)",
    )
    args = parser.parse_args()
    if args.save_baseline and "targets" not in args.sections:
        args.sections.append("targets")
    files = sorted(p for p in Path(args.data).iterdir() if p.suffix in (".json", ".ndjson"))
    if args.only:
        files = [p for p in files if p.name in args.only]
    print(f"plyfold {plyfold.__version__}; sizes in MB of input text; ratios vs orjson")
    if "targets" in args.sections:
        figures = targets_rows(Path(args.data), memory_mb=args.memory_mb)
        if args.save_baseline:
            save_baseline(args.save_baseline, figures)
    if "flatten" in args.sections:
        flatten_rows(files)
    for name, section in (("unflatten", unflatten_rows), ("rules", rules_rows)):
        if name not in args.sections:
            continue
        try:
            section(files)
        except plyfold.PlyfoldError as error:
            print(f"\n{section.__name__}: skipped ({str(error).splitlines()[0]})")
    if "frames" in args.sections:
        frames_rows(Path(args.data), rows=args.frame_rows)
    if "command" in args.sections:
        command_rows(Path(args.data))
    if "spark" in args.sections:
        spark_rows(Path(args.data))


if __name__ == "__main__":
    json.dumps({})  # the standard codec is imported for plyfold's fallback path
    main()
