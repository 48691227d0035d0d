"""Scenario support for tests that run the real Cv_Download.exe under Wine.

A Scenario owns a private copy of the build's Wine prefix (so registry and
drive changes stay inside one test), a working folder holding the program,
config.ini and the stand-in Qolt.dll, an X display, and a driver process
that observes and operates the window (cvdriver.exe). Everything it starts
is stopped at the end, by process id.
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import hashlib
import sys

import winehost

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from publisher_server import PublisherServer  # noqa: E402

APP_TITLE = "Corvella极速下载器"


def build_dir() -> Path:
    return Path(os.environ["CV_BUILD_DIR"])


def source_dir() -> Path:
    return Path(os.environ.get("CV_SOURCE_DIR", Path(__file__).resolve().parents[2]))


class Driver:
    """One cvdriver.exe for a scenario: a command per line, JSON answers."""

    def __init__(self, prefix: winehost.Prefix, display: str):
        exe = str(build_dir() / "tests" / "harness" / "cvdriver.exe")
        self.proc = subprocess.Popen([winehost.wine_loader(winehost.pe_machine(exe)), exe],
                                     env=prefix.env(display), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True)

    def __call__(self, command: str, timeout: float = 60) -> dict | list:
        assert self.proc.stdin and self.proc.stdout
        self.proc.stdin.write((command + "\n").encode("utf-8"))
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        import select
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"driver did not answer {command!r}")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                line = self.proc.stdout.readline()
                if not line:
                    raise RuntimeError(f"driver ended during {command!r}")
                return json.loads(line.decode("utf-8"))

    def close(self) -> None:
        try:
            if self.proc.poll() is None and self.proc.stdin:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.flush()
                self.proc.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            pass
        winehost.kill_tree(self.proc)


class Scenario:
    def __init__(self, tmp: Path, name: str = "s", qolt: bool = True):
        self.tmp = Path(tmp)
        self.prefix = winehost.default_prefix(build_dir()).clone(self.tmp / "prefix")
        self._replace_browser()
        self.display = winehost.Display()
        self.display.__enter__()
        self.work = self.tmp / "work"
        self.work.mkdir(parents=True, exist_ok=True)
        self.qolt_log = self.tmp / "qolt.log"
        self.exe = self.install(self.work, qolt)
        self.procs: list[subprocess.Popen] = []
        self._driver: Driver | None = None
        self.server_root = self.tmp / "www"
        self.server_root.mkdir(parents=True, exist_ok=True)
        self.server = PublisherServer(str(self.server_root)).start()

    # -- the publisher's side --------------------------------------------
    def publish(self, files: dict[str, bytes], setup: str = "Setup.exe", flag: str = "1",
                digests: dict[str, str] | None = None, sizes: bool = False) -> None:
        """Serves a game: `files` maps manifest paths (backslashes, str) to
        content; writes update.txt (GBK, CR LF; with `sizes`, each file's size
        after its digest) and setup.txt."""
        game = self.server_root / "game"
        lines = [flag, self.server.url + "/game/"]
        for rel, content in files.items():
            # Stored under the manifest's own bytes (GBK), as the server serves them.
            target = Path(os.fsdecode(os.path.join(os.fsencode(str(game)), *rel.encode("gbk").split(b"\\"))))
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(content)
            digest = (digests or {}).get(rel, hashlib.md5(content).hexdigest())
            lines.append(f"{rel},{digest},{len(content)}" if sizes else f"{rel},{digest}")
        (self.server_root / "update.txt").write_bytes(("\r\n".join(lines) + "\r\n").encode("gbk"))
        (self.server_root / "setup.txt").write_bytes(setup.encode("gbk"))

    def trust_authority(self, der: Path) -> None:
        """Adds a test certificate authority (DER file) to the trusted roots of
        this scenario's prefix (the machine's ROOT store)."""
        self.prefix.start_server()
        exe = str(build_dir() / "tests" / "harness" / "add_root_cert.exe")
        # Not captured: the prefix's first program also starts its service
        # processes, which would hold a captured pipe open.
        done = winehost.run(self.prefix, exe, [self.prefix.win_path(der)], timeout=60)
        assert done.returncode == 0, "add_root_cert failed (its message is in the output)"

    def standard_config(self, folder: Path | None = None, reg_key: str = "CV_TEST", dir: str = "CorvellaGame",
                        **more: str) -> None:
        self.write_config(folder, update=self.server.url + "/update.txt", setup=self.server.url + "/setup.txt",
                          reg_key=reg_key, dir=dir, **more)

    # -- set-up -----------------------------------------------------------
    def install(self, folder: Path, qolt: bool = True) -> Path:
        folder.mkdir(parents=True, exist_ok=True)
        exe = folder / "Cv_Download.exe"
        shutil.copy2(build_dir() / "src" / "app" / "Cv_Download.exe", exe)
        if qolt:
            shutil.copy2(build_dir() / "tests" / "harness" / "Qolt.dll", folder / "Qolt.dll")
        return exe

    def _replace_browser(self) -> None:
        """Pages opened in "iexplore.exe" land in a log instead of a browser."""
        browser = build_dir() / "tests" / "harness" / "test_browser.exe"
        c = self.prefix.drive_c
        # 64-bit and 32-bit places: a 32-bit program is given the syswow64 one.
        targets = [c / "Program Files" / "Internet Explorer" / "iexplore.exe",
                   c / "Program Files (x86)" / "Internet Explorer" / "iexplore.exe",
                   c / "windows" / "system32" / "iexplore.exe",
                   c / "windows" / "syswow64" / "iexplore.exe"]
        self._browser_logs = []
        for target in targets:
            if not target.parent.parent.exists():
                continue  # no such place in this prefix (no WoW64 part)
            if target.exists() or target.is_symlink():
                target.unlink()  # may be a hard link shared with the template prefix
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(browser, target)
            self._browser_logs.append(target.parent / "browser-log.txt")

    def browser_log(self) -> list[str]:
        lines: list[str] = []
        for log in self._browser_logs:
            if log.exists():
                lines += log.read_text("utf-8").splitlines()
        return lines

    def write_config(self, folder: Path | None = None, **settings: str) -> None:
        folder = folder or self.work
        lines = ["[settings]"] + [f"{k}={v}" for k, v in settings.items()]
        # The profile functions read ANSI text; code page 936 here.
        (folder / "config.ini").write_bytes(("\r\n".join(lines) + "\r\n").encode("gbk"))

    # -- running ----------------------------------------------------------
    def start(self, folder: Path | None = None) -> subprocess.Popen:
        folder = folder or self.work
        exe = folder / "Cv_Download.exe"
        self.prefix.start_server()
        p = winehost.start(self.prefix, str(exe), [], display=self.display.name, cwd=str(folder),
                           extra_env={"CV_QOLT_LOG": self.prefix.win_path(self.qolt_log)})
        self.procs.append(p)
        return p

    @property
    def driver(self) -> Driver:
        if self._driver is None:
            self.prefix.start_server()
            self._driver = Driver(self.prefix, self.display.name)
        return self._driver

    def drop_driver(self) -> None:
        """Closes the window driver; the next use starts a new one, which finds
        the window of the next run."""
        if self._driver:
            self._driver.close()
        self._driver = None

    def reg_value(self, name: str) -> str | None:
        """The saved download folder (HKLM\\SOFTWARE\\Kestrom\\CV\\Download), as the
        program under test sees it; None when absent."""
        view = "/reg:32" if winehost.pe_machine(self.exe) == "i686" else "/reg:64"
        args = ["reg", "query", r"HKLM\SOFTWARE\Kestrom\CV\Download", "/v", name, view]
        proc = subprocess.run([winehost.WINE64, *args], env=self.prefix.env(), capture_output=True, timeout=60)
        for line in proc.stdout.decode("utf-8", "replace").splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[0] == name and parts[1].startswith("REG_"):
                return parts[2] if len(parts) == 3 else ""
        return None

    def set_drive_types(self, types: dict[str, str]) -> None:
        """Drive types that Wine reports ("hd", "cdrom", "network", ...), by letter."""
        lines = ["Windows Registry Editor Version 5.00", "", r"[HKEY_LOCAL_MACHINE\Software\Wine\Drives]"]
        lines += [f'"{k}:"="{v}"' for k, v in types.items()]
        reg = self.tmp / "drives.reg"
        reg.write_text("\r\n".join(lines) + "\r\n", encoding="utf-16")
        subprocess.run([winehost.WINE64, "regedit", "/S", str(reg)], env=self.prefix.env(), timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.prefix.stop_server()

    def link_drive(self, letter: str, target: Path) -> None:
        link = self.prefix.path / "dosdevices" / f"{letter}:"
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(target)

    def state(self, control: int) -> dict:
        return self.driver(f"state {control}")

    def wait_state(self, control: int, pred, timeout: float = 60) -> dict:
        deadline = time.monotonic() + timeout
        st = self.state(control)
        while not pred(st):
            if time.monotonic() > deadline:
                # What the program shows instead: its status text and any message box.
                seen = {"status": self.state("status").get("text"), "box": self.driver("msgbox 0")}
                raise AssertionError(f"control {control} never reached the state: {st}; the program shows {seen}")
            time.sleep(0.1)
            st = self.state(control)
        return st

    # -- the screen and the mouse --------------------------------------------
    def xdo(self, *args: str) -> None:
        """Runs xdotool on the scenario's display (real X mouse events)."""
        subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display.name},
                       check=True, timeout=30, stdout=subprocess.DEVNULL)

    def grab(self, left: int, top: int, width: int, height: int) -> bytes:
        """The screen's pixels in a rectangle, as raw RGB bytes."""
        r = subprocess.run(["import", "-display", self.display.name, "-window", "root",
                            "-crop", f"{width}x{height}+{left}+{top}", "-depth", "8", "rgb:-"],
                           capture_output=True, check=True, timeout=30)
        return r.stdout

    def screenshot(self, path: Path, rect: dict | None = None) -> None:
        """Saves the screen (or the window rectangle `rect`) as a PNG file."""
        crop = []
        if rect:
            crop = ["-crop", f"{rect['right'] - rect['left']}x{rect['bottom'] - rect['top']}"
                             f"+{rect['left']}+{rect['top']}", "+repage"]
        subprocess.run(["import", "-display", self.display.name, "-window", "root", *crop, str(path)],
                       check=True, timeout=30, stderr=subprocess.DEVNULL)

    def reports(self) -> list[list[str]]:
        if not self.qolt_log.exists():
            return []
        return [line.split("\t") for line in self.qolt_log.read_text("utf-8").splitlines()]

    def wait_exit(self, proc: subprocess.Popen, timeout: float = 30) -> int:
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            seen = self._what_shows()
            winehost.kill_tree(proc)
            raise AssertionError(f"the program did not end within {timeout} s; it shows {seen}") from None

    def _what_shows(self) -> dict:
        """The program's controls, message box and windows, as far as the
        driver still finds them (for a failure's message)."""
        seen = {}
        try:
            for control in ("status", "percent", "start"):
                seen[control] = self.state(control)
            seen["box"] = self.driver("msgbox 0")
            seen["windows"] = self.driver("windows")
        except Exception as e:  # noqa: BLE001 - whatever the driver manages to say
            seen["driver"] = repr(e)
        return seen

    def close(self) -> None:
        if self._driver:
            self._driver.close()
        for p in self.procs:
            winehost.kill_tree(p)
        self.server.stop()
        try:
            self.prefix.stop_server()
        except Exception:
            pass
        self.display.__exit__(None, None, None)
        self.prefix.remove()
