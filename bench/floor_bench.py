#!/usr/bin/python3
"""The program's own cost against the platform's floor: the real
Cv_Download.exe under Wine, visible on Xvfb, against bench/wininet_floor.cpp
(the least WinINet fetcher: as many threads as the program's connections,
one kept-alive connection each, one GET per file, 512 KiB reads written to
"<file>.tmp" with advapi32's MD5 beside the writing, a compare and a rename)
under the same wine64, in the same prefix and the same rounds.

Three games at +0 ms, served by nginx through bench/delay_proxy.py as in
bench/net_bench.py: 300 files of 64 KiB, 30 of 4 MiB, one of 1 GiB. The
program is timed from its press of the start button until "下载完成!" or
the countdown after it, the floor from its first request to its last rename
(it prints its own time, so Wine's start of a process is not counted). The
files of both are compared with the served ones. Medians of ROUNDS
interleaved rounds; nothing is asserted.

    CV_BUILD_DIR=build/win64 CV_CVMANIFEST=.../cvmanifest bench/floor_bench.py
    CV_BENCH_ROUNDS=3          rounds
    CV_BENCH_GAMES="small large huge"  which games
    CV_BENCH_HUGE_MB=1024      the size of the one large file
    CV_BENCH_PROFILE=1         also the floor with each of the program's own steps added
                               (bench/wininet_floor.cpp names them), printed as ms a file
    CV_BENCH_OUT=dir           where the downloads are written (default: /dev/shm, in memory)
"""
from __future__ import annotations

import hashlib
import os
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import wine_bench as wb  # noqa: E402
import winehost  # noqa: E402

HUGE_MB = int(os.environ.get("CV_BENCH_HUGE_MB", "1024"))
GAMES = {"small": (300, 64 * 1024), "large": (30, 4 * 1024 * 1024), "huge": (1, HUGE_MB << 20)}
LABEL = {"small": "300 x 64 KiB", "large": "30 x 4 MiB", "huge": f"1 x {HUGE_MB} MiB"}
GOAL = {"small": 1.25, "large": 1.15, "huge": 1.1}
THREADS = 6  # the program's connections by default
# The floor's steps that the program takes too (bench/wininet_floor.cpp), one at a time and all together.
PROFILE = ["calls", "connect", "avail", "attrs", "crt", "sidecar", "calls,connect,avail,attrs,crt"]


def names_of(game: str) -> list[str]:
    count, _ = GAMES[game]
    if count == 1:
        return ["big.bin"]
    return [f"d{i // 100}/f{i:03d}.bin" for i in range(count)]


def md5_of(path: Path) -> str:
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


class Floor:
    """bench/wininet_floor.exe in the program's prefix, fetching one game
    into a fresh folder."""

    def __init__(self, prefix: winehost.Prefix, exe: Path, port: int, game_dir: Path, game: str, out: Path):
        self.prefix, self.exe, self.port, self.out = prefix, exe, port, out
        self.names = names_of(game)
        self.listing = out.parent / f"floor-{game}.txt"
        self.listing.write_text("".join(f"/game/{game}/{n}\t{n.replace('/', chr(92))}\t{md5_of(game_dir / n)}\n"
                                        for n in self.names))

    def run(self, warm_bytes: int, steps: str = "") -> float:
        shutil.rmtree(self.out, ignore_errors=True)
        for n in self.names:
            (self.out / n).parent.mkdir(parents=True, exist_ok=True)
        wb.warm_memory(self.out.parent, warm_bytes)
        done = winehost.run(self.prefix, str(self.exe),
                            ["127.0.0.1", str(self.port), self.prefix.win_path(self.listing),
                             self.prefix.win_path(self.out) + "\\", str(THREADS)] + ([steps] if steps else []),
                            timeout=1200, capture=True)
        words = done.stdout.decode("utf-8", "replace").split()
        if done.returncode != 0 or len(words) != 2 or words[0] != "ms":
            raise RuntimeError("the floor failed: " + done.stderr.decode("utf-8", "replace")[-2000:])
        return float(words[1]) / 1000.0


def main() -> int:
    rounds = int(os.environ.get("CV_BENCH_ROUNDS", "3"))
    games = os.environ.get("CV_BENCH_GAMES", "small large huge").split()
    profile = PROFILE if os.environ.get("CV_BENCH_PROFILE") else []
    tool = Path(os.environ["CV_CVMANIFEST"])
    floor_exe = Path(os.environ["CV_BUILD_DIR"]) / "bench" / "wininet_floor.exe"
    load = os.getloadavg()

    tmp = Path(tempfile.mkdtemp(prefix="cv-floorbench-"))
    out = wb.output_folder()
    proxy = None
    ng = None
    program = None
    try:
        www = tmp / "www"
        for game in games:
            wb.write_files(www / "game" / game, names_of(game), GAMES[game][1])
        ng = wb.start_nginx(www, tmp / "nginx")
        proxy = wb.DelayProxy(ng.port, 0)
        for game in games:
            wb.make_manifests(tool, www / "game" / game, f"{proxy.url}/game/{game}/", names_of(game)[0],
                              www / "m" / game)
        program = wb.Program(tmp / "scn", out / "program")
        floors = {g: Floor(program.scn.prefix, floor_exe, proxy.port, www / "game" / g, g, out / "floor") for g in games}
        times: dict[tuple, list[float]] = {}
        for _ in range(rounds):
            for game in games:
                count, size = GAMES[game]
                warm = 2 * count * size
                m = f"{proxy.url}/m/{game}"
                r = program.run(m + "/update.txt", m + "/setup.txt", f"{wb.COMPLETE}|{wb.COUNTDOWN}",
                                before_press=lambda: wb.warm_memory(out, warm))
                if not wb.same_files(www / "game" / game, program.landed, names_of(game)):
                    print(f"the program's files differ ({game})", file=sys.stderr)
                    return 1
                shutil.rmtree(program.landed, ignore_errors=True)
                times.setdefault((game, "program"), []).append(r["seconds"])
                times.setdefault((game, "floor"), []).append(floors[game].run(warm))
                if not wb.same_files(www / "game" / game, out / "floor", names_of(game)):
                    print(f"the floor's files differ ({game})", file=sys.stderr)
                    return 1
                for steps in profile:
                    times.setdefault((game, steps), []).append(floors[game].run(warm, steps))
        print(f"the program against the WinINet floor under Wine, +0 ms through the delay proxy, medians of "
              f"{rounds} interleaved rounds; downloads written under {out.parent}")
        print("ratios are times: program / floor; " + wb.load_text(load))
        for game in games:
            count = GAMES[game][0]
            prog = wb.median(times[(game, "program")])
            floor = wb.median(times[(game, "floor")])
            line = (f"{LABEL[game]}: program {prog:.2f} s, floor {floor:.2f} s; "
                    f"program/floor {wb.ratio(prog, floor):.2f} (goal <= {GOAL[game]})")
            if count > 1:
                line += f"; {prog / count * 1000:.1f} ms a file against {floor / count * 1000:.1f} ms"
            print(line)
            for steps in profile:
                t = wb.median(times[(game, steps)])
                print(f"  the floor with {steps}: {t:.2f} s, {(t - floor) / count * 1000:+.2f} ms a file")
    finally:
        wb.clean_up(program, [proxy, ng], [tmp, out])
    return 0


if __name__ == "__main__":
    sys.exit(main())
