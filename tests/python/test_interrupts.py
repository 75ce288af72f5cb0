"""Ctrl-C during a long call: a child process sends itself SIGINT while a
batch or one large document is processed, and the call must raise
KeyboardInterrupt promptly, return nothing, and leave the object usable."""

import json

import pytest
from conftest import run_python

# Each case builds work that takes many seconds uninterrupted, signals itself
# after a short delay and prints how long KeyboardInterrupt took to arrive.
CHILD = """
import json, os, signal, threading, time
import plyfold

DOC = json.dumps({{f"k{{i}}": {{"v": [i, "x" * 20, {{"z": None}}]}} for i in range(100_000)}})
p = {processor}
work = {work}
sent = []
# A process started in the background by a shell without job control
# inherits SIGINT ignored, and Python then installs no handler of its own.
signal.signal(signal.SIGINT, signal.default_int_handler)

def interrupt():
    time.sleep(0.3)
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
try:
    {call}
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
latency = time.perf_counter() - sent[0] if sent else None
usable = p.execute('{{"a":{{"b":[1]}}}}')
print(json.dumps({{"outcome": outcome, "latency": latency, "usable": usable}}))
"""

WIDE = "p.execute(work, normalise=True, target='pyarrow')"

# case: (processor, work) or (processor, work, call); the call is p.execute(work)
# unless given.
CASES = {
    "sequential batch of strings": ("plyfold.Plyfold().flatten()", "[DOC] * 5000"),
    "parallel batch, dedicated pool": (
        "plyfold.Plyfold().flatten().parallel_threshold(2).num_threads(2)",
        "[DOC] * 5000",
    ),
    "parallel batch, shared pool": (
        "plyfold.Plyfold().normal().parallel_threshold(2)",
        "[DOC] * 5000",
    ),
    "batch of dicts": ("plyfold.Plyfold().flatten()", "[json.loads(DOC)] * 400"),
    "one large document, flatten": (
        "plyfold.Plyfold().flatten()",
        "'[' + ','.join([DOC] * 100) + ']'",
    ),
    "one large document, normal with rules": (
        "plyfold.Plyfold().normal().lowercase_keys(True).value_replacement('x', 'y')",
        "'[' + ','.join([DOC] * 100) + ']'",
    ),
    "one large document, unflatten": (
        "plyfold.Plyfold().unflatten()",
        "plyfold.Plyfold().flatten().execute('[' + ','.join([DOC] * 50) + ']')",
    ),
    # A long list for a wide table is gathered while it is processed: the
    # signal comes while dicts are being serialised, or while the gathered
    # texts are being processed.
    "wide table, while a long list of dicts is gathered": (
        "plyfold.Plyfold().flatten()",
        "[{'a': {'b': i, 'c': 'x' * 20}} for i in range(3_000_000)]",
        WIDE,
    ),
    # Reading a frame's Arrow stream is the long part here: each of the rows
    # holds one value 900 lists deep, whose text is put together level by
    # level.
    "a frame, while its Arrow stream is read": (
        "plyfold.Plyfold().flatten()",
        "(lambda pa, v: pa.Table.from_batches("
        "[pa.record_batch([pa.array([v])], names=['d'])] * 40000))"
        "(__import__('pyarrow'), __import__('functools').reduce(lambda v, _: [v], range(900), 1))",
    ),
    "wide table, while a long list of texts is processed": (
        "plyfold.Plyfold().flatten()",
        "[json.dumps({'a': {'b': list(range(20000))}})] * 5000",
        WIDE,
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_stops_a_long_call_promptly(case):
    processor, work, call = (*CASES[case], "p.execute(work)")[:3]
    report = json.loads(run_python(CHILD.format(processor=processor, work=work, call=call)))
    assert report["outcome"] == "interrupted"
    # A generous bound: the work itself runs for many seconds, and the poll
    # intervals are a few milliseconds.
    assert report["latency"] < 2.0, report
    # The same object gives a whole, correct result right after.
    usable = {"flatten": '{"a.b.0":1}', "normal": '{"a":{"b":[1]}}', "unflatten": '{"a":{"b":[1]}}'}
    mode = processor.split(".")[2].split("(")[0]
    assert report["usable"] == usable[mode]


# Ctrl-C while the target library is being imported, before a long list of
# dicts is gathered: an audit hook raises KeyboardInterrupt where the import
# of pyarrow begins, at the point a signal handler would. The interruption
# must go up at once. Gathering the whole list first, to report a failing
# item before the target's fault, held Ctrl-C back for as long as gathering
# took, and then reported the item (the last one here) instead.
INTERRUPTED_IMPORT = """
import sys
import plyfold

def interrupt_import(event, args):
    if event == "import" and args[0] == "pyarrow":
        raise KeyboardInterrupt

sys.addaudithook(interrupt_import)
work = [{"a": {"b": i}} for i in range(10_000)] + [5]
try:
    plyfold.Plyfold().flatten().execute(work, normalise=True, target="pyarrow")
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
except Exception as error:
    print(type(error).__name__, error)
"""


def test_ctrl_c_while_the_target_is_imported_goes_up_at_once():
    assert run_python(INTERRUPTED_IMPORT).strip() == "interrupted"
