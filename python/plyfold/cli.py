"""The plyfold command: flatten, unflatten or clean JSON files and NDJSON streams.

Line input is streamed in blocks of about BLOCK_BYTES: a reader thread reads
the next block while the current one runs as one parallel batch (the
interpreter lock is released while it runs) and a writer thread writes the
one before, so memory stays flat whatever the size of the input. Output to a
file is written to a temporary file beside it and renamed only on success.
"""

from __future__ import annotations

import argparse
import gzip
import io
import json
import os
import queue
import re
import sys
import tempfile
import threading
from collections.abc import Iterator
from dataclasses import dataclass
from typing import IO, Any

from plyfold import Plyfold, PlyfoldError, __version__, _plyfold

BLOCK_BYTES = 4 << 20
LINE_SUFFIXES = (".ndjson", ".jsonl")
FORMATS = ("json", "ndjson", "csv", "parquet")

EXAMPLES = """\
examples:
  plyfold flatten dump.json > flat.json
  plyfold flatten --config clean.json events.ndjson.gz --to parquet -o events.parquet
  curl -s https://api.example.com/items | plyfold unflatten --separator /
  plyfold flatten --remove-nulls --key-replacement r'^data\\.' '' --print-config > clean.json
"""

# Builders that take one boolean, in the order they are applied, with their help.
FLAGS = {
    "lowercase_keys": "lowercase every key (--lowercase-keys: UserID becomes userid)",
    "remove_empty_strings": 'drop "" values (--remove-empty-strings)',
    "remove_nulls": "drop null values (--remove-nulls)",
    "remove_empty_objects": "drop {} values (--remove-empty-objects)",
    "remove_empty_arrays": "drop [] values (--remove-empty-arrays)",
    "handle_key_collision": "collect values whose keys end up equal into an array "
    "(--handle-key-collision)",
    "auto_convert_types": "turn strings that spell nulls, booleans, numbers and dates into "
    "typed values (--auto-convert-types)",
}
# Builders that take one count, with their help.
COUNTS = {
    "parallel_threshold": "documents from which a batch runs in parallel (--parallel-threshold "
    "100)",
    "num_threads": "worker threads (--num-threads 4; default: every CPU)",
    "nested_parallel_threshold": "top-level entries from which one large document is "
    "flattened in parallel (--nested-parallel-threshold 100)",
    "max_array_index": "largest array index unflatten builds (--max-array-index 100000)",
}
# Help of the conversion switches and their settings.
CONVERSION_HELP = {
    "convert_dates": "normalise date and date-time strings (--convert-dates)",
    "normalize_to_utc": "write dates in UTC (--no-normalize-to-utc keeps their offset)",
    "assume_utc_for_naive": "read dates without an offset as UTC (--assume-utc-for-naive)",
    "convert_numbers": 'turn numeric strings into numbers (--convert-numbers: "1,234" becomes '
    "1234)",
    "currency": 'read currency amounts ("$1.50") as numbers (--no-currency to keep them)',
    "percent": 'read percentages ("5%%") as numbers (--no-percent to keep them)',
    "basis_points": 'read basis points ("25bp") as numbers (--no-basis-points)',
    "suffixes": 'read suffixed numbers ("1.5k") as numbers (--no-suffixes)',
    "fractions": 'read fractions ("1/2") as numbers (--no-fractions)',
    "radix": 'read hexadecimal, octal and binary ("0x1F") as numbers (--no-radix)',
    "convert_nulls": 'turn strings that spell null ("null", "None") into null (--convert-nulls)',
    "convert_booleans": 'turn strings that spell booleans ("yes", "false") into booleans '
    "(--convert-booleans)",
}
# Conversion builders: their switch, then their optional settings.
CONVERSIONS = {
    "convert_dates": ("normalize_to_utc", "assume_utc_for_naive"),
    "convert_numbers": ("currency", "percent", "basis_points", "suffixes", "fractions", "radix"),
}
TOKEN_LISTS = {
    "convert_nulls": {"extra_tokens": "extra_null_token"},
    "convert_booleans": {
        "extra_true_tokens": "extra_true_token",
        "extra_false_tokens": "extra_false_token",
    },
}


