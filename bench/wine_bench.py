"""Shared parts of the benchmarks that time the real Cv_Download.exe under
Wine as a player uses it (bench/net_bench.py, bench/program_bench.py,
bench/delta_bench.py).

The program runs in a Scenario of the Wine test harness (its own prefix copy,
a private Xvfb display, the window driver); nginx serves the game; the
publisher's tool `cvmanifest make` writes the manifests, so the program reads
whatever that tool writes. A run is timed by the driver from its press of the
start button until the status label shows a given text (read from the window
system every millisecond, never waiting for the program's UI thread).
"""
from __future__ import annotations

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SRC = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SRC / "tests" / "harness"))
import nginx_server  # noqa: E402
import scenario  # noqa: E402
import winehost  # noqa: E402

READY = lambda st: st["visible"] and st["enabled"]  # noqa: E731
COMPLETE = "下载完成!"
COUNTDOWN = "秒后启动安装程序"  # the end of every countdown text
FOLDER = "CorvellaGame"


def median(values: list[float]) -> float:
    return statistics.median(values) if values else float("nan")


def load_text(at_start: tuple[float, float, float]) -> str:
    """The machine's load (1-minute average) at the start and now: the
    program's figures under Wine rise with it much more than the references'."""
    return f"machine load {at_start[0]:.1f} at the start, {os.getloadavg()[0]:.1f} at the end, {os.cpu_count()} cores"


def ratio(a: float, b: float) -> float:
    return a / b if b else float("nan")


class DelayProxy:
    """bench/delay_proxy.py in front of `target` (a port), adding `delay_ms`
    to every connection and every request."""

    def __init__(self, target: int, delay_ms: int):
        self.delay_ms = delay_ms
        self.proc = subprocess.Popen([sys.executable, str(SRC / "bench" / "delay_proxy.py"), str(target),
                                      str(delay_ms)], stdout=subprocess.PIPE, text=True, start_new_session=True)
        assert self.proc.stdout
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            self.stop()
            raise RuntimeError("the delay proxy did not start")
        self.port = int(line[1])
        self.url = f"http://127.0.0.1:{self.port}"

    def stop(self) -> None:
        winehost.kill_tree(self.proc)


def make_manifests(tool: Path, root: Path, base_url: str, setup: str, out: Path, extra: list[str] | None = None) -> None:
    """update.txt and setup.txt for the files under `root`, as the publisher makes them
    (`extra`: more options of `cvmanifest make`)."""
    out.mkdir(parents=True, exist_ok=True)
    done = subprocess.run([str(tool), "make", "--root", str(root), "--base-url", base_url, "--setup", setup,
                           "--out", str(out)] + (extra or []), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          timeout=600)
    if done.returncode != 0:
        raise RuntimeError("cvmanifest make failed: " + done.stderr.decode("utf-8", "replace")[-2000:])


def write_files(root: Path, names: list[str], size: int) -> None:
    for n in names:
        p = root / n
        p.parent.mkdir(parents=True, exist_ok=True)
        with open(p, "wb") as f:
            f.write(os.urandom(size))


def same_files(source: Path, copy: Path, names: list[str]) -> bool:
    """Every file of `names` under `copy` holds the bytes of the one under `source`."""
    import filecmp
    return all((copy / n).is_file() and filecmp.cmp(source / n, copy / n, shallow=False) for n in names)


