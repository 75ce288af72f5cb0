"""Strict input: every text is held to JSON's grammar in every mode and on
every path, and a text that is not JSON fails with its place instead of
giving a result with less data."""

import json
import math
import subprocess
import sys
import warnings
from pathlib import Path

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from conftest import BULB, examples
from hypothesis import assume, given, settings
from hypothesis import strategies as st
from plyfold import Plyfold, PlyfoldError

MODES = ("flatten", "unflatten", "normal")
BOM = "\ufeff"
STR_PREFIX = "Failed to process JSON string: "
SYNTAX_SUGGESTION = f"\n{BULB} Suggestion: Verify your JSON syntax"
HEADINGS = {"E004": "Invalid JSON structure: ", "E001": "JSON parsing failed: "}

SUITE = Path(__file__).resolve().parents[3] / "shared/data/jsontestsuite"


def run(mode, given, **options):
    return getattr(Plyfold(), mode)().execute(given, **options)


def failure(mode, given, **options):
    with pytest.raises(PlyfoldError) as raised:
        run(mode, given, **options)
    return raised.value


# ---------------------------------------------------------------------------
# The reference: Python's own reader, and a plain model of flattening.


def refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def parse(text):
    """The value of a JSON text by Python's strict reader (no NaN or Infinity).
    Objects come back as tuples of (key, value) pairs, so that member order
    and repeated keys count, and `{}` differs from `[]`; arrays are lists."""
    return json.loads(text, object_pairs_hook=tuple, parse_constant=refuse_constant)


def bare(value):
    """A bare number document is read as a double and written in the
    writer's form (`1E2` gives `100.0`), so bare numbers compare as floats."""
    return float(value) if type(value) in (int, float) else value


def beyond_doubles(value):
    if type(value) not in (int, float):
        return False
    try:
        return math.isinf(float(value))
    except OverflowError:
        return True


def flat_model(value):
    """The flattened form of a parsed document: each leaf under the path of
    keys and array indices joined with ".", the separator only between two
    non-empty parts; empty containers kept as values, an empty root is `{}`,
    a bare scalar stays itself. Repeated keys are all kept, in order."""
    if not isinstance(value, tuple | list):
        return bare(value)
    members = []

    def walk(node, key):
        if isinstance(node, tuple | list) and not node:
            members.append((key, node))
        elif isinstance(node, tuple):
            for name, child in node:
                walk(child, f"{key}.{name}" if key else name)
        elif isinstance(node, list):
            for position, child in enumerate(node):
                walk(child, f"{key}.{position}" if key else str(position))
        else:
            members.append((key, node))

    if value:
        walk(value, "")
    return tuple(members)


def check_result(mode, text, result):
    """Holds the result of an accepted text to the reference."""
    document = parse(text.removeprefix(BOM))
    got = parse(result)
    if mode == "flatten":
        assert bare(got) == flat_model(document)
    elif mode == "normal":
        assert got == document
    elif isinstance(document, tuple):
        assert isinstance(got, tuple)  # unflatten gives an object
    elif isinstance(document, list):
        assert result == "{}"  # unflatten of an array root
    else:
        assert bare(got) == bare(document)


# ---------------------------------------------------------------------------
# JSONTestSuite: n_ files must fail, y_ files must pass with the right result,
# i_ files are decided by the table below.


def suite_files(prefix, utf8, decided=None):
    """The names of the suite's files of a prefix whose bytes are (or are not)
    UTF-8, and for i_ files of a decision; none when the suite is absent."""
    names = []
    for path in sorted(SUITE.glob(f"{prefix}*.json")) if SUITE.is_dir() else []:
        try:
            path.read_bytes().decode("utf-8")
        except UnicodeDecodeError:
            is_utf8 = False
        else:
            is_utf8 = True
        if is_utf8 == utf8 and decided in (None, I_DECISIONS.get(path.name, ("",))[0]):
            names.append(path.name)
    return names


