"""A str input's UTF-8 text belongs to its call until the call is done with it.

A non-ASCII str is encoded into a buffer the thread reuses from call to
call. A call from a signal handler, run while the first call's text is being
processed, must not be handed (and overwrite) that buffer; and when no room
is left for the encoded text, the call raises MemoryError, never a complaint
about the input's type. Both need a fresh interpreter: a signal sent to
itself, an address-space limit."""

import json

import pytest
from conftest import run_python

# The first call flattens an object nested 800 deep, so that it takes long
# (every leaf's key is 1,600 characters) and reads the input until the end:
# long enough that it runs on a helper thread while the main thread runs
# signal handlers, and is still reading when the first handler runs. The
# handler's call takes the same leaves, other values, unnested but at the
# same places in a text of the same length (padded with spaces), so that it
# would overwrite exactly what the first call is still to read. The values
# are Latin-1 but not ASCII, so each str is encoded into a buffer the thread
# recycles (3 MB of room: two bytes a character).
NESTED_CALL = """
import json, signal, plyfold

DEPTH = 800
OUTER, INNER = "\\u00e9", "\\u00fc"

def leaves(letter):
    return {{f"k{{i}}": letter * 6 + str(i) for i in range(60_000)}}

def document(letter):
    body = json.dumps(leaves(letter), ensure_ascii=False)
    if letter == OUTER:
        return '{{"a":' * DEPTH + body + "}}" * DEPTH
    return " " * (5 * DEPTH) + body + " " * DEPTH

def expected(letter):
    prefix = "a." * DEPTH if letter == OUTER else ""
    return {{prefix + key: value for key, value in leaves(letter).items()}}

TEXTS = {{letter: document(letter) for letter in (OUTER, INNER)}}

# Each result is checked as soon as it is made, and dropped.
def run(processor, letter, normalise):
    text = TEXTS[letter]
    if normalise:
        rows = processor.execute(text, normalise=True, target="pyarrow").to_pylist()
    else:
        rows = [json.loads(processor.execute(text))]
    return rows == [expected(letter)]

outer, inner = plyfold.Plyfold().flatten(), plyfold.Plyfold().flatten()
alone = [run(outer, OUTER, {outer}), run(inner, INNER, {inner})]
state = {{"calling": False, "inner": None, "inside": None}}

def handler(signum, frame):
    state["inside"] = state["calling"]
    state["inner"] = run(inner, INNER, {inner})

signal.signal(signal.SIGALRM, handler)
state["calling"] = True
signal.setitimer(signal.ITIMER_REAL, 0.005)
result = run(outer, OUTER, {outer})
state["calling"] = False
print(json.dumps({{"inside": state["inside"], "outer": result, "inner": state["inner"],
                  "alone": alone}}))
"""


@pytest.mark.parametrize("outer", [False, True], ids=["outer str", "outer normalise"])
@pytest.mark.parametrize("inner", [False, True], ids=["inner str", "inner normalise"])
def test_call_from_a_signal_handler_keeps_both_texts(outer, inner):
    report = json.loads(run_python(NESTED_CALL.format(outer=outer, inner=inner)))
    assert report["inside"], "the handler ran outside the first call"
    assert report == {"inside": True, "outer": True, "inner": True, "alone": [True, True]}


# The UTF-8 copy of `text` (non-ASCII, so it has to be made) is refused by an
# address-space limit set once the str exists: the room left is half of
# what the copy takes. `size` picks where the copy goes: a buffer the thread
# recycles (6 MB) or a bytes object of its own (80 MB). Each call must raise
# MemoryError; then, with the limit lifted, the same object flattens the same
# text, checked against the input itself (a flat object flattens to itself).
OUT_OF_ROOM = """
import json, resource, plyfold
{imports}
p = plyfold.Plyfold().flatten()
value = "\\u00e9" * {size}
text = json.dumps({{"k": value}}, ensure_ascii=False)
json_input = {json_input}
p.execute('{{"a": [1]}}')
with open("/proc/self/status") as status:
    size_kb = int(next(line for line in status if line.startswith("VmSize")).split()[1])
resource.setrlimit(resource.RLIMIT_AS, (size_kb * 1024 + {size}, resource.RLIM_INFINITY))
try:
    {call}
    raised = None
except BaseException as error:
    raised = [type(error).__name__, str(error)]
small = p.execute('{{"b": {{"c": "\\u00fc"}}}}')
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(json.dumps({{"raised": raised, "small": small, "again": {again} == {{"k": value}}}}))
"""

PANDAS = "import pandas"
OUT_OF_ROOM_CASES = {
    "str": ("text", "p.execute(json_input)", "json.loads(p.execute(json_input))"),
    "str, to output": (
        "text",
        "p.execute_to_output(json_input)",
        "json.loads(p.execute_to_output(json_input).get_single())",
    ),
    "list of strs": ("[text]", "p.execute(json_input)", "json.loads(p.execute(json_input)[0])"),
    "str, normalise": (
        "text",
        "p.execute(json_input, normalise=True, target='pyarrow')",
        "p.execute(json_input, normalise=True, target='pyarrow').to_pylist()[0]",
    ),
    "list of strs, normalise": (
        "[text, text]",
        "p.execute(json_input, normalise=True, target='pyarrow')",
        "p.execute(json_input, normalise=True, target='pyarrow').to_pylist()[1]",
    ),
    "Series of strs": (
        "pandas.Series([text])",
        "p.execute(json_input)",
        "json.loads(p.execute(json_input)[0])",
    ),
}


@pytest.mark.parametrize("size", [3_000_000, 40_000_000], ids=["recycled", "bytes"])
@pytest.mark.parametrize("case", OUT_OF_ROOM_CASES)
def test_no_room_for_the_utf8_copy_is_a_memory_error(case, size):
    json_input, call, again = OUT_OF_ROOM_CASES[case]
    code = OUT_OF_ROOM.format(
        imports=PANDAS if "pandas" in json_input else "",
        size=size,
        json_input=json_input,
        call=call,
        again=again,
    )
    report = json.loads(run_python(code))
    assert report["raised"] is not None and report["raised"][0] == "MemoryError", report["raised"]
    assert json.loads(report["small"]) == {"b.c": "\u00fc"}
    assert report["again"]
