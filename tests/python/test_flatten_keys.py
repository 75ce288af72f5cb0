"""Flattened keys: separators that need escaping, and key exclusion on decoded keys."""

import json

import plyfold
import pytest
from conftest import examples
from hypothesis import example, given, settings
from hypothesis import strategies as st

SEPARATORS = ['"', "\\", "\n", "\u0001", ".", "::", "é", "\\u0041", '\t"/']

# The three ways a document is flattened: written out while walking, collected
# and grouped (forced by a key rule whose find text never occurs), and
# collected with the root split across threads.
PATHS = {
    "streaming": [],
    "collecting": [("key_replacement", "\x7f\x7f", "")],
    "split": [("key_replacement", "\x7f\x7f", ""), ("nested_parallel_threshold", 0)],
}


def flatten(path, *steps):
    """A Plyfold in flatten mode on the given path, with the builder calls (name, *args)."""
    t = plyfold.Plyfold().flatten()
    for name, *args in [*PATHS[path], *steps]:
        getattr(t, name)(*args)
    return t


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("separator", SEPARATORS)
def test_separator_keeps_its_characters_in_valid_json(path, separator):
    document = {"a": {"n": 1, "t": [2, {"u": None}]}, "b": {}}
    s = separator
    expected = {f"a{s}n": 1, f"a{s}t{s}0": 2, f"a{s}t{s}1{s}u": None, "b": {}}
    flattener = flatten(path, ("separator", separator))
    assert flattener.execute(document) == expected
    assert flattener.execute(json.dumps(document)) == compact(expected)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    ("document", "separator", "exclusions", "expected"),
    [
        # 2**64 is beyond the fast codec; the fallback one writes é as \u00e9.
        ({"é": 1, "n": 2**64}, ".", ["r'^é'"], {"n": 2**64}),
        ({"é": 1, "n": 1}, ".", ["r'^é'"], {"n": 1}),
        ('{"caf\\u00e9":1,"x":2}', ".", ["café"], {"x": 2}),
        ('{"\\u0061":{"b":1,"c":2}}', ".", ["a.b"], {"a.c": 2}),
        ('{"a\\u002eb":1,"a":{"b":2},"c":3}', ".", ["a.b"], {"c": 3}),
        ('{"x":[{"\\"q":1,"k":2}]}', ".", ['x.0."q'], {"x.0.k": 2}),
        ({"a": {"b": 1, "c": 2}}, '"', ['a"b'], {'a"c': 2}),
        ({"a": {"b\n": 1, "c": 2}}, "\\", ["a\\b\n"], {"a\\c": 2}),
    ],
)
def test_key_exclusion_sees_the_decoded_key(path, document, separator, exclusions, expected):
    flattener = flatten(path, ("separator", separator))
    for pattern in exclusions:
        flattener.exclude_key(pattern)
    result = flattener.execute(document)
    assert (json.loads(result) if isinstance(result, str) else result) == expected


def test_streaming_key_keeps_its_spelling_under_exclusion():
    flattener = flatten("streaming", ("exclude_key", "z"))
    assert flattener.execute('{"caf\\u00e9":{"x":1},"y":2}') == '{"caf\\u00e9.x":1,"y":2}'


@pytest.mark.parametrize("path", ["streaming", "collecting"])
def test_deep_chain_with_literal_exclusion_matches_reference(path):
    depth, cut = 100_000, 70_000
    text = "".join('{"drop":{"v":1},"k":' if i == cut else '{"k":' for i in range(depth))
    text += "2" + "}" * depth
    expected = compact({".".join(["k"] * depth): 2})
    assert flatten(path, ("exclude_key", "k.drop")).execute(text) == expected


def reference_flatten(document, separator, exclusions):
    """The flat dict of a document: keys are decoded paths joined with the
    separator; a member whose whole key holds an exclusion is dropped with
    everything below it; a repeated key keeps its first place and last value."""
    out = {}

    def walk(value, key):
        if isinstance(value, dict):
            if not value:
                out[key] = {}
            for name, child in value.items():
                child_key = key + separator + name if key else name
                if not any(pattern in child_key for pattern in exclusions):
                    walk(child, child_key)
        elif isinstance(value, list):
            if not value:
                out[key] = []
            for position, child in enumerate(value):
                walk(child, key + separator + str(position) if key else str(position))
        else:
            out[key] = value

    if document:
        walk(document, "")
    return out


