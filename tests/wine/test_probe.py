"""QoltWorkProcess under Wine: prints "<processor identifier>-<BIOS serial>"
without a line end and ends with exit code 0, whatever WMI does.

Failures of WMI are injected through QoltWorkProcess_failwmi, a test-only build
of the same sources (variable CV_PROBE_FAIL names the failing steps).
"""
from __future__ import annotations

import os
import platform
import re
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
import winehost  # noqa: E402

TIMEOUT = 120
ANSI = "cp936"  # the harness runs programs in a Chinese locale

BUILD_DIR = os.environ.get("CV_BUILD_DIR", "")


@pytest.fixture(scope="module")
def prefix() -> winehost.Prefix:
    if not BUILD_DIR:
        pytest.skip("CV_BUILD_DIR (the Windows build folder) is not set")
    return winehost.default_prefix(BUILD_DIR)


def exe_path(name: str) -> str:
    path = Path(BUILD_DIR) / "src" / "probe" / f"{name}.exe"
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return str(path)


def run_probe(prefix: winehost.Prefix, name: str, env: dict | None = None):
    return winehost.run(prefix, exe_path(name), [], timeout=TIMEOUT, capture=True, extra_env=env)


def wmic_value(prefix: winehost.Prefix, alias: str, prop: str) -> str:
    """One property of the first instance, as Wine's own wmic reports it."""
    r = subprocess.run([winehost.WINE64, "wmic", alias, "get", prop], env=prefix.env(),
                       capture_output=True, timeout=TIMEOUT, start_new_session=True)
    assert r.returncode == 0, r.stderr
    data = r.stdout
    text = data.decode("utf-16") if data[:2] in (b"\xff\xfe", b"\xfe\xff") else data.decode(ANSI)
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    assert lines and lines[0].lower() == prop.lower(), text
    return lines[1] if len(lines) > 1 else ""


@pytest.fixture(scope="module")
def reference(prefix) -> tuple[str, str]:
    """(processor identifier, BIOS serial number) as WMI reports them."""
    return wmic_value(prefix, "cpu", "processorid"), wmic_value(prefix, "bios", "serialnumber")


def test_prints_identifier_and_serial(prefix, reference):
    cpu, serial = reference
    assert re.fullmatch(r"[0-9A-F]{16}", cpu), cpu
    r = run_probe(prefix, "QoltWorkProcess")
    assert r.returncode == 0
    assert not r.stdout.endswith((b"\n", b"\r")), r.stdout
    assert r.stdout == f"{cpu}-{serial}".encode(ANSI)


def cpuinfo_signature() -> tuple[int, int, int] | None:
    """(family, model, stepping) of the host's first processor."""
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return None
    first = text.split("\n\n")[0]
    fields = dict(re.findall(r"^(cpu family|model|stepping)\s*:\s*(\d+)\s*$", first, re.M))
    if len(fields) != 3:
        return None
    return int(fields["cpu family"]), int(fields["model"]), int(fields["stepping"])


def test_identifier_is_the_processor_signature(prefix):
    """Independent of Wine's WMI: the identifier's low half is the CPUID
    signature, which must decode to the host's family, model and stepping."""
    expected = cpuinfo_signature()
    if platform.machine() not in ("x86_64", "i686", "AMD64") or expected is None:
        pytest.skip("no x86 processor signature on this host")
    r = run_probe(prefix, "QoltWorkProcess")
    cpu = r.stdout.decode(ANSI).split("-", 1)[0]
    assert re.fullmatch(r"[0-9A-F]{16}", cpu), r.stdout
    eax = int(cpu[8:], 16)
    family = (eax >> 8) & 0xF
    model = (eax >> 4) & 0xF
    if family in (6, 15):
        model |= ((eax >> 16) & 0xF) << 4
    if family == 15:
        family += (eax >> 20) & 0xFF
    assert (family, model, eax & 0xF) == expected


# (steps made to fail, which parts survive)
FAILURES = [
    ("", "cpu-serial"),  # the seam itself changes nothing
    ("init", "-"),
    ("security", "-"),
    ("locator", "-"),
    ("connect", "-"),
    ("blanket", "-"),
    ("query:Win32_Processor", "-serial"),
    ("next:Win32_Processor", "-serial"),
    ("none:Win32_Processor", "-serial"),
    ("get:Win32_Processor", "-serial"),
    ("null:Win32_Processor", "-serial"),
    ("query:Win32_BIOS", "cpu-"),
    ("next:Win32_BIOS", "cpu-"),
    ("none:Win32_BIOS", "cpu-"),  # no BIOS instance
    ("get:Win32_BIOS", "cpu-"),
    ("null:Win32_BIOS", "cpu-"),  # a BIOS without serial number
    ("none:Win32_Processor,null:Win32_BIOS", "-"),
]


@pytest.mark.parametrize("steps,expected", FAILURES, ids=[s or "none" for s, _ in FAILURES])
def test_wmi_failures_leave_their_part_empty(prefix, reference, steps, expected):
    cpu, serial = reference
    r = run_probe(prefix, "QoltWorkProcess_failwmi", {"CV_PROBE_FAIL": steps})
    assert r.returncode == 0
    want = expected.replace("cpu", cpu).replace("serial", serial)
    assert r.stdout == want.encode(ANSI)


def test_characters_outside_the_code_page_do_not_cut_the_line(prefix, reference):
    cpu, _ = reference
    serial = "序列号\u0e01-Z9"  # the Thai letter has no place in code page 936
    r = run_probe(prefix, "QoltWorkProcess_failwmi",
                  {"CV_PROBE_FAIL": "value:Win32_BIOS", "CV_PROBE_VALUE": serial})
    assert r.returncode == 0
    assert r.stdout == f"{cpu}-序列号?-Z9".encode(ANSI)