class RunError(Exception):
    """A failure of the run (exit code 1), its message for standard error."""


def option(name: str) -> str:
    return "--" + name.replace("_", "-")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="plyfold",
        description="Flatten, unflatten or clean JSON documents and NDJSON streams.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "mode",
        choices=("flatten", "unflatten", "normal"),
        help="flatten nests into dotted keys, unflatten rebuilds them, normal cleans in place",
    )
    parser.add_argument(
        "files",
        nargs="*",
        metavar="FILE",
        help="input files (.gz read decompressed); standard input when none or for -",
    )
    parser.add_argument("--version", action="version", version=f"plyfold {__version__}")

    io_group = parser.add_argument_group("input and output")
    io_group.add_argument(
        "-o", "--output", metavar="FILE", help="write here, not to stdout (e.g. -o flat.ndjson)"
    )
    io_group.add_argument(
        "--ndjson",
        action="store_true",
        help="one document per line, implied by .ndjson and .jsonl files (e.g. --ndjson logs.txt)",
    )
    io_group.add_argument(
        "--to",
        choices=FORMATS,
        help="output format: json (default for one document per file), ndjson (default "
        "for line input), csv or parquet (the wide table of flatten, needs pyarrow; e.g. "
        "--to parquet -o table.parquet)",
    )
    io_group.add_argument(
        "--skip-bad",
        action="store_true",
        help="report bad documents on stderr and go on (e.g. --skip-bad logs.ndjson)",
    )
    io_group.add_argument(
        "-q", "--quiet", action="store_true", help="no progress bar (e.g. -q big.ndjson)"
    )
    io_group.add_argument(
        "--config",
        metavar="FILE",
        help="configuration text as to_config_json() writes it; options given beside it "
        "apply on top (e.g. --config clean.json --remove-nulls)",
    )
    io_group.add_argument(
        "--print-config",
        action="store_true",
        help="print the configuration text of the options given and exit; load it in "
        "Python with Plyfold.from_config_json() (e.g. --remove-nulls --print-config > "
        "clean.json)",
    )

    rules = parser.add_argument_group("keys and values")
    rules.add_argument("--separator", metavar="SEP", help="key separator (e.g. --separator /)")
    for name, text in FLAGS.items():
        rules.add_argument(
            option(name), action=argparse.BooleanOptionalAction, default=None, help=text
        )
    for name, meta in (
        ("key_replacement", ("FIND", "REPLACE")),
        ("value_replacement", ("FIND", "REPLACE")),
    ):
        rules.add_argument(
            option(name),
            nargs=2,
            action="append",
            metavar=meta,
            help=f"repeatable; r'...' for a regular expression (e.g. {option(name)} r'^user_' '')",
        )
    for name in ("exclude_key", "exclude_value"):
        rules.add_argument(
            option(name),
            action="append",
            metavar="PATTERN",
            help=f"repeatable (e.g. {option(name)} r'(?i)secret')",
        )

    conversion = parser.add_argument_group("type conversion")

    def on_off(name: str) -> None:
        conversion.add_argument(
            option(name),
            action=argparse.BooleanOptionalAction,
            default=None,
            help=CONVERSION_HELP[name],
        )

    for switch, settings in CONVERSIONS.items():
        on_off(switch)
        for name in settings:
            on_off(name)
    for switch, lists in TOKEN_LISTS.items():
        on_off(switch)
        for dest in lists.values():
            conversion.add_argument(
                option(dest),
                action="append",
                metavar="TOKEN",
                help=f"repeatable (e.g. {option(dest)} n/a)",
            )

    execution = parser.add_argument_group("execution")
    for name, text in COUNTS.items():
        execution.add_argument(option(name), type=int, metavar="N", help=text)
    return parser


