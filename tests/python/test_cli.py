"""The plyfold command, run as a child process on real files: every result
must be what the same configuration gives through the Python API."""

import fcntl
import gzip
import json
import os
import pty
import select
import struct
import subprocess
import sys
import termios

import pyarrow.csv
import pyarrow.parquet
import pytest
from plyfold import Plyfold, __version__

RECORDS = [
    {
        "id": i,
        "user": {"name": f"n{i}", "tags": ["a", None][: i % 3]},
        "note": None if i % 2 else "",
    }
    for i in range(50)
]
LINES = [json.dumps(record) for record in RECORDS]


def plyfold_command(*args, stdin=None, cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "plyfold", *args],
        input=stdin,
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=300,
    )


@pytest.fixture
def files(tmp_path):
    (tmp_path / "one.json").write_text(json.dumps({"a": {"b": [1, {"c": "x"}]}, "d": None}))
    (tmp_path / "lines.ndjson").write_text("\n".join(LINES[:25]) + "\n\n" + "\n".join(LINES[25:]))
    with gzip.open(tmp_path / "lines.jsonl.gz", "wt") as handle:
        handle.write("\n".join(LINES) + "\n")
    return tmp_path


def test_one_document_per_file(files):
    result = plyfold_command("flatten", str(files / "one.json"))
    assert result.returncode == 0, result.stderr
    expected = Plyfold().flatten().execute((files / "one.json").read_text())
    assert result.stdout == expected + "\n"


@pytest.mark.parametrize("name", ["lines.ndjson", "lines.jsonl.gz"])
def test_line_input_is_chosen_by_suffix_and_blank_lines_are_skipped(files, name):
    result = plyfold_command("flatten", str(files / name))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == Plyfold().flatten().execute(LINES)


