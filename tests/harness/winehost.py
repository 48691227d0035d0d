"""Runs Windows programs of this project under Wine, headless and bounded.

One Wine prefix per build folder serves as a template (made once, with the
settings below); tests that change machine state (registry, drives) copy it
into a prefix of their own. Every run is bounded by a time-out, starts Xvfb
when there is no DISPLAY, and stops what it started, by process id.

Settings made in every prefix:
  * font replacements so that "Microsoft YaHei", "微软雅黑", "Tahoma" and
    "Arial" resolve to installed fonts (GDI+ otherwise draws no text);
  * the X11 driver's Managed = "N" (windows close at once without a window manager);
  * mshtml and mscoree disabled, so Wine never asks to install its browser
    engine or .NET;
  * a Chinese (code page 936) locale for programs started through `run`;
  * iexplore.exe loaded from its file, so that a scenario can put a
    stand-in browser there that records the pages it is asked to open.

The host can only execute 64-bit user code on some machines (IA-32 emulation
switched off in the kernel). `preferred_arch()` tells which Windows build the
tests run: i686 where 32-bit programs run, x86_64 otherwise.
"""
from __future__ import annotations

import contextlib
import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

WINE32 = "/usr/lib/wine/wine"
WINE64 = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"

LOCALE_ENV = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}

_REG_SETTINGS = r"""Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Microsoft YaHei"="WenQuanYi Micro Hei"
"微软雅黑"="WenQuanYi Micro Hei"
"Tahoma"="WenQuanYi Micro Hei"
"Arial"="Liberation Sans"
"SimSun"="WenQuanYi Micro Hei"
"宋体"="WenQuanYi Micro Hei"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
"Decorated"="N"

[HKEY_CURRENT_USER\Software\Wine\DllOverrides]
"mshtml"=""
"mscoree"=""

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000
"""


def host_runs_32bit() -> bool:
    """True when the kernel executes i386 programs (and so wine32 works)."""
    probe = "/lib/i386-linux-gnu/ld-linux.so.2"
    if not os.path.exists(probe) or not os.path.exists(WINE32):
        return False
    try:
        r = subprocess.run([probe, "--version"], capture_output=True, timeout=10)
        return r.returncode == 0
    except OSError:
        return False


def preferred_arch() -> str:
    forced = os.environ.get("CV_TEST_ARCH")
    if forced:
        return forced
    return "i686" if host_runs_32bit() else "x86_64"


def pe_machine(path: str | os.PathLike) -> str:
    """'i686' or 'x86_64' from a PE file's header."""
    with open(path, "rb") as f:
        data = f.read(4096)
    off = int.from_bytes(data[0x3C:0x40], "little")
    machine = int.from_bytes(data[off + 4:off + 6], "little")
    return "x86_64" if machine == 0x8664 else "i686"


def wine_loader(arch: str) -> str:
    return WINE64 if arch == "x86_64" else WINE32