def configure(args: argparse.Namespace) -> Plyfold:
    """The processor of the options: the --config text (if any), the mode,
    then every option given, applied with its builder."""
    if args.config:
        try:
            with open(args.config, encoding="utf-8") as handle:
                processor = Plyfold.from_config_json(handle.read())
        except (OSError, PlyfoldError) as error:
            raise RunError(f"plyfold: cannot use --config {args.config}: {error}") from None
    else:
        processor = Plyfold()
    getattr(processor, args.mode)()
    if args.separator is not None:
        processor.separator(args.separator)
    for name in FLAGS:
        if getattr(args, name) is not None:
            getattr(processor, name)(getattr(args, name))
    for name in ("key_replacement", "value_replacement"):
        for find, replace in getattr(args, name) or ():
            getattr(processor, name)(find, replace)
    for name in ("exclude_key", "exclude_value"):
        for pattern in getattr(args, name) or ():
            getattr(processor, name)(pattern)
    current = json.loads(processor.to_config_json())
    for switch, settings in CONVERSIONS.items():
        given = {name: getattr(args, name) for name in settings if getattr(args, name) is not None}
        if getattr(args, switch) is not None or given:
            enable = getattr(args, switch)
            getattr(processor, switch)(current[switch] if enable is None else enable, **given)
    for switch, lists in TOKEN_LISTS.items():
        given = {param: getattr(args, dest) for param, dest in lists.items() if getattr(args, dest)}
        if getattr(args, switch) is not None or given:
            enable = getattr(args, switch)
            getattr(processor, switch)(current[switch] if enable is None else enable, **given)
    for name in COUNTS:
        if getattr(args, name) is not None:
            getattr(processor, name)(getattr(args, name))
    return processor


@dataclass
class Source:
    """One input: a path or "-" (standard input)."""

    name: str
    lines: bool

    @property
    def display(self) -> str:
        return "<stdin>" if self.name == "-" else self.name

    def size(self) -> int | None:
        if self.name == "-":
            return None
        try:
            return os.path.getsize(self.name)
        except OSError:
            return None


def sources_of(args: argparse.Namespace) -> list[Source]:
    names = args.files or ["-"]
    out = []
    for name in names:
        base = name[:-3] if name.endswith(".gz") else name
        out.append(Source(name, args.ndjson or base.endswith(LINE_SUFFIXES)))
    return out


@dataclass
class Opened:
    """An input opened for reading text, and the byte position read so far."""

    raw: IO[bytes]
    stream: IO[bytes]  # the bytes read, decompressed
    text: IO[str]

    def bytes_read(self) -> int:
        try:
            return self.raw.tell()
        except (OSError, ValueError):
            return 0


def open_source(source: Source) -> Opened:
    try:
        raw: IO[bytes] = sys.stdin.buffer if source.name == "-" else open(source.name, "rb")
    except OSError as error:
        raise RunError(f"plyfold: cannot read {source.display}: {error.strerror}") from None
    stream: IO[bytes] = raw
    if source.name.endswith(".gz"):
        stream = gzip.GzipFile(fileobj=raw)  # type: ignore[assignment]
    text = io.TextIOWrapper(stream, encoding="utf-8", newline="")
    return Opened(raw, stream, text)


@dataclass
class Block:
    """Documents of one source: the lines read from `first_line` (1-based)
    on, and those of them that are not blank, each with its line ending
    (which JSON reads as white space)."""

    source: Source
    texts: list[str]
    first_line: int
    read: list[str]
    bytes_done: int

    @property
    def lines(self) -> list[int]:
        """The line number of each text (worked out only when asked: on a
        failure, or for a table)."""
        if len(self.read) == len(self.texts):
            return list(range(self.first_line, self.first_line + len(self.texts)))
        return [self.first_line + i for i, line in enumerate(self.read) if not line.isspace()]


def read_blocks(source: Source, opened: Opened) -> Iterator[Block]:
    """The documents of a source: the whole text as one, or its non-empty
    lines in blocks of about BLOCK_BYTES."""
    try:
        if not source.lines:
            whole = opened.text.read()
            yield Block(source, [whole], 1, [whole], opened.bytes_read())
            return
        first_line = 1
        while True:
            read = opened.text.readlines(BLOCK_BYTES)
            if not read:
                return
            texts = [line for line in read if not line.isspace()]
            yield Block(source, texts, first_line, read, opened.bytes_read())
            first_line += len(read)
    except (OSError, EOFError, UnicodeDecodeError) as error:
        raise RunError(f"plyfold: cannot read {source.display}: {error}") from None