def cases(*names):
    """Parameters of the suite's files, or one skipped case without the suite."""
    if not SUITE.is_dir():
        return [pytest.param(None, marks=pytest.mark.skip(reason=f"{SUITE} is not there"))]
    return [name for group in names for name in group]


def suite_text(name):
    return (SUITE / name).read_bytes().decode("utf-8")


# Texts that hold no value at all keep the results of empty input: flatten
# fails with E007, unflatten gives {}, normal gives the text back (after the
# byte order mark, which is skipped).
NO_VALUE = {"n_structure_no_data.json", "n_single_space.json", "n_structure_UTF8_BOM_no_data.json"}

I_DECISIONS = {
    "i_number_double_huge_neg_exp.json": ("accept", "a number by the grammar, kept as written"),
    "i_number_huge_exp.json": ("accept", "a number by the grammar, kept as written"),
    "i_number_neg_int_huge_exp.json": ("accept", "a number by the grammar, kept as written"),
    "i_number_pos_double_huge_exp.json": ("accept", "a number by the grammar, kept as written"),
    "i_number_real_neg_overflow.json": ("accept", "a number by the grammar, kept as written"),
    "i_number_real_pos_overflow.json": ("accept", "a number by the grammar, kept as written"),
    "i_number_real_underflow.json": ("accept", "a number by the grammar, kept as written"),
    "i_number_too_big_neg_int.json": ("accept", "any number of digits, kept as written"),
    "i_number_too_big_pos_int.json": ("accept", "any number of digits, kept as written"),
    "i_number_very_big_negative_int.json": ("accept", "any number of digits, kept as written"),
    "i_object_key_lone_2nd_surrogate.json": ("accept", "lone surrogate escape, in a key"),
    "i_string_1st_surrogate_but_2nd_missing.json": ("accept", "lone surrogate escape"),
    "i_string_1st_valid_surrogate_2nd_invalid.json": ("accept", "lone surrogate escape"),
    "i_string_incomplete_surrogate_and_escape_valid.json": ("accept", "lone surrogate escape"),
    "i_string_incomplete_surrogate_pair.json": ("accept", "lone surrogate escape"),
    "i_string_incomplete_surrogates_escape_valid.json": ("accept", "lone surrogate escapes"),
    "i_string_invalid_lonely_surrogate.json": ("accept", "lone surrogate escape"),
    "i_string_invalid_surrogate.json": ("accept", "lone surrogate escape"),
    "i_string_inverted_surrogates_U+1D11E.json": ("accept", "lone surrogate escapes"),
    "i_string_lone_second_surrogate.json": ("accept", "lone surrogate escape"),
    "i_structure_500_nested_arrays.json": ("accept", "no depth limit below 500"),
    "i_structure_UTF-8_BOM_empty_object.json": ("accept", "the byte order mark is skipped"),
    "i_string_UTF-16LE_with_BOM.json": ("reject", "UTF-16 is not UTF-8"),
    "i_string_utf16BE_no_BOM.json": ("reject", "UTF-16 is not UTF-8"),
    "i_string_utf16LE_no_BOM.json": ("reject", "UTF-16 is not UTF-8"),
    "i_string_UTF-8_invalid_sequence.json": ("reject", "invalid UTF-8"),
    "i_string_UTF8_surrogate_U+D800.json": ("reject", "an encoded surrogate is invalid UTF-8"),
    "i_string_invalid_utf-8.json": ("reject", "invalid UTF-8"),
    "i_string_iso_latin_1.json": ("reject", "Latin-1 is not UTF-8"),
    "i_string_lone_utf8_continuation_byte.json": ("reject", "invalid UTF-8"),
    "i_string_not_in_unicode_range.json": ("reject", "beyond U+10FFFF, invalid UTF-8"),
    "i_string_overlong_sequence_2_bytes.json": ("reject", "overlong, invalid UTF-8"),
    "i_string_overlong_sequence_6_bytes.json": ("reject", "overlong, invalid UTF-8"),
    "i_string_overlong_sequence_6_bytes_null.json": ("reject", "overlong, invalid UTF-8"),
    "i_string_truncated-utf-8.json": ("reject", "truncated, invalid UTF-8"),
}


