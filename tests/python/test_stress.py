"""Many Python threads on the module at once: shared objects, builders that race
executions, and parallel batches on pools of different sizes. Each scenario runs
in a fresh interpreter with fixed iteration counts; every output is compared with
a single-threaded run and the process must write nothing to stderr."""

import json
import os
import threading
import traceback

import pytest
from conftest import python_process
from plyfold import Plyfold

ROUNDS = 150

BATCH = [
    json.dumps({"Id": i, "Name": {"First": f"N{i}", "Tags": [i, str(i), None]}, "Note": ""})
    for i in range(48)
]
DICTS = [json.loads(text) for text in BATCH[:24]]
MIXED = [BATCH[0], DICTS[1], BATCH[2], DICTS[3]]
# Keys that differ only in case and repeat across the whole document, so a
# split of the root shows in the grouping of the result.
WIDE = (
    "{" + ",".join(f'"{"Kk"[i % 2]}ey{i % 7}":{{"V":{i},"W":[{i},null]}}' for i in range(120)) + "}"
)
FLAT = [json.dumps({"a.b": i, "a.c.0": str(i), "a.c.2": None, "d": {"e": i}}) for i in range(40)]
INPUTS = [BATCH[0], DICTS[0], BATCH[:6], BATCH, DICTS, MIXED, WIDE]


def tuned(obj):
    # Small thresholds, so that the lists above run in parallel and WIDE is split.
    return obj.parallel_threshold(16).nested_parallel_threshold(20)


def reference(configure, inputs=INPUTS):
    # Single-threaded results: no batch reaches the pool, no document is split.
    obj = configure(Plyfold()).parallel_threshold(10**6).nested_parallel_threshold(10**6)
    return [obj.execute(value) for value in inputs], [
        obj.execute_to_output(value).to_python() for value in inputs
    ]


def cleaning(obj):
    return obj.flatten().lowercase_keys(True).handle_key_collision(True).remove_nulls(True)


def shared_object():
    # Several threads execute every kind of input on one object.
    expected, expected_output = reference(cleaning)
    shared = tuned(cleaning(Plyfold()))

    def work(seed):
        for r in range(ROUNDS):
            i = (seed + r) % len(INPUTS)
            assert shared.execute(INPUTS[i]) == expected[i], (seed, r, i)
            assert shared.execute_to_output(INPUTS[i]).to_python() == expected_output[i]

    return [lambda seed=seed: work(seed) for seed in range(4)]


def builders_race_executes():
    # Three builders change the separator, lowercase_keys and num_threads of
    # one object while readers execute on it. num_threads does not change a
    # result, so every output is one of the four results of separator x
    # lowercase_keys, and a builder that executes right after its own change
    # must see its own setting whatever the other builders did meanwhile.
    combos = [(sep, lower) for sep in (".", "_") for lower in (False, True)]
    expected = {
        combo: reference(
            lambda p, s=combo[0], low=combo[1]: p.flatten().separator(s).lowercase_keys(low)
        )[0]
        for combo in combos
    }
    texts = {
        tuned(
            Plyfold().flatten().separator(sep).lowercase_keys(lower).num_threads(k)
        ).to_config_json()
        for sep, lower in combos
        for k in (None, 3)
    }
    racing = tuned(Plyfold().flatten())

    def results_for(i, sep=None, lower=None):
        # The results of input i under the combinations that agree with the
        # settings given.
        return [
            expected[s, low][i] for s, low in combos if sep in (None, s) and lower in (None, low)
        ]

    def separator_builder():
        for r in range(ROUNDS):
            sep = "._"[r % 2]
            racing.separator(sep)
            i = r % len(INPUTS)
            assert racing.execute(INPUTS[i]) in results_for(i, sep=sep), (r, i)

    def lowercase_builder():
        for r in range(ROUNDS):
            lower = r % 2 == 1
            racing.lowercase_keys(lower)
            i = (r + 3) % len(INPUTS)
            assert racing.execute(INPUTS[i]) in results_for(i, lower=lower), (r, i)

    def threads_builder():
        for r in range(ROUNDS):
            racing.num_threads(3 if r % 2 else None)
            i = (r + 5) % len(INPUTS)
            assert racing.execute(INPUTS[i]) in results_for(i), (r, i)

    def reader(seed):
        for r in range(ROUNDS):
            i = (seed + r) % len(INPUTS)
            assert racing.execute(INPUTS[i]) in results_for(i), (seed, r, i)
            assert racing.to_config_json() in texts

    return [separator_builder, lowercase_builder, threads_builder] + [
        lambda seed=seed: reader(seed) for seed in range(3)
    ]