@dataclass
class LineBlock:
    """Whole lines of a line source, as bytes, from `first_line` (1-based)."""

    source: Source
    data: bytes
    first_line: int
    bytes_done: int

    def documents(self) -> list[tuple[int, bytes]]:
        """(line number, line) of each line that is not blank."""
        return [
            (self.first_line + i, line)
            for i, line in enumerate(self.data.split(b"\n"))
            if line.strip(b" \t\r\n")
        ]


def read_line_blocks(source: Source, opened: Opened) -> Iterator[LineBlock]:
    """The lines of a source in blocks of about BLOCK_BYTES, cut after a
    newline (a longer line makes its block longer)."""
    rest = b""
    first_line = 1
    try:
        while True:
            data = opened.stream.read(BLOCK_BYTES)
            if not data:
                if rest:
                    yield LineBlock(source, rest, first_line, opened.bytes_read())
                return
            data = rest + data
            cut = data.rfind(b"\n") + 1
            if cut == 0:
                rest = data
                continue
            block, rest = data[:cut], data[cut:]
            yield LineBlock(source, block, first_line, opened.bytes_read())
            first_line += block.count(b"\n")
    except (OSError, EOFError) as error:
        raise RunError(f"plyfold: cannot read {source.display}: {error}") from None


INDEX = re.compile(r"Batch processing failed at index (\d+)")
NOT_UTF8 = re.compile(r"document (\d+) of the block is not valid UTF-8")


def describe(error: PlyfoldError) -> str:
    """The document's own error: the cause of a batch failure, else the
    error's text without the call's prefix."""
    text = str(error.__cause__ if error.__cause__ is not None else error)
    text = re.sub(r"^Failed to process JSON[^:]*: ", "", text)
    return text.replace("\n", " ")


def run_block(processor: Plyfold, block: Block, skip_bad: bool, bad: list[str]) -> list[str]:
    """The results of a block, in order. A bad document raises RunError
    naming its line, or with skip_bad is reported and left out."""
    try:
        return processor.execute(block.texts) if block.texts else []
    except PlyfoldError as error:
        failure = error
    found = INDEX.search(str(failure))
    if not skip_bad:
        line = block.lines[int(found.group(1))] if found else block.lines[0]
        where = block.source.display + (f":{line}" if block.source.lines else "")
        raise RunError(f"plyfold: {where}: {describe(failure)}") from None
    # Each document of the block on its own, to report every bad one.
    results = []
    for text, line in zip(block.texts, block.lines, strict=True):
        try:
            results.append(processor.execute(text))
        except PlyfoldError as error:
            where = block.source.display + (f":{line}" if block.source.lines else "")
            message = f"plyfold: {where}: {describe(error)}"
            bad.append(message)
            print(message, file=sys.stderr)
    return results


def run_line_block(
    processor: Plyfold, block: LineBlock, skip_bad: bool, bad: list[str]
) -> tuple[bytes, int]:
    """The results of a block of lines, each followed by a newline, and how
    many there are. Runs the block as one batch without a Python object per
    line; a bad document raises RunError naming its line, or with skip_bad
    the block runs document by document and each bad one is reported."""
    try:
        results: tuple[bytes, int] = _plyfold._process_lines(processor, block.data)
        return results
    except PlyfoldError as error:
        failure: Exception = error
        found = INDEX.search(str(error))
        detail = describe(error)
    except ValueError as error:
        failure = error
        found = NOT_UTF8.search(str(error))
        detail = "not valid UTF-8"
    documents = block.documents()
    if not skip_bad:
        index = int(found.group(1)) if found else 0
        line = documents[index][0] if index < len(documents) else block.first_line
        raise RunError(f"plyfold: {block.source.display}:{line}: {detail}") from failure
    pieces = []
    for line, data in documents:
        try:
            pieces.append(processor.execute(data.decode()))
        except (PlyfoldError, UnicodeDecodeError) as error:
            reason = describe(error) if isinstance(error, PlyfoldError) else "not valid UTF-8"
            message = f"plyfold: {block.source.display}:{line}: {reason}"
            bad.append(message)
            print(message, file=sys.stderr)
    return "".join(piece + "\n" for piece in pieces).encode(), len(pieces)