def test_every_i_file_has_a_decision():
    if not SUITE.is_dir():
        pytest.skip(f"{SUITE} is not there")
    assert sorted(p.name for p in SUITE.glob("i_*.json")) == sorted(I_DECISIONS)
    # Files that are not UTF-8 can only be refused (see the command's test).
    assert suite_files("i_", utf8=False, decided="accept") == []


def assert_grammar_error(error, text):
    """A grammar fault: E004 for an object or array document, E001 for a
    bare one, with its place and the suggestion about JSON syntax."""
    code = "E004" if text.removeprefix(BOM).lstrip(" \t\n\r")[:1] in ("{", "[") else "E001"
    message = str(error).removeprefix(STR_PREFIX)
    assert message.startswith(f"[{code}] {HEADINGS[code]}"), message
    assert " at line " in message and SYNTAX_SUGGESTION in message, message


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", cases(suite_files("n_", utf8=True)))
def test_n_file_is_rejected(mode, name):
    text = suite_text(name)
    if name in NO_VALUE:
        if mode == "flatten":
            assert "[E007] Input validation failed: Empty JSON input" in str(failure(mode, text))
        else:
            assert run(mode, text) == ("{}" if mode == "unflatten" else text.removeprefix(BOM))
        return
    assert_grammar_error(failure(mode, text), text)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", cases(suite_files("y_", utf8=True)))
def test_y_file_is_accepted_with_the_right_result(mode, name):
    text = suite_text(name)
    check_result(mode, text, run(mode, text))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", cases(suite_files("i_", utf8=True)))
def test_i_file_follows_its_decision(mode, name):
    text = suite_text(name)
    if I_DECISIONS[name][0] == "accept":
        check_result(mode, text, run(mode, text))
    else:
        assert_grammar_error(failure(mode, text), text)


# A text that is not UTF-8 cannot be given to execute as a str (a str holds
# characters, and one with a lone surrogate is refused before any parsing),
# so those files are given to the command, which reads bytes: it must fail
# with exit code 1 and a message naming the file, never print a result.
@pytest.mark.parametrize(
    "name", cases(suite_files("n_", utf8=False), suite_files("i_", utf8=False, decided="reject"))
)
def test_file_that_is_not_utf8_is_rejected_by_the_command(name, tmp_path):
    path = SUITE / name
    done = subprocess.run(
        [sys.executable, "-m", "plyfold", "flatten", str(path)],
        capture_output=True,
        timeout=120,
        cwd=tmp_path,
    )
    stderr = done.stderr.decode("utf-8", "replace")
    assert done.returncode == 1, stderr
    assert done.stdout == b""
    assert str(path) in stderr and "Traceback" not in stderr


# ---------------------------------------------------------------------------
# The malformed documents, each with its code and place. `leading` is the
# start of the message after the heading; bare documents are read by the
# reader of bare values, whose wording differs by mode, so only the code and
# the place are held there (and the place only where every mode agrees).