def output_folder() -> Path:
    """A fresh folder for everything the program and the references download:
    under CV_BENCH_OUT, else in memory (/dev/shm) where there is one, so that
    the figures show the network's pace and the program's own work rather
    than the build machine's disk (on the development machine's virtual disk,
    aria2c took 5 to 6 s for 300 files of 64 KiB that it wrote in 0.3 s to
    memory). CV_BENCH_OUT=/tmp measures on that disk instead."""
    root = os.environ.get("CV_BENCH_OUT") or ("/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    out = Path(tempfile.mkdtemp(prefix="cv-bench-out-", dir=root))
    if root == "/dev/shm":
        warm_memory(out)
    return out


def warm_memory(folder: Path, nbytes: int | None = None) -> None:
    """Writes `nbytes` (default CV_BENCH_WARM_GIB GiB, else 8) in `folder`,
    all of it at once, then deletes it, so that the memory the next writes
    go to has been written before. On the development machines' virtual
    machines, writing to memory not written since the machine started, or
    not for a while, went at 300 to 600 MB/s, to memory written just before
    at 3 to 4 GB/s. Warming once at the start is not enough: minutes after
    writing 18 GiB only 2 to 3 GiB were still fast, and the way that ran
    after another one's files were deleted got their fast pages (a 1 GiB
    patch update took 3.8 s, its pass's writes 1.8 of them, against 1.9 s
    right after warming). So the benches also warm what a timed run will
    write right before it, for every way alike."""
    if nbytes is None:
        nbytes = int(os.environ.get("CV_BENCH_WARM_GIB", "8")) << 30
    chunk = b"\0" * (1 << 20)
    paths = []
    for i in range(0, nbytes, 1 << 30):
        path = folder / f"warm{i >> 30}"
        paths.append(path)
        with open(path, "wb") as f:
            for _ in range(min(1 << 30, nbytes - i) >> 20):
                f.write(chunk)
    for path in paths:
        path.unlink()


class Program:
    """The real program in one Scenario, started afresh for every timed run.
    Its download folder C:\\CorvellaGame is a real folder beside `out`: drive
    C: is a folder there whose other entries link to the prefix's drive_c
    (the program does not use a game folder that is itself a link), so the
    downloads land where `out` lies (memory, see bench_out) and `landed`
    names the game folder."""

    def __init__(self, tmp: Path, out: Path):
        self.scn = scenario.Scenario(tmp)
        drive = out.parent / (out.name + "-drive-c")
        drive.mkdir(parents=True)
        for entry in self.scn.prefix.drive_c.iterdir():
            (drive / entry.name).symlink_to(entry.resolve(), target_is_directory=entry.is_dir())
        self.scn.link_drive("c", drive)
        self.drive = drive
        self.landed = drive / FOLDER
        self.runs = 0

    def run(self, update_url: str, setup_url: str, until: str, connections: int | None = None,
            minimized: bool = False, before_press=None, timeout_s: int = 1200, fill=None) -> dict:
        """Starts the program on a fresh download folder, waits for its check to
        make the start button ready, presses it and waits until the status label
        holds `until` (pieces separated by "|"). Returns {"seconds", "frames"}:
        the time from the press and the frames composed meanwhile. The program
        is ended afterwards; the downloaded files stay in `landed`. `fill`, when
        given, is called with the fresh folder before the program starts (to
        put a player's older files there)."""
        self.runs += 1
        settings = {"update": update_url, "setup": setup_url,
                    # A registry value of its own: no folder saved by an earlier run,
                    # so no download starts by itself after the check.
                    "reg_key": f"CV_BENCH_{os.getpid()}_{self.runs}", "dir": FOLDER}
        if connections is not None:
            settings["connections"] = str(connections)
        self.scn.write_config(**settings)
        shutil.rmtree(self.landed, ignore_errors=True)
        self.landed.mkdir()
        if fill:
            fill(self.landed)
        proc = self.scn.start()
        try:
            d = self.scn.driver
            assert d("find 60000")["found"], "no main window"
            deadline = time.monotonic() + timeout_s
            while not READY(self.scn.state("start")):
                assert time.monotonic() < deadline, "the check did not end"
                time.sleep(0.05)
            if minimized:
                d("click minimize")
            if before_press:
                before_press()
            frames0 = d("frames").get("frames", 0)
            d("click start")
            seen = d(f"until status {timeout_s * 1000} {until}", timeout=timeout_s + 30)
            assert seen.get("found"), f"the status label never showed {until!r}: {seen}"
            frames = d("frames").get("frames", 0) - frames0
            return {"seconds": seen["ms"] / 1000.0, "frames": frames}
        finally:
            winehost.kill_tree(proc)
            self.scn.procs.remove(proc)

    def close(self) -> None:
        shutil.rmtree(self.drive, ignore_errors=True)  # the links, not what they lead to
        self.scn.close()


def timed(args: list[str], **kw) -> float:
    """Wall-clock seconds of one command, which must succeed."""
    t0 = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.monotonic() - t0


def start_nginx(www: Path, work: Path) -> nginx_server.NginxServer:
    return nginx_server.NginxServer(www, work).start()


def clean_up(program: "Program | None" = None, servers: list | None = None, folders: list[Path] | None = None) -> None:
    """Ends what a bench started: the program's scenario, then the servers
    (anything with stop(): proxies, nginx), then deletes the folders."""
    if program:
        program.close()
    for server in servers or []:
        if server:
            server.stop()
    for folder in folders or []:
        shutil.rmtree(folder, ignore_errors=True)
