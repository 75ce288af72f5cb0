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
    assert f"{source}:31: [E00" in result.stderr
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
    assert f"{source}:4: [E" in result.stderr
    assert f"{source}:41: [E" in result.stderr
    assert "2 bad document(s) skipped" in result.stderr


def test_a_line_that_is_not_utf8(files):
    source = files / "latin1.ndjson"
    source.write_bytes(b'{"a":1}\n\n{"b":"caf\xe9"}\n{"c":3}\n')
    result = plyfold_command("flatten", str(source))
    assert result.returncode == 1
    assert f"{source}:3: not valid UTF-8" in result.stderr
    skipped = plyfold_command("flatten", "--skip-bad", str(source))
    assert skipped.returncode == 0
    assert skipped.stdout.splitlines() == ['{"a":1}', '{"c":3}']
    assert f"{source}:3: not valid UTF-8" in skipped.stderr


@pytest.mark.parametrize(
    "args,code,message",
    [
        (["flatten", "missing.json"], 1, "cannot read missing.json"),
        (["flatten", "-o", "/nonexistent-dir/out.json", "-"], 1, "cannot write"),
        (["flatten", "--no-such-option"], 2, "unrecognized arguments"),
        (["sideways"], 2, "invalid choice"),
        (["unflatten", "--to", "csv", "-"], 2, "--to csv writes the wide table of flatten"),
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