MALFORMED = [
    # (text, code, line, column, leading)
    ('{"a" 1}', "E004", 1, 6, "Expected ':' after an object key"),
    ('{"a":}', "E004", 1, 6, "Expected a value after ':'"),
    ("{'a':1}", "E004", 1, 2, "Expected a string key"),
    ("{a:1}", "E004", 1, 2, "Expected a string key"),
    ("[1,]", "E004", 1, 4, "Expected a value after ','"),
    ('{"k":"v",}', "E004", 1, 10, "Expected a string key after ','"),
    ('{"a":01}', "E004", 1, 7, "Invalid number `01`"),
    ('{"a":1} xyz', "E004", 1, 9, "Expected the end of the text"),
    ('{"a":1}{"b":2}', "E004", 1, 8, "Expected the end of the text"),
    ('{"a":1}\n{"a":2}', "E004", 2, 1, "Expected the end of the text"),
    ("[] ,", "E004", 1, 4, "Expected the end of the text"),
    ("[\n  1,\n  2 3\n]", "E004", 3, 5, "Expected ',' or ']'"),
    ('{\n  "a": {\n    "b": 1,\n  }\n}', "E004", 4, 3, "Expected a string key after ','"),
    ('{"é": 1 "x": 2}', "E004", 1, 9, "Expected ',' or '}'"),  # é: one column, two bytes
    ('["😀" 1]', "E004", 1, 6, "Expected ',' or ']'"),  # one column, four bytes
    ("[1.]", "E004", 1, 4, "Invalid number `1.`"),
    ("[.5]", "E004", 1, 2, "Invalid JSON value: `.5`"),
    ("[1e]", "E004", 1, 4, "Invalid number `1e`"),
    ("[+1]", "E004", 1, 2, "Invalid JSON value: `+1`"),
    ("[-]", "E004", 1, 3, "Invalid number `-`"),
    ("[True]", "E004", 1, 2, "Invalid JSON value: `True`"),
    ('["a\tb"]', "E004", 1, 4, "Unescaped control character U+0009"),
    ('["a\nb"]', "E004", 1, 4, "Unescaped control character U+000A"),
    ('["a\x01"]', "E004", 1, 4, "Unescaped control character U+0001"),
    ('["a\\x"]', "E004", 1, 4, "Invalid escape"),
    ('["\\é"]', "E004", 1, 3, "Invalid escape"),  # the message must stay valid UTF-8
    ('["\\u12"]', "E004", 1, 3, "Invalid escape"),
    ('["\\u00é"]', "E004", 1, 3, "Invalid escape"),
    ('{"a":1]', "E004", 1, 7, "Expected ',' or '}'"),
    ('{"a":[1,2}', "E004", 1, 10, "Expected ',' or ']'"),
    ('{"a":[1,2', "E004", 1, 6, "Unclosed object or array"),
    ("{", "E004", 1, 1, "Unclosed object or array"),
    ('["abc', "E004", 1, 2, "Unterminated string"),
    ("{}\ufeff", "E004", 1, 3, "Expected the end of the text"),  # a mark only at the start
    ("01", "E001", 1, 2, None),
    ("-", "E001", 1, 2, None),
    ("1.", "E001", 1, 3, None),
    ("tru", "E001", 1, 1, None),
    ('"a\tb"', "E001", 1, 3, None),
    ('"abc', "E001", 1, None, None),
    ('"\\é"', "E001", 1, None, None),
    ("1 2", "E001", 1, 3, None),
    (" \ufeff{}", "E001", 1, 2, None),
    ("\ufeff\ufeff{}", "E001", 1, 2, None),  # placed in the text as given: after the first
]


def byte_offset(text, line, column):
    lines = text.split("\n")
    before = sum(len(part.encode()) + 1 for part in lines[: line - 1])
    return before + len(lines[line - 1][: column - 1].encode())


WAYS = [*MODES, "normalise"]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize(("text", "code", "line", "column", "leading"), MALFORMED)
def test_malformed_document_fails_with_its_place(way, text, code, line, column, leading):
    if way == "normalise":
        error = failure("flatten", text, normalise=True)
        assert str(error).startswith("Failed to process JSON: [E006] ")
        message = str(error.__cause__)
    else:
        message = str(failure(way, text))
        assert message.startswith(STR_PREFIX)
        message = message.removeprefix(STR_PREFIX)
    assert message.startswith(f"[{code}] {HEADINGS[code]}{leading or ''}"), message
    if column is None:
        assert f" at line {line}, column " in message, message
    else:
        place = f" at line {line}, column {column} (byte offset {byte_offset(text, line, column)})"
        assert place + SYNTAX_SUGGESTION in message, message
    assert SYNTAX_SUGGESTION in message and "different type" not in message


