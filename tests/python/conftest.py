import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import plyfold
import pytest
from hypothesis import settings

# Every property runs derandomized with a fixed number of examples unless a
# profile is chosen: HYPOTHESIS_PROFILE=soak in the environment (read here,
# before the test modules build their settings) or --hypothesis-profile=soak.
settings.register_profile("ci", derandomize=True, deadline=None, print_blob=True, max_examples=100)
settings.register_profile(
    "soak",
    derandomize=False,
    deadline=None,
    print_blob=True,
    max_examples=int(os.environ.get("HYPOTHESIS_SOAK_EXAMPLES", "20000")),
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))

BULB = "\U0001f4a1"
E005_SUGGESTION = (
    "Call .flatten() or .unflatten() on your Plyfold instance before calling .execute() "
    "to set the operation mode."
)
E006_SUGGESTION = (
    "Check the JSON at the specified index. All items in a batch must be valid JSON strings "
    "or objects."
)


@pytest.fixture
def flat():
    return plyfold.Plyfold().flatten()


def config_of(obj):
    """The configuration of a Plyfold object as a dict."""
    return json.loads(obj.to_config_json())


# Python code that poisons the configuration lock of a flatten object `t`:
# a large document processed under a tight address-space limit fails while
# the lock is held. Prints "no fault" when the limit did not bite on this
# machine (callers skip then), else how the fault was raised.
POISONING_SCRIPT = """
import resource, plyfold
t = plyfold.Plyfold().flatten().nested_parallel_threshold(10**12)
document = "[" + ",".join(["1"] * 5_000_000) + "]"
t.execute("[1]")
with open("/proc/self/status") as status:
    size_kb = int(next(l for l in status if l.startswith("VmSize")).split()[1])
resource.setrlimit(resource.RLIMIT_AS, (size_kb * 1024 + (64 << 20), resource.RLIM_INFINITY))
try:
    t.execute(document)
    print("no fault")
except Exception as error:
    print("caught as Exception", type(error).__name__)
except BaseException as error:
    print("fault", type(error).__module__, type(error).__name__, error)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""


def examples(count):
    """max_examples for a property that wants count examples: count, or the
    active profile's number when that is larger (the soak profile)."""
    return max(count, settings.default.max_examples)


def python_process(code, env=None):
    """Runs code in a fresh interpreter (for process-wide state) and returns the
    finished process, with its stdout and stderr as text."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("PLYFOLD_")}
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=120,
    )


def run_python(code, env=None):
    """Runs code in a fresh interpreter and returns its stdout; it must exit cleanly."""
    result = python_process(code, env)
    assert result.returncode == 0, result.stderr
    return result.stdout


# The benchmark files: $BENCH_DATA (relative to the project) or the shared folder beside it.
BENCH_DATA = Path(__file__).resolve().parents[2] / os.environ.get(
    "BENCH_DATA", "../shared/data/bench"
)


def bench_records(name, key, count):
    """`count` records of a benchmark file as JSON texts, repeated as needed;
    `key` names the list inside the file's object, or None for a list."""
    path = BENCH_DATA / name
    if not path.exists():
        pytest.skip(f"{path} is not there")
    records = json.loads(path.read_text())
    records = records[key] if key else records
    return [json.dumps(records[i % len(records)]) for i in range(count)]


@pytest.fixture(scope="session")
def spark():
    """One local Spark session for the whole run: starting one takes many seconds.
    It listens on the loopback address only and shows no UI."""
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[2]")
        .appName("plyfold-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.host", "127.0.0.1")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()
