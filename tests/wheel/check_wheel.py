"""Proves a repaired wheel self-contained: python tests/wheel/check_wheel.py WHEEL.

1. The wheel goes into a fresh virtual environment (orjson and tqdm from PyPI).
2. ldd of the installed extension: every library it needs is one that every
   manylinux system provides (the C library, libgcc_s, libstdc++) or one of
   the wheel's plyfold.libs. One found anywhere else, or not found, fails.
3. The environment is moved to another folder and smoke.py runs there with
   its Python, from an empty folder, with a bare environment (no
   LD_LIBRARY_PATH, no PYTHONPATH) and, in a mount namespace of its own, the
   system's RE2, oneTBB, ICU and Abseil libraries covered by /dev/null, so a
   load of any of them fails. Without the rights for a namespace the copies
   stay visible and the run says so; smoke.py still checks in
   /proc/self/maps that every such library it mapped came from the wheel.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
# What every manylinux system has; everything else must come with the wheel.
SYSTEM_LIBRARIES = re.compile(
    r"^(linux-vdso\.so\.1|ld-linux[-\w.]*\.so\.\d|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|"
    r"libdl\.so\.2|librt\.so\.1|libgcc_s\.so\.1|libstdc\+\+\.so\.6)$"
)
FAMILIES = ("libre2", "libtbb", "libicu", "libabsl_")
LIBRARY_DIRS = ("/lib", "/lib64", "/usr/lib", "/usr/lib64", "/usr/local/lib")
# Covers each file given before "--" with /dev/null, then runs the rest.
HIDE = 'set -e; while [ "$1" != -- ]; do mount --bind /dev/null "$1"; shift; done; shift; exec "$@"'


def run(command: list[str], **kwargs) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, text=True, capture_output=True, timeout=600, **kwargs)


def dependency_faults(extension: Path, libs: Path) -> list[str]:
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    listing = run(["ldd", str(extension)], env=env, check=True).stdout
    faults = []
    for line in listing.splitlines():
        name, _, rest = line.strip().partition(" => ")
        name = Path(name.split(" (")[0]).name
        if not name or SYSTEM_LIBRARIES.match(name):
            continue
        found = rest.split(" (")[0].strip()
        if found == "not found" or not Path(found).resolve().is_relative_to(libs.resolve()):
            faults.append(f"{name} => {found}")
    return faults


def system_copies() -> list[str]:
    """The real files of the system's RE2, oneTBB, ICU and Abseil libraries: those
    the loader's cache names, and those in its default folders."""
    paths = set()
    cache = run(["ldconfig", "-p"], env={"PATH": "/usr/sbin:/sbin:/usr/bin:/bin"})
    for line in cache.stdout.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.startswith(FAMILIES):
            paths.add(Path(path))
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for folder in LIBRARY_DIRS:
        for family in FAMILIES:
            paths.update(Path(folder).glob(f"{family}*.so*"))
            paths.update(Path(folder, multiarch).glob(f"{family}*.so*"))
    return sorted({str(p.resolve()) for p in paths if p.exists()})


def hiding_prefix(hidden: list[str], env: dict[str, str]) -> list[str]:
    """The command prefix that hides the files, or [] when this user cannot."""
    unshare = shutil.which("unshare")
    if not unshare or not hidden:
        return []
    namespace = [unshare, "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        namespace[1:1] = ["--user", "--map-root-user"]
    prefix = [*namespace, "sh", "-c", HIDE, "sh", *hidden, "--"]
    probe = run([*prefix, "true"], env=env)
    return prefix if probe.returncode == 0 else []


def main() -> int:
    sys.stdout.reconfigure(line_buffering=True)
    if len(sys.argv) != 2 or not Path(sys.argv[1]).is_file():
        print("usage: check_wheel.py WHEEL (a repaired wheel; `make wheel` builds one)")
        return 2
    wheel = Path(sys.argv[1]).resolve()
    if "manylinux" not in wheel.name:
        print(f"{wheel.name} is not a repaired (manylinux) wheel")
        return 2
    started = time.monotonic()
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="plyfold-wheel-") as folder:
        venv = Path(folder, "venv")
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
        subprocess.run(
            [str(venv / "bin/python"), "-m", "pip", "install", "-q"]
            + ["--disable-pip-version-check", str(wheel)],
            check=True,
        )
        where = "import sysconfig; print(sysconfig.get_path('platlib'))"
        site_packages = Path(run([str(venv / "bin/python"), "-c", where]).stdout.strip())
        libs = site_packages / "plyfold.libs"
        (extension,) = site_packages.glob("plyfold/_plyfold*.so")
        vendored = sorted(p.name for p in libs.iterdir()) if libs.is_dir() else ["nothing"]
        print(f"{wheel.name}: plyfold.libs holds {', '.join(vendored)}")

        faults = dependency_faults(extension, libs)
        if faults:
            failed += 1
            print(f"FAIL ldd: outside the wheel: {'; '.join(faults)}")
        else:
            passed += 1
            print("ok ldd: every dependency is a system library or in plyfold.libs")

        moved = Path(folder, "moved", "venv")
        moved.parent.mkdir()
        shutil.move(venv, moved)
        workdir = Path(folder, "work")
        workdir.mkdir()
        shutil.copy(HERE / "smoke.py", workdir / "smoke.py")
        env = {"PATH": "/usr/bin:/bin", "HOME": str(workdir), "LANG": "C.UTF-8"}
        hidden = system_copies()
        prefix = hiding_prefix(hidden, env)
        if prefix:
            env["PLYFOLD_SMOKE_HIDDEN"] = os.pathsep.join(hidden)
            print(f"hidden: {len(hidden)} system libraries of RE2, oneTBB, ICU and Abseil")
        else:
            print("not hidden: no mount namespace for this user; /proc/self/maps decides")
        smoke = run([*prefix, str(moved / "bin/python"), "-I", "smoke.py"], env=env, cwd=workdir)
        for line in smoke.stdout.splitlines():
            print(line)
            passed += line.startswith("ok ")
            failed += line.startswith("FAIL ")
        if smoke.returncode != 0 and not smoke.stdout.count("FAIL "):
            failed += 1
            print(f"FAIL smoke.py exited with {smoke.returncode}: {smoke.stderr.strip()}")
    print(f"({time.monotonic() - started:.1f} s)")
    print(f"wheel: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