# Texts that look odd but are JSON (or JSON after a byte order mark).
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ('\ufeff{"a":1}', {m: '{"a":1}' for m in MODES}),
        ("\ufeff[1]", {"flatten": '{"0":1}', "unflatten": "{}", "normal": "[1]"}),
        ('\ufeff"x"', {m: '"x"' for m in MODES}),
        ('{"\\ud800":"\\udc00x"}', {m: '{"\\ud800":"\\udc00x"}' for m in MODES}),
        ('["\\ud800"]', {"flatten": '{"0":"\\ud800"}', "unflatten": "{}", "normal": '["\\ud800"]'}),
        ('"\\udfff"', {m: '"\\udfff"' for m in MODES}),
        (' \t\n\r{"a":[1e999,-0,1E-2]} \n', None),
    ],
)
def test_mark_and_lone_surrogates_are_accepted(mode, text, expected):
    result = run(mode, text)
    if expected is not None:
        assert result == expected[mode]
    check_result(mode, text, result)


# ---------------------------------------------------------------------------
# Every path the text can come by.

BAD = ['{"a" 1}', '{"a":1} xyz', '{"a":1}\n{"a":2}', "[1,]", "01"]


def assert_item_failure(error, prefix, index, item, mode):
    assert str(error).startswith(f"{prefix}[E006] Batch processing failed at index {index}: ")
    assert type(error.__cause__) is PlyfoldError
    own = str(failure(mode, item)).removeprefix(STR_PREFIX)
    assert str(error.__cause__) == own


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("bad", BAD)
@pytest.mark.parametrize(("size", "threshold"), [(3, None), (60, 2)])  # sequential, on the pool
def test_list_fails_at_its_bad_item(mode, bad, size, threshold):
    items = [json.dumps({"k": i}) for i in range(size)]
    items[size // 2] = bad
    processor = getattr(Plyfold(), mode)()
    if threshold is not None:
        processor.parallel_threshold(threshold)
    with pytest.raises(PlyfoldError) as raised:
        processor.execute(items)
    assert_item_failure(raised.value, "Failed to process JSON list: ", size // 2, bad, mode)


@pytest.mark.parametrize("bad", BAD)
def test_normalise_fails_at_its_bad_item(bad):
    error = failure("flatten", ['{"a":1}', bad, '{"a":3}'], normalise=True)
    assert_item_failure(error, "Failed to process JSON: ", 1, bad, "flatten")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "make_series",
    [pd.Series, pl.Series, pa.array],
    ids=["pandas", "polars", "pyarrow"],
)
def test_series_of_texts_fails_at_its_bad_item(mode, make_series):
    bad = '{"a":1}{"b":2}'
    error = failure(mode, make_series(['{"a":1}', bad, '{"a":3}']))
    assert_item_failure(error, "Failed to process Series: ", 1, bad, mode)


FRAMES = {
    "pandas": (lambda columns: pd.DataFrame(columns), lambda r: r.to_dict("records")),
    "polars": (lambda columns: pl.DataFrame(columns), lambda r: r.to_dicts()),
    "pyarrow": (lambda columns: pa.table(columns), lambda r: r.to_pylist()),
}


def present(record):
    return {k: v for k, v in record.items() if not (v is None or v != v)}


def expansion_warning(count, column):
    return (
        f'JSON-string column expansion: {count} row(s) in column "{column}" looked like JSON in '
        "a sample but failed to parse and were left as their original string value"
    )


# In flatten mode a column whose sampled cells all hold JSON texts is
# expanded; a later cell that is not JSON stays whole as its text, with a
# warning. A bad cell in the sample means the column is not JSON: every cell
# stays a string. Either way no cell loses anything.
@pytest.mark.parametrize("library", FRAMES)
@pytest.mark.parametrize("bad", BAD[:4])
@pytest.mark.parametrize("bad_row", [24, 3])  # after the 20 sampled rows, inside them
def test_frame_column_of_texts_keeps_a_bad_cell_whole(library, bad, bad_row):
    # Each row also has a key of its own, as real data varies from row to row.
    cells = [json.dumps({"x": {"y": i}, f"only{i}": [i]}) for i in range(26)]
    cells[bad_row] = bad
    make, records = FRAMES[library]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = Plyfold().flatten().execute(make({"id": list(range(26)), "c": cells}))
    expanded = bad_row >= 20
    expected = []
    for i, cell in enumerate(cells):
        if expanded and i != bad_row:
            flat = dict(flat_model(parse(cell)))
            expected.append({"id": i, **{f"c.{k}": v for k, v in flat.items()}})
        else:
            expected.append({"id": i, "c": cell})
    assert [present(record) for record in records(result)] == expected
    assert [str(w.message) for w in caught] == ([expansion_warning(1, "c")] if expanded else [])


@pytest.mark.parametrize("mode", MODES)
def test_dicts_stay_right(mode):
    # Dicts are written by the codec, always valid: strings that hold broken
    # JSON are only values.
    if mode == "unflatten":
        document = {"a.b": [1, {"c": None}], "s": '{"a" 1}', "t": "[1,]", "e": {}}
        expected = {"a": {"b": [1, {"c": None}]}, "s": '{"a" 1}', "t": "[1,]", "e": {}}
    else:
        document = {"a": {"b": [1, "x", None], "e": {}, "l": []}, "s": '{"a" 1}', "t": "[1,]"}
        expected = document
        if mode == "flatten":
            expected = {"a.b.0": 1, "a.b.1": "x", "a.b.2": None, "a.e": {}, "a.l": []}
            expected |= {"s": '{"a" 1}', "t": "[1,]"}
    assert run(mode, document) == expected
    assert (
        getattr(Plyfold(), mode)().parallel_threshold(2).execute([document] * 5) == [expected] * 5
    )


# ---------------------------------------------------------------------------
# The property: plyfold accepts a text exactly when Python's strict reader
# does, for texts one edit away from a valid document.
#
# Left out on purpose: texts with nothing but whitespace (empty input keeps
# its own results, above), and, in flatten and unflatten, a whole document
# that is a bare number beyond the range of doubles (`1e400`): the reader of
# bare values reads it as a double and refuses it, where Python gives inf.
# A byte order mark at the start is skipped by plyfold and refused by
# Python, so Python reads the text after it.

_scalars = (
    st.none()
    | st.booleans()
    | st.integers(-(10**20), 10**20)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(st.sampled_from(["a", "é", "😀", '"', "\\", "\n", "\x01", "\u2028", "/"]), max_size=4)
)
_values = st.recursive(
    _scalars,
    lambda children: (
        st.lists(children, max_size=3)
        | st.dictionaries(st.text(st.sampled_from('ab.é\\"'), max_size=3), children, max_size=3)
    ),
    max_leaves=8,
)
_edits = st.sampled_from(
    [*',:{}[]"\\ 0123456789.eE+-', *"aflnrstux", "é", "\t", "\n", "\x00", "\x1f"]
)


@st.composite
def near_valid_texts(draw):
    text = json.dumps(
        draw(_values),
        indent=draw(st.sampled_from([None, None, 2, "\t"])),
        ensure_ascii=draw(st.booleans()),
    )
    at = draw(st.integers(0, len(text) - 1))
    char = draw(_edits)
    edit = draw(st.sampled_from(["insert", "delete", "replace", "none"]))
    if edit == "insert":
        return text[:at] + char + text[at:]
    if edit == "delete":
        return text[:at] + text[at + 1 :]
    if edit == "replace":
        return text[:at] + char + text[at + 1 :]
    return text


@settings(max_examples=examples(1000), deadline=None)
@given(text=near_valid_texts())
def test_accepts_exactly_what_python_accepts(text):
    assume(text.removeprefix(BOM).strip(" \t\n\r"))
    try:
        document = parse(text.removeprefix(BOM))
    except ValueError:
        valid = False
    else:
        valid = True
    for mode in MODES:
        if valid and mode != "normal" and beyond_doubles(document):
            continue
        try:
            result = run(mode, text)
        except PlyfoldError as error:
            grammar = " at line " in str(error)
            # unflatten may refuse a valid document that is not flat enough
            assert (not valid and grammar) or (mode == "unflatten" and valid and not grammar), (
                mode,
                str(error),
            )
            continue
        assert valid, (mode, result)
        check_result(mode, text, result)
