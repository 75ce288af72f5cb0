"""Checks of an installed wheel, run by check_wheel.py with the venv's own Python.

Each check prints "ok NAME" or "FAIL NAME: why"; the exit code is the number of
failures. The libraries check runs last, once every other check has loaded what
it needs: every mapped RE2, oneTBB, ICU or Abseil library must come from the
wheel's plyfold.libs, and the system's copies that check_wheel.py hid (their
paths in PLYFOLD_SMOKE_HIDDEN) must read as empty here.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import traceback
from collections.abc import Callable
from pathlib import Path

import plyfold
from plyfold import Plyfold

CHECKS: list[Callable[[], None]] = []
FAMILIES = ("libre2", "libtbb", "libicu", "libabsl_")
# Each of these must be loaded, and from the wheel.
LOADED = ("libre2", "libtbb", "libicuuc", "libicudata")


def check(function: Callable[[], None]) -> Callable[[], None]:
    CHECKS.append(function)
    return function


def package_libs() -> Path:
    return Path(plyfold.__file__).resolve().parent.parent / "plyfold.libs"


@check
def imported_from_this_venv() -> None:
    module = Path(plyfold._plyfold.__file__).resolve()
    assert module.is_relative_to(Path(sys.prefix).resolve()), module
    assert package_libs().is_dir(), package_libs()


@check
def flatten_with_pattern_rules() -> None:
    p = (
        Plyfold()
        .flatten()
        .key_replacement("r'^(user|admin)_'", "")
        .value_replacement("r'[\\W_]+'", "-")
    )
    text = '{"user_name":{"first":"Zoë","tags":["a","b"]},"admin_note":"Grüße, Welt_2!","id":7}'
    assert p.execute(text) == (
        '{"name.first":"Zoë","name.tags.0":"a","name.tags.1":"b","note":"Grüße-Welt-2-","id":7}'
    )
    assert p.execute({"user_name": {"first": "Zoë"}, "x": None}) == {"name.first": "Zoë", "x": None}


@check
def pattern_classes_from_unicode_tables() -> None:
    # \W inside a class is spelled out from ICU's general categories; ٣ is a
    # decimal digit (Nd) and é a letter.
    p = Plyfold().normal().value_replacement("r'[^\\W\\d]+'", "L")
    assert p.execute('{"a":"ab٣12cd é-ü"}') == '{"a":"L٣12L L-L"}'


@check
def unicode_key_lowercasing() -> None:
    # Full case mapping: final sigma in context, İ to i and a combining dot.
    p = Plyfold().normal().lowercase_keys(True)
    text = '{"ÄÖÜ":{"ΟΔΟΣ":1,"İx":2,"ΣΑ":3}}'
    assert p.execute(text) == '{"äöü":{"οδος":1,"i\u0307x":2,"σα":3}}'


@check
def parallel_batch() -> None:
    p = Plyfold().flatten().lowercase_keys(True).num_threads(2).parallel_threshold(64)
    texts = [f'{{"K{i % 7}":{{"V":{i},"S":"Ä{i}"}}}}' for i in range(5000)]
    assert p.execute(texts) == [f'{{"k{i % 7}.v":{i},"k{i % 7}.s":"Ä{i}"}}' for i in range(5000)]
    dicts = [{"a": {"b": [i, None]}} for i in range(2000)]
    assert p.execute(dicts) == [{"a.b.0": i, "a.b.1": None} for i in range(2000)]


@check
def command() -> None:
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder, "in.ndjson")
        source.write_text('{"A":{"b":1,"c":null}}\n{"A":{"d":[true,"Ö"]}}\n', encoding="utf-8")
        out = Path(folder, "out.ndjson")
        module_run = [sys.executable, "-I", "-m", "plyfold", "flatten", "--remove-nulls"]
        subprocess.run([*module_run, str(source), "-o", str(out)], check=True, timeout=60)
        assert out.read_text(encoding="utf-8") == '{"A.b":1}\n{"A.d.0":true,"A.d.1":"Ö"}\n'
        # The console script of the wheel's entry point. Its first line names
        # the venv's old place, so this Python runs it.
        script = Path(sys.prefix, "bin", "plyfold")
        script_run = [sys.executable, "-I", str(script), "flatten", "--separator", "/"]
        script_run += ["--lowercase-keys", str(source)]
        run = subprocess.run(script_run, check=True, capture_output=True, timeout=60)
        assert run.stdout.decode() == '{"a/b":1,"a/c":null}\n{"a/d/0":true,"a/d/1":"Ö"}\n'


@check
def libraries_from_the_wheel() -> None:
    libs = package_libs()
    mapped = set()
    with open("/proc/self/maps", encoding="utf-8") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].startswith("/"):
                mapped.add(Path(fields[5].strip()))
    ours = [p for p in mapped if p.name.startswith(FAMILIES)]
    outside = sorted(str(p) for p in ours if not p.is_relative_to(libs))
    assert not outside, f"mapped from outside the wheel: {outside}"
    for stem in LOADED:
        assert any(p.name.startswith(stem + "-") for p in ours), f"{stem} is not mapped"
    hidden = [p for p in os.environ.get("PLYFOLD_SMOKE_HIDDEN", "").split(os.pathsep) if p]
    visible = [p for p in hidden if Path(p).read_bytes()]
    assert not visible, f"system copies not hidden: {visible}"


def main() -> int:
    failures = 0
    for function in CHECKS:
        try:
            function()
        except Exception:
            failures += 1
            reason = traceback.format_exc(limit=-1).strip().replace("\n", " | ")
            print(f"FAIL {function.__name__}: {reason}", flush=True)
        else:
            print(f"ok {function.__name__}", flush=True)
    return failures


if __name__ == "__main__":
    sys.exit(main())
