"""The plyfold command: flatten, unflatten or clean JSON files and streams.

Input is a stream of documents: JSON texts one after another (the default),
one per line (--ndjson, .ndjson and .jsonl files), or the elements of one
array (--records). It is read in blocks of BLOCK_BYTES: a reader thread reads
the next block while the current one is cut into documents and run as one
parallel batch by the core (the interpreter lock is released meanwhile), and
a writer thread writes the one before, so memory stays flat whatever the size
of the input. A document that a block leaves unfinished is carried over to
the next with the state of its scan. Output to a file is written to a
temporary file beside it and renamed only on success.
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import queue
import re
import sys
import tempfile
import threading
import zlib
from collections.abc import Iterator
from dataclasses import dataclass
from typing import IO, Any, Literal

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
        help="one document per line, implied by .ndjson and .jsonl files (e.g. --ndjson logs.txt); "
        "otherwise the documents are the JSON texts one after another",
    )
    io_group.add_argument(
        "--records",
        action="store_true",
        help="the documents are the elements of the array each file holds (e.g. --records "
        "dump.json); otherwise an array is one document",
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
    """One input: a path or "-" (standard input), and how it holds its
    documents: "values" (JSON texts one after another), "lines" (one per
    line) or "records" (the elements of one array)."""

    name: str
    kind: Literal["values", "lines", "records"]

    @property
    def display(self) -> str:
        return "<stdin>" if self.name == "-" else self.name

    @property
    def lines(self) -> bool:
        return self.kind == "lines"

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
        kind: Literal["values", "lines", "records"]
        if args.records:
            kind = "records"
        elif args.ndjson or base.endswith(LINE_SUFFIXES):
            kind = "lines"
        else:
            kind = "values"
        out.append(Source(name, kind))
    return out


@dataclass
class Opened:
    """An input opened for reading, and the byte position read so far."""

    raw: IO[bytes]
    stream: IO[bytes]  # the bytes read, decompressed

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
    return Opened(raw, stream)


@dataclass
class Chunk:
    """Bytes of a source as read: `final` at its end (the last chunk of a
    source may be empty)."""

    source: Source
    data: bytes
    final: bool
    bytes_done: int


def read_chunks(source: Source, opened: Opened) -> Iterator[Chunk]:
    """The bytes of a source in chunks of BLOCK_BYTES (records: whole, since
    its array is read whole)."""
    try:
        if source.kind == "records":
            yield Chunk(source, opened.stream.read(), True, opened.bytes_read())
            return
        while True:
            data = opened.stream.read(BLOCK_BYTES)
            yield Chunk(source, data, not data, opened.bytes_read())
            if not data:
                return
    except (OSError, EOFError, zlib.error) as error:
        raise RunError(f"plyfold: cannot read {source.display}: {error}") from None


def describe(error: PlyfoldError) -> str:
    """The document's own error: the cause of a batch failure, else the
    error's text without the call's prefix."""
    text = str(error.__cause__ if error.__cause__ is not None else error)
    text = re.sub(r"^Failed to process JSON[^:]*: ", "", text)
    return text.replace("\n", " ")


def where(source: Source, place: tuple[int, int, str]) -> str:
    """The report of a bad document (or input) at a place of a source."""
    line, column, message = place
    message = message.replace("\n", " ")
    return f"plyfold: {source.display}:{line}:{column}: {message}"


@dataclass
class Block:
    """Documents of a source as the core cut them: `data` holds them at
    `spans`, and its first byte is at `origin` (line, column, byte offset)
    in the source."""

    source: Source
    data: bytes | bytearray
    spans: bytes
    origin: tuple[int, int, int]
    bytes_done: int


class Documents:
    """Cuts the documents of one source out of its chunks: what a chunk
    leaves unfinished is kept, with the state of its scan, and the next chunk
    appended to it, so no byte is read twice however long a document is."""

    def __init__(self, source: Source) -> None:
        self.source = source
        self.rest = bytearray()
        self.state: tuple[int, int, int, int, int, int] | None = None
        self.origin = (1, 1, 0)

    def cut(self, chunk: Chunk) -> Block:
        data: bytes | bytearray = chunk.data
        if self.rest:
            self.rest += chunk.data
            data = self.rest
        spans, consumed, self.state, fault = _plyfold._split_documents(
            data, self.state, chunk.final, self.source.kind
        )
        if fault is not None:
            raise RunError(where(self.source, fault))
        origin, self.origin = self.origin, self.state[3:]
        if consumed == 0:
            # A document goes on: keep growing its buffer (copied only when
            # a block ends before it, so once).
            if data is not self.rest:
                self.rest = bytearray(data)
            return Block(self.source, b"", b"", origin, chunk.bytes_done)
        # The block goes to the thread that runs it: what is left is kept in
        # a buffer of its own.
        if consumed < len(data):
            self.rest = bytearray(memoryview(data)[consumed:])
        elif data is self.rest:
            self.rest = bytearray()
        return Block(self.source, data, spans, origin, chunk.bytes_done)


def run_block(
    processor: Plyfold, block: Block, skip_bad: bool, keep: bool
) -> tuple[Any, int, list[str]]:
    """The results of a block's documents (each followed by a newline, as
    bytes), or with keep the (line, column, text) of the good ones; their
    number; the message of each bad one. Without skip_bad a bad document
    raises RunError with its message."""
    if not block.spans:
        return ([] if keep else b""), 0, []
    try:
        output, count, failures = _plyfold._process_documents(
            processor, block.data, block.spans, block.origin, skip_bad, keep
        )
    except PlyfoldError as error:
        raise RunError(f"plyfold: {block.source.display}: {describe(error)}") from None
    messages = [where(block.source, failure) for failure in failures]
    if messages and not skip_bad:
        raise RunError(messages[0])
    return output, count, messages


INDEX = re.compile(r"Batch processing failed at index (\d+)")
ROW = re.compile(r"\brow (\d+)\b")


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
    blocks: queue.Queue[Block | BaseException | None] = queue.Queue(maxsize=2)
    written: queue.Queue[bytes | None] = queue.Queue(maxsize=2)
    stop = threading.Event()
    failures: list[BaseException] = []

    def reader() -> None:
        try:
            for source in sources:
                opened = open_source(source)
                documents = Documents(source)
                try:
                    for chunk in read_chunks(source, opened):
                        if stop.is_set():
                            return
                        blocks.put(documents.cut(chunk))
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
            data, ran, messages = run_block(processor, block, args.skip_bad, False)
            for message in messages:
                print(message, file=sys.stderr)
            bad.extend(messages)
            count += ran
            if failures:
                break
            if data:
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
    places: list[str] = []  # "FILE:LINE:COLUMN" of each document
    bad = 0
    for source in sources:
        opened = open_source(source)
        documents = Documents(source)
        try:
            for chunk in read_chunks(source, opened):
                block = documents.cut(chunk)
                kept, _, messages = run_block(processor, block, args.skip_bad, True)
                for line, column, text in kept:
                    texts.append(text)
                    places.append(f"{source.display}:{line}:{column}")
                for message in messages:
                    print(message, file=sys.stderr)
                bad += len(messages)
        finally:
            if source.name != "-":
                opened.raw.close()
    try:
        result = processor.execute(texts, normalise=True, target="pyarrow")
    except PlyfoldError as error:
        found = INDEX.search(str(error)) or ROW.search(str(error))
        index = int(found.group(1)) if found else -1
        where = places[index] if 0 <= index < len(places) else ", ".join(s.display for s in sources)
        raise RunError(f"plyfold: {where}: {describe(error)}") from None
    try:
        if args.to == "csv":
            pyarrow.csv.write_csv(csv_ready(result), out.handle)
        else:
            pyarrow.parquet.write_table(result, out.handle)
    except (pyarrow.ArrowException, OSError) as error:
        raise RunError(f"plyfold: cannot write {args.output or '<stdout>'}: {error}") from None
    if bad:
        print(f"plyfold: {bad} bad document(s) skipped", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    # Options may come before, between or after the files.
    args = parser.parse_intermixed_args(argv)
    if args.records and args.ndjson:
        parser.error("--records reads an array per file, --ndjson a document per line: give one")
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