@pytest.mark.parametrize("args", [["--ndjson"], ["--ndjson", "-"]])
def test_standard_input(args):
    result = plyfold_command("flatten", *args, stdin="\n".join(LINES) + "\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == Plyfold().flatten().execute(LINES)


def test_unflatten_from_a_pipe_and_to_a_file(tmp_path):
    flat = Plyfold().flatten().separator("/").execute(LINES)
    out = tmp_path / "nested.ndjson"
    result = plyfold_command(
        "unflatten", "--separator", "/", "--ndjson", "-o", str(out), stdin="\n".join(flat)
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert out.read_text().splitlines() == Plyfold().unflatten().separator("/").execute(flat)


# Options and the builders they stand for.
OPTIONS = [
    (["--separator", "::", "--lowercase-keys"], lambda p: p.separator("::").lowercase_keys(True)),
    (
        ["--remove-nulls", "--remove-empty-strings", "--remove-empty-arrays"],
        lambda p: p.remove_nulls(True).remove_empty_strings(True).remove_empty_arrays(True),
    ),
    (
        ["--key-replacement", "user.", "u_", "--key-replacement", "r'^u_(\\w)'", "U$1"],
        lambda p: p.key_replacement("user.", "u_").key_replacement("r'^u_(\\w)'", "U$1"),
    ),
    (
        ["--exclude-key", "r'^id$'", "--exclude-value", "a"],
        lambda p: p.exclude_key("r'^id$'").exclude_value("a"),
    ),
    (
        ["--handle-key-collision", "--key-replacement", "r'\\.\\d+$'", ""],
        lambda p: p.handle_key_collision(True).key_replacement("r'\\.\\d+$'", ""),
    ),
    (
        ["--convert-nulls", "--extra-null-token", "n1", "--currency", "--no-radix"],
        lambda p: p.convert_nulls(True, extra_tokens=["n1"]).convert_numbers(
            False, currency=True, radix=False
        ),
    ),
    (
        ["--auto-convert-types", "--num-threads", "2", "--parallel-threshold", "1"],
        lambda p: p.auto_convert_types(True).num_threads(2).parallel_threshold(1),
    ),
]


@pytest.mark.parametrize("args,builders", OPTIONS)
def test_options_are_the_builders(files, args, builders):
    result = plyfold_command("flatten", *args, str(files / "lines.ndjson"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == builders(Plyfold().flatten()).execute(LINES)
    # --print-config writes the configuration text of the same object.
    printed = plyfold_command("flatten", *args, "--print-config")
    assert printed.returncode == 0, printed.stderr
    assert printed.stdout.strip() == builders(Plyfold().flatten()).to_config_json()


def test_a_config_file_with_options_on_top(files):
    config = files / "clean.json"
    config.write_text(Plyfold().flatten().separator("_").remove_nulls(True).to_config_json())
    result = plyfold_command(
        "flatten", "--config", str(config), "--lowercase-keys", str(files / "lines.ndjson")
    )
    assert result.returncode == 0, result.stderr
    expected = Plyfold().flatten().separator("_").remove_nulls(True).lowercase_keys(True)
    assert result.stdout.splitlines() == expected.execute(LINES)


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_wide_table_output(files, fmt):
    out = files / f"table.{fmt}"
    result = plyfold_command("flatten", str(files / "lines.ndjson"), "--to", fmt, "-o", str(out))
    assert result.returncode == 0, result.stderr
    expected = Plyfold().flatten().execute(LINES, normalise=True, target="pyarrow")
    if fmt == "parquet":
        assert pyarrow.parquet.read_table(out).equals(expected)
    else:
        read = pyarrow.csv.read_csv(out)
        assert read.column_names == expected.column_names
        assert read.num_rows == expected.num_rows


def test_a_bad_line_stops_the_run_and_leaves_no_output(files):
    lines = list(LINES)
    lines[30] = '{"broken": [1, 2}'
    source = files / "bad.ndjson"
    source.write_text("\n".join(lines) + "\n")
    out = files / "out.ndjson"
    out.write_text("kept")
    result = plyfold_command("flatten", str(source), "-o", str(out))
    assert result.returncode == 1
    assert f"{source}:31:1: [E00" in result.stderr
    assert out.read_text() == "kept"
    assert not [p for p in os.listdir(files) if p.endswith(".part")]


def test_skip_bad_reports_each_bad_line_and_goes_on(files):
    lines = list(LINES)
    lines[3] = "{"
    lines[40] = "[1,"
    source = files / "bad.ndjson"
    source.write_text("\n".join(lines) + "\n")
    result = plyfold_command("flatten", "--skip-bad", str(source))
    assert result.returncode == 0, result.stderr
    good = [line for i, line in enumerate(LINES) if i not in (3, 40)]
    assert result.stdout.splitlines() == Plyfold().flatten().execute(good)
    assert f"{source}:4:1: [E" in result.stderr
    assert f"{source}:41:1: [E" in result.stderr
    assert "2 bad document(s) skipped" in result.stderr


def test_a_line_that_is_not_utf8(files):
    source = files / "latin1.ndjson"
    source.write_bytes(b'{"a":1}\n\n{"b":"caf\xe9"}\n{"c":3}\n')
    result = plyfold_command("flatten", str(source))
    assert result.returncode == 1
    assert f"{source}:3:1: not valid UTF-8 at line 3, column 10" in result.stderr
    skipped = plyfold_command("flatten", "--skip-bad", str(source))
    assert skipped.returncode == 0
    assert skipped.stdout.splitlines() == ['{"a":1}', '{"c":3}']
    assert f"{source}:3:1: not valid UTF-8" in skipped.stderr


@pytest.mark.parametrize(
    "args,code,message",
    [
        (["flatten", "missing.json"], 1, "cannot read missing.json"),
        (["flatten", "-o", "/nonexistent-dir/out.json", "-"], 1, "cannot write"),
        (["flatten", "--no-such-option"], 2, "unrecognized arguments"),
        (["sideways"], 2, "invalid choice"),
        (["unflatten", "--to", "csv", "-"], 2, "--to csv writes the wide table of flatten"),
        (["flatten", "--records", "--ndjson", "-"], 2, "--records reads an array per file"),
    ],
)
def test_failures_and_exit_codes(tmp_path, args, code, message):
    result = plyfold_command(*args, stdin="{}", cwd=tmp_path)
    assert result.returncode == code
    assert message in result.stderr


def test_every_option_is_documented_with_an_example():
    from plyfold.cli import build_parser

    for action in build_parser()._actions:
        if action.dest in ("help", "version", "mode", "files"):
            continue
        assert action.help and ("e.g." in action.help or "(--" in action.help), action.dest


def test_version_and_help():
    assert plyfold_command("--version").stdout.strip() == f"plyfold {__version__}"
    text = plyfold_command("--help").stdout
    for option in [
        "--separator",
        "--key-replacement",
        "--convert-numbers",
        "--radix",
        "--extra-true-token",
        "--max-array-index",
        "--config",
        "--print-config",
        "--skip-bad",
        "--quiet",
        "--to",
        "examples:",
    ]:
        assert option in text


def test_progress_bar_on_a_terminal_only(files):
    # Under a pseudo-terminal standard error is a terminal: the bar is drawn.
    primary, secondary = pty.openpty()
    fcntl.ioctl(secondary, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "plyfold",
            "flatten",
            str(files / "lines.ndjson"),
            "-o",
            str(files / "out.ndjson"),
        ],
        stdin=subprocess.DEVNULL,
        stdout=secondary,
        stderr=secondary,
    )
    os.close(secondary)
    seen = b""
    while True:
        ready, _, _ = select.select([primary], [], [], 30)
        if not ready:
            break
        try:
            chunk = os.read(primary, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    assert process.wait(timeout=60) == 0
    os.close(primary)
    assert b"100%" in seen and b"docs/s" in seen
    # Not a terminal, or --quiet: nothing on standard error.
    assert plyfold_command("flatten", str(files / "lines.ndjson")).stderr == ""


# Streams of documents: without --ndjson the documents are the JSON texts one
# after another, whatever separates them.


def flattened(value, prefix=None):
    """A plain model of flatten for documents without empty containers:
    dotted paths to every scalar, array positions as keys; a scalar root is
    itself."""
    if not isinstance(value, dict | list):
        return value if prefix is None else {prefix: value}
    out = {}
    for key, item in value.items() if isinstance(value, dict) else enumerate(value):
        path = str(key) if prefix is None else f"{prefix}.{key}"
        out.update(flattened(item, path) if isinstance(item, dict | list) else {path: item})
    return out


def results(stdout):
    return [json.loads(line) for line in stdout.splitlines()]


DOCUMENTS = [{"a": 1}, {"b": {"c": [2, "x"]}}, [3, {"d": None}], {"e": '}{"]['}]
STREAMS = [
    ("concatenated", "".join(json.dumps(d) for d in DOCUMENTS), DOCUMENTS),
    ("one per line", "".join(json.dumps(d) + "\n" for d in DOCUMENTS), DOCUMENTS),
    ("pretty-printed", "\n".join(json.dumps(d, indent=2) for d in DOCUMENTS) + "\n", DOCUMENTS),
    ("mixed whitespace", " \r\n\t".join(json.dumps(d) for d in DOCUMENTS) + "\t", DOCUMENTS),
    ("bare scalars", '1 2 "x"\ntrue null -0.5e3"y"[4]', [1, 2, "x", True, None, -500.0, "y", [4]]),
    ("byte order mark", "\ufeff" + json.dumps(DOCUMENTS[1]) + "{}", [DOCUMENTS[1], {}]),
    ("only whitespace", " \n\n ", []),
]


@pytest.mark.parametrize("where", ["stdin", "file", "gzip"])
@pytest.mark.parametrize("text,documents", [s[1:] for s in STREAMS], ids=[s[0] for s in STREAMS])
def test_every_document_of_a_stream_is_written_in_order(tmp_path, where, text, documents):
    if where == "stdin":
        result = plyfold_command("flatten", stdin=text)
    elif where == "file":
        (tmp_path / "in.json").write_text(text, encoding="utf-8")
        result = plyfold_command("flatten", str(tmp_path / "in.json"))
    else:
        with gzip.open(tmp_path / "in.json.gz", "wt", encoding="utf-8") as handle:
            handle.write(text)
        result = plyfold_command("flatten", str(tmp_path / "in.json.gz"))
    assert result.returncode == 0, result.stderr
    assert results(result.stdout) == [flattened(d) for d in documents]
    assert result.stderr == ""


def test_documents_across_block_boundaries(tmp_path):
    # The command reads BLOCK_BYTES at a time: a large document, a bare
    # scalar, a string and a bad document are laid across the boundaries.
    from plyfold.cli import BLOCK_BYTES

    parts, documents = [], []
    size = 0

    def add(text, document=None):
        nonlocal size
        parts.append(text)
        size += len(text)
        if document is not None:
            documents.append(document)

    def pad_to(offset):
        assert offset >= size
        add(" " * (offset - size))

    filler = {"f": [{"g": i, "h": "w" * 50} for i in range(20)]}
    while size < BLOCK_BYTES - 600_000:
        add(json.dumps(filler, indent=1) + "\n", filler)
    large = {"large": [{"k": i, "s": f"v{i}"} for i in range(60_000)]}
    add(json.dumps(large, indent=1), large)  # from before the first boundary to past it
    assert size > BLOCK_BYTES
    bad_offset = size + 3
    add('\n\t {"a":tru}\n')  # a bad document just past the boundary
    pad_to(2 * BLOCK_BYTES - 5)
    add("123456789012", 123456789012)
    pad_to(3 * BLOCK_BYTES - 4)
    add('"across\\"the\\\\boundary"', 'across"the\\boundary')
    add("[1,2]" * 3, [1, 2])
    documents.extend([[1, 2]] * 2)
    text = "".join(parts)
    source = tmp_path / "stream.json"
    source.write_text(text)

    result = plyfold_command("flatten", "--skip-bad", str(source))
    assert result.returncode == 0, result.stderr
    assert results(result.stdout) == [flattened(d) for d in documents]
    line = text.count("\n", 0, bad_offset) + 1
    column = bad_offset - text.rfind("\n", 0, bad_offset)
    assert text[bad_offset : bad_offset + 9] == '{"a":tru}'
    assert f"{source}:{line}:{column}: [E004]" in result.stderr
    assert "1 bad document(s) skipped" in result.stderr


# Bad documents of a stream (each rejected by the engines as they are now),
# the line and column where each begins, and a stable word of its error.
BAD_STREAMS = [
    (
        '{"a":1}\n  {"b":2} {"a":tru}\n[3]',
        2,
        11,
        "[E004] Invalid JSON structure: Invalid JSON value",
    ),
    ('[1]\n\n   {"a":"x', 3, 4, "[E004] Invalid JSON structure: Unterminated string"),
    ('{"a":1}\n{"a":[1\n{"b":2}\n', 2, 1, "[E004] Invalid JSON structure: Expected ',' or ']'"),
    ('{"a":1} xyz {"b":2}', 1, 9, "[E001] JSON parsing failed"),
    ('{"a":1}\n\n }{"b":2}', 3, 2, "[E001] JSON parsing failed"),
]


@pytest.mark.parametrize("text,line,column,error", BAD_STREAMS)
def test_a_bad_document_of_a_stream_stops_the_run_with_its_place(
    tmp_path, text, line, column, error
):
    source = tmp_path / "in.json"
    source.write_text(text)
    out = tmp_path / "out.ndjson"
    out.write_text("kept")
    result = plyfold_command("flatten", str(source), "-o", str(out))
    assert result.returncode == 1
    assert f"plyfold: {source}:{line}:{column}: {error}" in result.stderr
    assert "Traceback" not in result.stderr
    assert out.read_text() == "kept"
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".part")]
    piped = plyfold_command("flatten", stdin=text)
    assert piped.returncode == 1
    assert f"plyfold: <stdin>:{line}:{column}: {error}" in piped.stderr


@pytest.mark.parametrize("ndjson", [False, True])
def test_skip_bad_in_a_stream_skips_exactly_the_bad_documents(tmp_path, ndjson):
    lines = [
        b'{"a":1}',
        b'  {"a":tru}',
        b'{"b":"caf\xe9"}',
        b'{"c":[1,2]}',
        b"",
        b"\txyz",
        b'{"f":3}',
    ]
    source = tmp_path / "in.json"
    source.write_bytes(b"\n".join(lines) + b"\n")
    args = ["--ndjson"] if ndjson else []
    result = plyfold_command("flatten", "--skip-bad", *args, str(source))
    assert result.returncode == 0, result.stderr
    assert results(result.stdout) == [{"a": 1}, {"c.0": 1, "c.1": 2}, {"f": 3}]
    assert f"{source}:2:3: [E004]" in result.stderr
    assert f"{source}:3:1: not valid UTF-8 at line 3, column 10 (byte offset 29)" in result.stderr
    assert f"{source}:6:2: [E001]" in result.stderr
    assert "3 bad document(s) skipped" in result.stderr
    # Without --skip-bad the first bad one ends the run.
    stopped = plyfold_command("flatten", *args, str(source))
    assert stopped.returncode == 1
    assert stopped.stderr.startswith(f"plyfold: {source}:2:3: [E004]")


@pytest.mark.parametrize("ndjson", [False, True])
def test_the_place_of_a_fault_is_told_in_the_file(tmp_path, ndjson):
    # Needs the engines to report where in a document its fault lies.
    text = '{"a":1}\n{"b":2}\n{"c":\n 3,}\n' if not ndjson else '{"a":1}\n{"b":2}\n{"c": 3,}\n'
    source = tmp_path / "in.json"
    source.write_text(text)
    args = ["--ndjson"] if ndjson else []
    result = plyfold_command("flatten", *args, str(source))
    assert result.returncode == 1
    fault = text.index("}", text.index('"c"'))
    line = text.count("\n", 0, fault) + 1
    column = fault - text.rfind("\n", 0, fault)
    assert f"{source}:3:1: [E004] Invalid JSON structure: Expected" in result.stderr
    assert f"at line {line}, column {column} (byte offset {fault})" in result.stderr


def test_a_stream_of_records_to_csv_has_a_row_each(tmp_path):
    records = [{"id": 1, "user": {"name": "ann"}}, {"id": 2}, {"id": 3, "tags": ["x"]}]
    text = "".join(json.dumps(r) + "\n" for r in records)
    out = tmp_path / "table.csv"
    result = plyfold_command("flatten", "--to", "csv", "-o", str(out), stdin=text)
    assert result.returncode == 0, result.stderr
    options = pyarrow.csv.ConvertOptions(strings_can_be_null=True)
    read = pyarrow.csv.read_csv(out, convert_options=options).to_pylist()
    assert read == [
        {"id": 1, "user.name": "ann", "tags.0": None},
        {"id": 2, "user.name": None, "tags.0": None},
        {"id": 3, "user.name": None, "tags.0": "x"},
    ]
    bad = text.replace('{"id": 2}', '{"id": tru}')
    stopped = plyfold_command("flatten", "--to", "csv", "-o", str(out), stdin=bad)
    assert stopped.returncode == 1
    assert "plyfold: <stdin>:2:1: [E004]" in stopped.stderr
    skipped = plyfold_command("flatten", "--to", "parquet", "--skip-bad", "-o", str(out), stdin=bad)
    assert skipped.returncode == 0, skipped.stderr
    assert pyarrow.parquet.read_table(out).column("id").to_pylist() == [1, 3]
    assert "<stdin>:2:1: [E004]" in skipped.stderr
    assert "1 bad document(s) skipped" in skipped.stderr


def test_records_takes_the_elements_of_an_array(tmp_path):
    elements = [{"a": {"b": 1}}, [2, 3], "x", {"c": None}]
    source = tmp_path / "dump.json"
    source.write_text(json.dumps(elements, indent=2))
    # Without --records the array is one document.
    whole = plyfold_command("flatten", str(source))
    assert whole.returncode == 0, whole.stderr
    assert results(whole.stdout) == [flattened(elements)]
    for name in ("dump.json", "dump.ndjson"):  # --records wins over the suffix
        (tmp_path / name).write_text(json.dumps(elements, indent=2))
        result = plyfold_command("flatten", "--records", str(tmp_path / name))
        assert result.returncode == 0, result.stderr
        assert results(result.stdout) == [flattened(e) for e in elements]
    with gzip.open(tmp_path / "dump.json.gz", "wt") as handle:
        handle.write(json.dumps(elements))
    zipped = plyfold_command("flatten", "--records", str(tmp_path / "dump.json.gz"))
    assert results(zipped.stdout) == [flattened(e) for e in elements]
    empty = plyfold_command("flatten", "--records", stdin=" [ ] ")
    assert (empty.returncode, empty.stdout) == (0, "")
    # A bad element is a bad document; --skip-bad skips it.
    skipped = plyfold_command(
        "flatten", "--records", "--skip-bad", stdin='[{"a":1},\n {"a":tru}, 3]'
    )
    assert skipped.returncode == 0, skipped.stderr
    assert results(skipped.stdout) == [{"a": 1}, 3]
    assert "<stdin>:2:2: [E004]" in skipped.stderr
    assert "1 bad document(s) skipped" in skipped.stderr


@pytest.mark.parametrize(
    "text,line,column,error",
    [
        ('{"a":1}', 1, 1, "Expected an array of records, found '{'"),
        ("\n  ", 2, 3, "Expected an array of records, found the end of the input"),
        ("[1,\n 2 3]", 2, 4, "Expected ',' or ']' after an array element, found '3'"),
        ("[1,2,]", 1, 6, "Expected an array element after ',', found ']'"),
        ("[1]\n[2]", 2, 1, "Expected the end of the input after the array of records"),
        ('\n [{"a":1},', 2, 2, "Unclosed array of records"),
    ],
)
def test_records_of_what_is_not_one_array(tmp_path, text, line, column, error):
    source = tmp_path / "dump.json"
    source.write_text(text)
    for args in ([], ["--skip-bad"]):
        result = plyfold_command("flatten", "--records", *args, str(source))
        assert result.returncode == 1
        assert result.stdout == ""
        assert f"plyfold: {source}:{line}:{column}: [E004] Invalid JSON structure: {error}" in (
            result.stderr
        )
        assert f"at line {line}, column {column}" in result.stderr


# Documents that only the strict engines reject: with --skip-bad each is
# counted as bad, never written as what was read before the fault.
@pytest.mark.parametrize("ndjson", [False, True])
def test_skip_bad_counts_documents_only_strict_json_rejects(tmp_path, ndjson):
    lines = ['{"a":1}', '{"k":"v",}', "[1,]", "{'a':1}", '{"a" 1}', '{"b":2}']
    source = tmp_path / "in.json"
    source.write_text("\n".join(lines) + "\n")
    args = ["--ndjson"] if ndjson else []
    result = plyfold_command("flatten", "--skip-bad", *args, str(source))
    assert results(result.stdout) == [{"a": 1}, {"b": 2}]
    assert "4 bad document(s) skipped" in result.stderr