def progress_bar(sources: list[Source], quiet: bool) -> Any:
    """A tqdm bar of bytes read, on a terminal when every size is known."""
    sizes = [source.size() for source in sources]
    if quiet or not sys.stderr.isatty() or any(size is None for size in sizes):
        return None
    from tqdm import tqdm

    try:
        width, height = os.get_terminal_size(sys.stderr.fileno())
    except OSError:
        width, height = 0, 0
    # A terminal that reports no size (0 x 0) gets 80 x 24: tqdm would
    # otherwise hide the bar as below the last line.
    return tqdm(
        total=sum(size or 0 for size in sizes),
        unit="B",
        unit_scale=True,
        unit_divisor=1000,
        file=sys.stderr,
        ncols=width or 80,
        nrows=height or 24,
    )


class Output:
    """Standard output, or a temporary file renamed to the output on success;
    written as bytes."""

    def __init__(self, path: str | None) -> None:
        self.path = path
        self.temporary: str | None = None
        if path is None:
            self.handle: IO[bytes] = sys.stdout.buffer
            return
        directory = os.path.dirname(os.path.abspath(path))
        try:
            descriptor, self.temporary = tempfile.mkstemp(
                prefix=".plyfold-", suffix=".part", dir=directory
            )
        except OSError as error:
            raise RunError(f"plyfold: cannot write {path}: {error.strerror}") from None
        self.handle = os.fdopen(descriptor, "wb")

    def commit(self) -> None:
        self.handle.flush()
        if self.temporary is not None and self.path is not None:
            self.handle.close()
            try:
                os.replace(self.temporary, self.path)
            except OSError as error:
                raise RunError(f"plyfold: cannot write {self.path}: {error.strerror}") from None
            self.temporary = None

    def discard(self) -> None:
        if self.temporary is not None:
            self.handle.close()
            try:
                os.unlink(self.temporary)
            except OSError:
                pass
            self.temporary = None


def stream(processor: Plyfold, args: argparse.Namespace, sources: list[Source], out: Output) -> int:
    """Text output (json or ndjson): read, run and write in overlapping
    blocks. Returns the number of documents written."""
    blocks: queue.Queue[Block | LineBlock | BaseException | None] = queue.Queue(maxsize=2)
    written: queue.Queue[bytes | None] = queue.Queue(maxsize=2)
    stop = threading.Event()
    failures: list[BaseException] = []

    def reader() -> None:
        try:
            for source in sources:
                opened = open_source(source)
                try:
                    read = read_line_blocks if source.lines else read_blocks
                    for block in read(source, opened):  # type: ignore[operator]
                        if stop.is_set():
                            return
                        blocks.put(block)
                finally:
                    if source.name != "-":
                        opened.raw.close()
        except BaseException as error:  # handed to the main thread
            blocks.put(error)
            return
        blocks.put(None)

    def writer() -> None:
        try:
            while (data := written.get()) is not None:
                out.handle.write(data)
        except BaseException as error:
            failures.append(error)
            stop.set()
            while written.get() is not None:  # let the main thread finish
                pass

    threads = [threading.Thread(target=reader, daemon=True), threading.Thread(target=writer)]
    for thread in threads:
        thread.start()
    bar = progress_bar(sources, args.quiet)
    bad: list[str] = []
    count = 0
    done: dict[str, int] = {}  # bytes read so far, per source
    try:
        while (block := blocks.get()) is not None:
            if isinstance(block, BaseException):
                raise block
            if isinstance(block, LineBlock):
                data, documents = run_line_block(processor, block, args.skip_bad, bad)
            else:
                results = run_block(processor, block, args.skip_bad, bad)
                data, documents = "".join(r + "\n" for r in results).encode(), len(results)
            count += documents
            if failures:
                break
            written.put(data)
            if bar is not None:
                before = done.get(block.source.name, 0)
                done[block.source.name] = block.bytes_done
                bar.update(max(0, block.bytes_done - before))
                bar.set_postfix_str(f"{count / max(bar.format_dict['elapsed'], 1e-9):,.0f} docs/s")
    finally:
        stop.set()
        written.put(None)
        threads[1].join()
        while not blocks.empty():  # unblock the reader
            blocks.get_nowait()
        if bar is not None:
            bar.close()
    if failures:
        error = failures[0]
        raise RunError(f"plyfold: cannot write {args.output or '<stdout>'}: {error}")
    if bad:
        print(f"plyfold: {len(bad)} bad document(s) skipped", file=sys.stderr)
    return count