class Display:
    """An X display for the run: the caller's, or a private Xvfb."""

    def __init__(self, want_compositor: bool = False):
        self.proc: subprocess.Popen | None = None
        self.comp: subprocess.Popen | None = None
        self.name = os.environ.get("DISPLAY", "")
        self.want_compositor = want_compositor

    def __enter__(self) -> "Display":
        if not self.name or os.environ.get("CV_FORCE_XVFB"):
            self._start_xvfb()
        if self.want_compositor and shutil.which("xcompmgr"):
            self.comp = subprocess.Popen(["xcompmgr"], env={**os.environ, "DISPLAY": self.name},
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def _start_xvfb(self) -> None:
        for _ in range(20):
            # -displayfd lets Xvfb pick a free display and tell us which.
            r, w = os.pipe()
            proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(w)
            with os.fdopen(r) as rf:
                num = rf.readline().strip()
            if num:
                self.proc = proc
                self.name = ":" + num
                return
            proc.kill()
            proc.wait()
        raise RuntimeError("Xvfb did not start")

    def __exit__(self, *exc) -> None:
        for p in (self.comp, self.proc):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class Prefix:
    """A Wine prefix with the project's settings."""

    def __init__(self, path: str | os.PathLike):
        self.path = Path(path)

    @property
    def drive_c(self) -> Path:
        return self.path / "drive_c"

    def env(self, display: str = "", extra: dict | None = None) -> dict:
        e = dict(os.environ)
        e.update({
            "WINEPREFIX": str(self.path),
            "WINEDEBUG": os.environ.get("CV_WINEDEBUG", "-all"),
            "WINEDLLOVERRIDES": "mshtml=;mscoree=;winemenubuilder.exe=d;iexplore.exe=n",
            "WINEARCH": "win64",
        })
        e.update(LOCALE_ENV)
        if display:
            e["DISPLAY"] = display
        if extra:
            e.update(extra)
        return e

    def ensure(self) -> "Prefix":
        """Creates and configures the prefix once (safe under parallel callers)."""
        self.path.parent.mkdir(parents=True, exist_ok=True)
        lock_path = str(self.path) + ".lock"
        with open(lock_path, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if (self.path / ".cv-ready").exists():
                return self
            if self.path.exists():
                shutil.rmtree(self.path)
            env = self.env()
            env.pop("DISPLAY", None)
            subprocess.run([WINE64, "wineboot", "-i"], env=env, timeout=300,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with tempfile.NamedTemporaryFile("w", suffix=".reg", delete=False, encoding="utf-16") as f:
                f.write(_REG_SETTINGS)
                reg = f.name
            subprocess.run([WINE64, "regedit", "/S", reg], env=env, timeout=120,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.unlink(reg)
            self.stop_server()
            (self.path / ".cv-ready").write_text("ok\n")
        return self

    def clone(self, dest: str | os.PathLike) -> "Prefix":
        """A private copy of this (ready) prefix, for a test that changes machine state."""
        dest = Path(dest)
        if dest.exists():
            shutil.rmtree(dest)
        dest.mkdir(parents=True)
        # The system files (hundreds of MB) are shared through hard links;
        # registry, users and drive links are copied.
        for entry in self.path.iterdir():
            # reg*.tmp is a registry save that a running wineserver is about
            # to rename over its file; it may be gone before cp reaches it.
            if entry.name == "wineserver" or (entry.name.startswith("reg") and entry.name.endswith(".tmp")):
                continue
            if entry.name == "drive_c":
                (dest / "drive_c").mkdir()
                for sub in entry.iterdir():
                    flag = "-al" if sub.name == "windows" else "-a"
                    subprocess.run(["cp", flag, str(sub), str(dest / "drive_c" / sub.name)], check=True)
            else:
                subprocess.run(["cp", "-a", str(entry), str(dest / entry.name)], check=True)
        return Prefix(dest)

    def remove(self) -> None:
        shutil.rmtree(self.path, ignore_errors=True)

    def start_server(self) -> None:
        """Starts the prefix's wineserver (persistent until stop_server) unless
        one runs. Wine processes that start at the same moment otherwise race
        to start a server of their own, and one of them can lose its socket."""
        subprocess.run([WINESERVER, "-p"], env=self.env(), timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_server(self) -> None:
        subprocess.run([WINESERVER, "-k"], env=self.env(), timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=self.env(), timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def win_path(self, unix_path: str | os.PathLike) -> str:
        """The Windows name of a host path (through drive Z:)."""
        p = str(Path(unix_path).resolve())
        dc = str(self.drive_c.resolve())
        if p.startswith(dc):
            return "C:" + p[len(dc):].replace("/", "\\")
        return "Z:" + p.replace("/", "\\")


def kill_tree(proc: subprocess.Popen) -> None:
    """Stops a process started in its own session, with everything it started."""
    if proc.poll() is not None:
        return
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(3)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def run(prefix: Prefix, exe: str, args: list[str], *, timeout: float, display: str = "",
        cwd: str | None = None, extra_env: dict | None = None, capture: bool = False):
    """Runs one Windows program to its end, bounded by `timeout` seconds."""
    loader = wine_loader(pe_machine(exe))
    proc = subprocess.Popen([loader, exe, *args], env=prefix.env(display, extra_env), cwd=cwd,
                            start_new_session=True,
                            stdout=subprocess.PIPE if capture else None,
                            stderr=subprocess.PIPE if capture else None)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_tree(proc)
        out, err = proc.communicate()
        raise TimeoutError(f"{exe} did not end within {timeout} s")
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def start(prefix: Prefix, exe: str, args: list[str], *, display: str = "", cwd: str | None = None,
          extra_env: dict | None = None) -> subprocess.Popen:
    """Starts a Windows program in the background; stop it with kill_tree."""
    loader = wine_loader(pe_machine(exe))
    return subprocess.Popen([loader, exe, *args], env=prefix.env(display, extra_env), cwd=cwd,
                            start_new_session=True)


def build_root_of(path: str | os.PathLike) -> Path:
    """The CMake build folder that holds `path`."""
    p = Path(path).resolve()
    for d in [p, *p.parents]:
        if (d / "CMakeCache.txt").exists():
            return d
    raise RuntimeError(f"no build folder above {path}")


def default_prefix(build_root: str | os.PathLike) -> Prefix:
    return Prefix(Path(build_root) / "wine" / "prefix").ensure()
