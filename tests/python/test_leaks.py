"""Memory stays flat: every input path, its error paths included, runs many
times in a fresh interpreter, and neither the resident memory of the process
nor the number of live Python allocations may grow after a warm-up."""

import json

import pytest
from conftest import python_process

CALLS = 10_000
# A call that keeps a few hundred bytes of native memory, or one Python object,
# ends well above these bounds after CALLS calls.
RSS_GROWTH_LIMIT = 2 * 1024 * 1024
BLOCK_GROWTH_LIMIT = CALLS // 20

SETUP = """
import gc, json, os, sys
from plyfold import Plyfold, PlyfoldError

TEXT = '{"a":{"b":[1,"x",null]},"c":"1,234"}'
DOCUMENT = {"a": {"b": [1, "x", None]}, "c": "1,234"}
WIDE = json.dumps({f"k{i}": {"v": i} for i in range(8)})
# Rows of a wide table: typed columns (int, float, str, bool) and list ones.
ROWS = [TEXT, DOCUMENT, '{"z":2.5,"t":true,"a.b":[1,2.5]}']

def flat():
    return Plyfold().flatten().auto_convert_types(True)

plain = flat()
parallel = flat().parallel_threshold(1)
dedicated = flat().parallel_threshold(1).num_threads(2)
split = flat().handle_key_collision(True).nested_parallel_threshold(1)
split_dedicated = flat().handle_key_collision(True).nested_parallel_threshold(1).num_threads(2)

def fails(error, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError("no error raised")

def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
"""

MEASURE = """
for _ in range({warm_up}):
    call()
gc.collect()
rss, blocks = resident_bytes(), sys.getallocatedblocks()
for _ in range({calls}):
    call()
gc.collect()
print(json.dumps({{"rss": resident_bytes() - rss, "blocks": sys.getallocatedblocks() - blocks}}))
"""

# One call of each path, written against the names of SETUP.
PATHS = {
    "str": "plain.execute(TEXT)",
    "dict": "plain.execute(DOCUMENT)",
    "dict_with_big_int": "plain.execute({'n': 10**25, 'a': [1]})",
    "list_of_str": "plain.execute([TEXT] * 4)",
    "list_of_dict": "plain.execute([DOCUMENT] * 4)",
    "mixed_list": "plain.execute([TEXT, DOCUMENT, TEXT, DOCUMENT])",
    "parallel_batch": "parallel.execute([TEXT, DOCUMENT] * 2)",
    "parallel_batch_num_threads": "dedicated.execute([TEXT, DOCUMENT] * 2)",
    "split_document": "split.execute(WIDE)",
    "split_document_num_threads": "split_dedicated.execute(WIDE)",
    "execute_to_output": (
        "(plain.execute_to_output(TEXT), plain.execute_to_output(DOCUMENT),"
        " parallel.execute_to_output([TEXT, DOCUMENT]))"
    ),
    "unflatten_and_normal": (
        "(Plyfold().unflatten().execute({'a.b.0': 1, 'a.c': 'x'}),"
        " Plyfold().normal().remove_nulls(True).execute(TEXT))"
    ),
    "invalid_json_text": "fails(PlyfoldError, plain.execute, '{\"a\":[1,}')",
    "batch_with_bad_item": "fails(PlyfoldError, plain.execute, [TEXT, '{', TEXT])",
    "parallel_batch_with_bad_item": "fails(PlyfoldError, parallel.execute, [TEXT, '{', DOCUMENT])",
    "parallel_batch_num_threads_with_bad_item": (
        "fails(PlyfoldError, dedicated.execute, [TEXT, DOCUMENT, '{'])"
    ),
    "unconvertible_dict": "fails(PlyfoldError, plain.execute, {'a': {1, 2}})",
    "unconvertible_dict_in_list": "fails(PlyfoldError, plain.execute, [TEXT, {'a': object()}])",
    "bad_list_item": "fails(ValueError, plain.execute, [TEXT, 1])",
    "mode_not_set": "fails(PlyfoldError, Plyfold().execute, TEXT)",
    # Wide tables: typed columns hand their memory to Arrow arrays, the others
    # are lists; both must be released with the table.
    "wide_table_pyarrow": "plain.execute(ROWS, normalise=True, target='pyarrow')",
    "wide_table_pandas": "plain.execute(ROWS, normalise=True, target='pandas')",
    "wide_table_polars": "plain.execute(ROWS, normalise=True, target='polars')",
    "wide_table_row_not_object": (
        "fails(PlyfoldError, plain.execute, [TEXT, '5'], normalise=True, target='pyarrow')"
    ),
}


# pandas, polars and pyarrow fill caches of their own over thousands of calls,
# and how many blocks they hold at a given moment varies from run to run:
# after 1,000 calls a frame path grew by 190 to 450 blocks in the next 10,000
# (polars.from_arrow of a fixed table alone, without plyfold, by 156), and
# after 10,000 by 36 to 354 in the next 10,000, spread over repeated runs.
# So these paths warm up for a whole window and are allowed CALLS // 10
# blocks: a leak of one object a call still ends ten times above that.
FRAME_PATHS = {"wide_table_pyarrow", "wide_table_pandas", "wide_table_polars"}


@pytest.mark.parametrize("name", list(PATHS))
def test_memory_stays_flat(name):
    frame = name in FRAME_PATHS
    warm_up = CALLS if frame else 1_000
    block_limit = CALLS // 10 if frame else BLOCK_GROWTH_LIMIT
    code = SETUP + f"call = lambda: {PATHS[name]}\n" + MEASURE.format(warm_up=warm_up, calls=CALLS)
    result = python_process(code)
    assert result.returncode == 0, result.stderr
    growth = json.loads(result.stdout)
    assert growth["rss"] < RSS_GROWTH_LIMIT, growth
    assert growth["blocks"] < block_limit, growth