def csv_ready(result: Any) -> Any:
    """The table with its list columns (which CSV cannot hold) as the JSON
    text of each list."""
    import pyarrow

    for index, column_type in enumerate(result.schema.types):
        if pyarrow.types.is_list(column_type) or pyarrow.types.is_struct(column_type):
            texts = [
                None if value is None else json.dumps(value, ensure_ascii=False)
                for value in result.column(index).to_pylist()
            ]
            result = result.set_column(
                index, result.schema.names[index], pyarrow.array(texts, pyarrow.string())
            )
    return result


def table(processor: Plyfold, args: argparse.Namespace, sources: list[Source], out: Output) -> None:
    """csv or parquet: the wide table of every document, written by pyarrow."""
    try:
        import pyarrow.csv
        import pyarrow.parquet
    except ImportError:
        raise RunError(
            f"plyfold: --to {args.to} needs pyarrow: pip install 'plyfold[arrow]'"
        ) from None
    texts: list[str] = []
    lines: list[tuple[Source, int]] = []
    for source in sources:
        opened = open_source(source)
        try:
            for block in read_blocks(source, opened):
                texts.extend(block.texts)
                lines.extend((source, line) for line in block.lines)
        finally:
            if source.name != "-":
                opened.raw.close()
    if args.skip_bad:
        kept = []
        bad = 0
        for text, (source, line) in zip(texts, lines, strict=True):
            try:
                processor.execute(text)
                kept.append(text)
            except PlyfoldError as error:
                bad += 1
                where = source.display + (f":{line}" if source.lines else "")
                print(f"plyfold: {where}: {describe(error)}", file=sys.stderr)
        texts = kept
    try:
        result = processor.execute(texts, normalise=True, target="pyarrow")
    except PlyfoldError as error:
        found = INDEX.search(str(error))
        source, line = lines[int(found.group(1))] if found else lines[0]
        where = source.display + (f":{line}" if source.lines else "")
        raise RunError(f"plyfold: {where}: {describe(error)}") from None
    try:
        if args.to == "csv":
            pyarrow.csv.write_csv(csv_ready(result), out.handle)
        else:
            pyarrow.parquet.write_table(result, out.handle)
    except (pyarrow.ArrowException, OSError) as error:
        raise RunError(f"plyfold: cannot write {args.output or '<stdout>'}: {error}") from None
    if args.skip_bad and bad:
        print(f"plyfold: {bad} bad document(s) skipped", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    # Options may come before, between or after the files.
    args = parser.parse_intermixed_args(argv)
    sources = sources_of(args)
    if args.to is None:
        args.to = "ndjson" if any(source.lines for source in sources) else "json"
    if args.to in ("csv", "parquet") and args.mode != "flatten":
        parser.error(f"--to {args.to} writes the wide table of flatten, not of {args.mode}")
    if args.to == "parquet" and args.output is None and sys.stdout.isatty():
        parser.error("--to parquet writes binary data: give -o FILE or redirect stdout")
    try:
        processor = configure(args)
        if args.print_config:
            print(processor.to_config_json())
            return 0
        out = Output(args.output)
        try:
            if args.to in ("csv", "parquet"):
                table(processor, args, sources, out)
            else:
                stream(processor, args, sources, out)
            out.commit()
        finally:
            out.discard()
    except RunError as error:
        print(error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("plyfold: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of stdout went away (plyfold ... | head): not an error.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    return 0