# No r or apostrophe: every drawn exclusion pattern is literal text.
_key_characters = st.sampled_from(["a", "b", "0", ".", ":", '"', "\\", "\n", "\u0001", "é", "/"])
_keys = st.text(_key_characters, max_size=3)
_documents = st.recursive(
    st.none() | st.integers(-5, 5),
    lambda children: st.lists(children, max_size=3) | st.dictionaries(_keys, children, max_size=3),
    max_leaves=12,
)


@settings(max_examples=examples(300), deadline=None)
@given(
    document=st.dictionaries(_keys, _documents, max_size=4),
    separator=st.sampled_from(SEPARATORS),
    exclusions=st.lists(st.text(_key_characters, min_size=1, max_size=3), max_size=2),
    ascii_escapes=st.booleans(),
)
def test_every_path_matches_the_reference(document, separator, exclusions, ascii_escapes):
    expected = reference_flatten(document, separator, exclusions)
    text = json.dumps(document, ensure_ascii=ascii_escapes)
    for path in PATHS:
        flattener = flatten(path, ("separator", separator))
        for pattern in exclusions:
            flattener.exclude_key(pattern)
        assert json.loads(flattener.execute(text)) == expected, path
        assert flattener.execute(document) == expected, path


# Key rules in any mix: lowercasing, replacements that make keys meet, collision arrays.
_key_rules = st.lists(
    st.sampled_from(
        [
            ("lowercase_keys", True),
            ("key_replacement", "a", "B"),
            ("key_replacement", "r'[0-9]'", "n"),
            ("key_replacement", "r'^b'", '"'),
            ("handle_key_collision", True),
            ("exclude_key", "A:"),
        ]
    ),
    max_size=3,
)
# Few characters and short keys, so that the rules often make two keys meet.
_rule_keys = st.text(st.sampled_from(["a", "A", "b", "0", ".", '"', "\\", "é"]), max_size=2)
_rule_documents = st.recursive(
    st.none() | st.integers(-5, 5) | st.text("ab ", max_size=2),
    lambda children: (
        st.lists(children, max_size=3) | st.dictionaries(_rule_keys, children, max_size=3)
    ),
    max_leaves=12,
)


@settings(max_examples=examples(300), deadline=None)
@example({"a": 1, "A": {"b": 2}, "x": [3]}, ".", [("lowercase_keys", True)], False)
@example({"a0": 1, "a1": 2}, ":", [("key_replacement", "r'[0-9]'", "n")], True)
@example({"a": {"b": 1}, "a.b": 2}, ".", [("handle_key_collision", True)], False)
# A key the rules rewrite meets one they leave alone, nested on either side.
@example({"x": {"a0": 1}, "x.an": 2}, ".", [("key_replacement", "r'[0-9]'", "n")], False)
@example({"x.a0": 1, "x": {"an": 2}}, ".", [("key_replacement", "r'[0-9]'", "n")], False)
@example({"A": [1], "a": {"0": 2}}, ".", [("lowercase_keys", True)], False)
@given(
    document=st.dictionaries(_rule_keys, _rule_documents, max_size=4),
    separator=st.sampled_from(SEPARATORS),
    rules=_key_rules,
    ascii_escapes=st.booleans(),
)
def test_one_pass_writes_what_grouping_writes(document, separator, rules, ascii_escapes):
    # With key rules a document is written in one pass while its keys stay
    # distinct and unescaped, else collected and grouped; the split path is
    # always collected. Both give the same text, byte for byte.
    text = json.dumps(document, ensure_ascii=ascii_escapes)
    one_pass = flatten("collecting", ("separator", separator), *rules)
    grouped = flatten("split", ("separator", separator), *rules)
    assert one_pass.execute(text) == grouped.execute(text)
    assert one_pass.execute(document) == grouped.execute(document)