def pools_of_different_sizes():
    # Parallel batches and split documents on dedicated pools of 1, 2 and 5
    # threads and on the shared pool, all at the same time.
    inputs = [BATCH, DICTS, MIXED, WIDE]
    expected = reference(cleaning, inputs)[0]
    unflat = reference(lambda p: p.unflatten(), [FLAT])[0][0]
    shared_five = tuned(cleaning(Plyfold())).parallel_threshold(1).num_threads(5)

    def work(obj, unflatten, seed):
        for r in range(ROUNDS):
            i = (seed + r) % len(inputs)
            assert obj.execute(inputs[i]) == expected[i], (seed, r, i)
            assert unflatten.execute(FLAT) == unflat, (seed, r)

    targets = []
    for seed, k in enumerate([1, 5, None, 2, 1, 5]):
        obj = tuned(cleaning(Plyfold())).parallel_threshold(1).num_threads(k)
        unflatten = Plyfold().unflatten().parallel_threshold(1).num_threads(k)
        targets.append(lambda obj=obj, unflatten=unflatten, seed=seed: work(obj, unflatten, seed))
    for seed in (6, 7):
        unflatten = Plyfold().unflatten().parallel_threshold(1).num_threads(1)
        targets.append(lambda unflatten=unflatten, seed=seed: work(shared_five, unflatten, seed))
    return targets


def wide_tables_race_a_builder():
    # Long lists for wide tables are gathered while a helper thread processes
    # them, on a copy of the configuration: with a builder flipping the
    # separator meanwhile, every table is wholly of one separator or the other.
    long_dicts = [DICTS[i % len(DICTS)] for i in range(5000)]
    long_texts = [BATCH[i % len(BATCH)] for i in range(5000)]
    inputs = [long_dicts, long_texts]
    expected = {
        sep: [
            Plyfold().flatten().separator(sep).execute(value, normalise=True, target="pyarrow")
            for value in inputs
        ]
        for sep in "._"
    }
    racing = Plyfold().flatten()

    def builder():
        for r in range(ROUNDS):
            racing.separator("._"[r % 2])

    def reader(seed):
        for r in range(ROUNDS // 10):
            i = (seed + r) % len(inputs)
            table = racing.execute(inputs[i], normalise=True, target="pyarrow")
            assert any(table.equals(expected[sep][i]) for sep in "._"), (seed, r, i)

    return [builder] + [lambda seed=seed: reader(seed) for seed in range(3)]


SCENARIOS = [
    shared_object,
    builders_race_executes,
    pools_of_different_sizes,
    wide_tables_race_a_builder,
]


def run(name):
    """Runs the named scenario (or all at once) and prints "ok" or the failures."""
    chosen = [s for s in SCENARIOS if name in (s.__name__, "all")]
    targets = [target for scenario in chosen for target in scenario()]
    start = threading.Barrier(len(targets))
    failures = []

    def guarded(target):
        start.wait()
        try:
            target()
        except BaseException:
            failures.append(traceback.format_exc())

    threads = [threading.Thread(target=guarded, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("".join(failures) or "ok")


@pytest.mark.parametrize("scenario", [s.__name__ for s in SCENARIOS] + ["all"])
def test_threads_get_single_threaded_results_and_stderr_stays_empty(scenario):
    here = os.path.dirname(os.path.abspath(__file__))
    result = python_process(
        f"import sys\nsys.path.insert(0, {here!r})\n"
        f"import test_stress\ntest_stress.run({scenario!r})\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"
    assert result.stderr == ""
