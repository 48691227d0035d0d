#!/usr/bin/python3
"""A fresh install over a network with latency: the real Cv_Download.exe
under Wine, visible on Xvfb, against aria2c and curl in the same rounds.

Two games: 300 files of 64 KiB and 30 files of 4 MiB, served by nginx
through bench/delay_proxy.py, which adds 0, 20 or 50 ms to every connection
and every request. For each game and delay, in every round:

- the program, timed by the window driver from its press of the start button
  until the status label shows "下载完成!" (or the countdown after it);
- aria2c with its defaults (5 files at once), an input file of addresses and
  out names, into a fresh folder;
- curl fetching the same files one after another on one connection (one
  command with every address and its -o).

Every figure is the median of ROUNDS interleaved rounds; the program's
files are compared with the served ones. Nothing is asserted.

    CV_BUILD_DIR=build/win64 CV_CVMANIFEST=.../cvmanifest bench/net_bench.py
    CV_BENCH_ROUNDS=3          rounds
    CV_BENCH_DELAYS="0 20 50"  added latencies, ms
    CV_BENCH_CONNECTIONS=N     written as connections=N into the program's config.ini
    CV_BENCH_SWEEP=1           the program with connections = 1 2 4 6 8 in every round
                               (CV_BENCH_SWEEP="2 4" for a list of one's own)
    CV_BENCH_OUT=dir           where the downloads are written (default: /dev/shm, in memory)
"""
from __future__ import annotations

import os
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import wine_bench as wb  # noqa: E402

GAMES = {"small": (300, 64 * 1024), "large": (30, 4 * 1024 * 1024)}
LABEL = {"small": "300 x 64 KiB", "large": "30 x 4 MiB"}
# Goals: program / aria2c at most this (by game and delay), program / curl at most this.
ARIA_GOAL = {("small", 50): 1.0, ("large", 50): 1.1, ("small", 0): 1.5}
CURL_GOAL = {("large", 0): 1.25}


# What every way writes to is warmed right before it (wine_bench.warm_memory):
# twice the larger game.
WARM_BYTES = 2 * max(count * size for count, size in GAMES.values())


def names_of(game: str) -> list[str]:
    count, _ = GAMES[game]
    return [f"d{i // 100}/f{i:03d}.bin" for i in range(count)]


def aria2c(tmp: Path, base: str, names: list[str]) -> float:
    out = tmp / "aria2c"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    listing = tmp / "aria2c.txt"
    listing.write_text("".join(f"{base}{n}\n  out={n}\n" for n in names))
    wb.warm_memory(tmp, WARM_BYTES)
    return wb.timed(["aria2c", "--no-conf", "-q", "-i", str(listing), "-d", str(out)])


def curl_one_connection(tmp: Path, base: str, names: list[str]) -> float:
    out = tmp / "curl"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    args = ["curl", "-s", "-f", "--create-dirs"]
    for n in names:
        args += ["-o", str(out / n), base + n]
    wb.warm_memory(tmp, WARM_BYTES)
    return wb.timed(args)


def main() -> int:
    rounds = int(os.environ.get("CV_BENCH_ROUNDS", "3"))
    delays = [int(x) for x in os.environ.get("CV_BENCH_DELAYS", "0 20 50").split()]
    sweep = os.environ.get("CV_BENCH_SWEEP", "")
    if sweep:
        choices = [int(x) for x in (sweep.split() if sweep.strip() != "1" else "1 2 4 6 8".split())]
    elif os.environ.get("CV_BENCH_CONNECTIONS"):
        choices = [int(os.environ["CV_BENCH_CONNECTIONS"])]
    else:
        choices = [None]
    tool = Path(os.environ["CV_CVMANIFEST"])
    load = os.getloadavg()

    tmp = Path(tempfile.mkdtemp(prefix="cv-netbench-"))
    out = wb.output_folder()
    proxies: list[wb.DelayProxy] = []
    ng = None
    program = None
    try:
        www = tmp / "www"
        for game, (_, size) in GAMES.items():
            wb.write_files(www / "game" / game, names_of(game), size)
        ng = wb.start_nginx(www, tmp / "nginx")
        proxies = [wb.DelayProxy(ng.port, d) for d in delays]
        for p in proxies:
            for game in GAMES:
                wb.make_manifests(tool, www / "game" / game, f"{p.url}/game/{game}/", names_of(game)[0],
                                  www / "m" / f"{game}-{p.delay_ms}")
        program = wb.Program(tmp / "scn", out / "program")
        times: dict[tuple, list[float]] = {}
        requests: dict[tuple, tuple[int, int]] = {}
        for rnd in range(rounds):
            for game in GAMES:
                names = names_of(game)
                for p in proxies:
                    key = (game, p.delay_ms)
                    m = f"{p.url}/m/{game}-{p.delay_ms}"
                    for n in choices:
                        ng.access_log.write_text("")
                        marks = {}
                        r = program.run(m + "/update.txt", m + "/setup.txt", f"{wb.COMPLETE}|{wb.COUNTDOWN}",
                                        connections=n,
                                        before_press=lambda: (wb.warm_memory(out, WARM_BYTES),
                                                              marks.setdefault("press", len(ng.requests()))))
                        if not wb.same_files(www / "game" / game, program.landed, names):
                            print(f"the program's files differ ({game}, +{p.delay_ms} ms)", file=sys.stderr)
                            return 1
                        log = ng.requests()
                        ours = lambda qs: len([q for q in qs if q["uri"].startswith(f"/game/{game}/")])  # noqa: E731
                        requests[key + (n,)] = (ours(log[:marks["press"]]), ours(log[marks["press"]:]))
                        times.setdefault(key + (n,), []).append(r["seconds"])
                    times.setdefault(key + ("aria2c",), []).append(aria2c(out, f"{p.url}/game/{game}/", names))
                    times.setdefault(key + ("curl",), []).append(
                        curl_one_connection(out, f"{p.url}/game/{game}/", names))
        print(f"fresh install under Wine through a delay proxy, medians of {rounds} interleaved rounds; "
              f"downloads written under {out.parent}")
        print("ratios are times: program / reference (below 1: the program is faster); " + wb.load_text(load))
        for game in GAMES:
            count = GAMES[game][0]
            for p in proxies:
                key = (game, p.delay_ms)
                aria = wb.median(times[key + ("aria2c",)])
                curl = wb.median(times[key + ("curl",)])
                for n in choices:
                    prog = wb.median(times[key + (n,)])
                    conn = "" if n is None else f", connections={n}"
                    check_req, dl_req = requests[key + (n,)]
                    line = (f"{LABEL[game]}, +{p.delay_ms} ms{conn}: program {prog:.2f} s, aria2c {aria:.2f} s, "
                            f"curl {curl:.2f} s; program/aria2c {wb.ratio(prog, aria):.2f}")
                    if key in ARIA_GOAL:
                        line += f" (goal <= {ARIA_GOAL[key]})"
                    line += f", program/curl {wb.ratio(prog, curl):.2f}"
                    if key in CURL_GOAL:
                        line += f" (goal <= {CURL_GOAL[key]})"
                    line += (f"; requests per file: {check_req / count:.1f} in the check, "
                             f"{dl_req / count:.1f} after the press")
                    print(line)
                    if game == "small" and p.delay_ms == 0:
                        print(f"  the program's own work: {prog / count * 1000:.1f} ms per file "
                              f"(aria2c {aria / count * 1000:.1f} ms, curl {curl / count * 1000:.1f} ms)")
    finally:
        wb.clean_up(program, [*proxies, ng], [tmp, out])
    return 0


if __name__ == "__main__":
    sys.exit(main())
