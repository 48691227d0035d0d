#!/usr/bin/python3
"""One large file over loopback: the real Cv_Download.exe under Wine on Xvfb,
from the press of the start button to the first countdown text, against
`curl -o FILE` followed by `openssl dgst -md5 FILE` in the same round.

nginx serves one file of SIZE MiB (no proxy, no added latency). In every
round: the program with its window visible, the program with its window
minimized (by its own minimize button, before the press), and the reference.
The window driver times the program from its press until the status label
shows the countdown (read from the window system every millisecond, never
waiting for the program's UI thread) and reads the frames the window
composed meanwhile. Every figure is the median of ROUNDS interleaved rounds;
the program's file is compared with the served one. Nothing is asserted.

    CV_BUILD_DIR=build/win64 CV_CVMANIFEST=.../cvmanifest bench/program_bench.py
    CV_BENCH_ROUNDS=3          rounds
    CV_BENCH_SIZE_MB=1024      file size
    CV_BENCH_CONNECTIONS=N     written as connections=N into the program's config.ini
    CV_BENCH_OUT=dir           where the downloads are written (default: /dev/shm, in memory)
"""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import wine_bench as wb  # noqa: E402

NAME = "data.bin"
GOAL = 1.25  # program / reference, at most


def main() -> int:
    rounds = int(os.environ.get("CV_BENCH_ROUNDS", "3"))
    size_mb = int(os.environ.get("CV_BENCH_SIZE_MB", "1024"))
    connections = int(os.environ["CV_BENCH_CONNECTIONS"]) if os.environ.get("CV_BENCH_CONNECTIONS") else None
    tool = Path(os.environ["CV_CVMANIFEST"])
    load = os.getloadavg()

    tmp = Path(tempfile.mkdtemp(prefix="cv-programbench-"))
    out = wb.output_folder()
    ng = None
    program = None
    try:
        www = tmp / "www"
        game = www / "game"
        game.mkdir(parents=True)
        with open(game / NAME, "wb") as f:
            subprocess.run(["head", "-c", str(size_mb << 20), "/dev/urandom"], stdout=f, check=True)
        ng = wb.start_nginx(www, tmp / "nginx")
        wb.make_manifests(tool, game, f"{ng.url}/game/", NAME, www)
        program = wb.Program(tmp / "scn", out / "program")
        landed = program.landed / NAME
        copy = out / "curl.bin"
        results: dict[str, list[float]] = {}
        frames: dict[str, list[float]] = {}
        # The memory every way writes to is warmed right before it (wine_bench.warm_memory).
        warm = lambda: wb.warm_memory(out, 2 * (game / NAME).stat().st_size)  # noqa: E731
        for _ in range(rounds):
            for shown in ("visible", "minimized"):
                r = program.run(f"{ng.url}/update.txt", f"{ng.url}/setup.txt", wb.COUNTDOWN,
                                connections=connections, minimized=shown == "minimized", before_press=warm)
                if subprocess.run(["cmp", "-s", str(game / NAME), str(landed)]).returncode != 0:
                    print(f"the program's file differs ({shown})", file=sys.stderr)
                    return 1
                landed.unlink()
                results.setdefault(shown, []).append(r["seconds"])
                frames.setdefault(shown, []).append(r["frames"])
            copy.unlink(missing_ok=True)
            warm()
            t = wb.timed(["curl", "-s", "-f", "-o", str(copy), f"{ng.url}/game/{NAME}"])
            t += wb.timed(["openssl", "dgst", "-md5", str(copy)])
            copy.unlink()
            results.setdefault("reference", []).append(t)
        ref = wb.median(results["reference"])
        conn = "" if connections is None else f", connections={connections}"
        print(f"one {size_mb} MiB file under Wine from nginx on loopback{conn}, medians of {rounds} "
              f"interleaved rounds, from the press to the countdown; downloads written under {out.parent}")
        print(wb.load_text(load))
        print(f"reference (curl -o, then openssl dgst -md5): {ref:.2f} s")
        for shown in ("visible", "minimized"):
            t = wb.median(results[shown])
            f = wb.median(frames[shown])
            print(f"program, window {shown}: {t:.2f} s; program/reference {wb.ratio(t, ref):.2f} "
                  f"(goal <= {GOAL}), speed ratio {wb.ratio(ref, t):.2f} (goal >= {1 / GOAL:.1f}); "
                  f"frames composed {f:.0f} ({wb.ratio(f, t):.1f} a second)")
    finally:
        wb.clean_up(program, [ng], [tmp, out])
    return 0


if __name__ == "__main__":
    sys.exit(main())
