#!/usr/bin/python3
"""A patch update over loopback: the real Cv_Download.exe under Wine, visible
on Xvfb, with the player's older copy of a file in its download folder,
against zsync 0.6 and against a whole download, over the same nginx.

For every size (64 MiB and 1 GiB) an old file of random bytes, and from it
a new file in each change pattern:

  A  24 regions of 64 KiB at random offsets (not aligned) hold new random
     bytes, and 1,000 random bytes are inserted near the start, so that
     everything after them shifts;
  B  one region of 1 % of the file, at a random offset (not aligned), holds
     new random bytes.

The publisher's tool writes the manifests and the block map beside each new
file; zsyncmake -b 65536 writes zsync's control file. In every round, for
every case:

- the program with the old file (copied afresh) in its download folder,
  timed by the window driver from its press of the start button until the
  status label shows the countdown;
- zsync -i OLDCOPY -o OUT URL.zsync, with a fresh copy of the old file;
- the program with an empty download folder (a whole download), timed the
  same way, and curl -o FILE;
- md5_bench.exe, the program's own MD5 code, under Wine over the new file:
  the floor of both program runs, which verify the whole file's MD5 before
  its rename (at loopback speed both go at the MD5's pace).

Bytes are what nginx sent ($bytes_sent of its access log: headers and
bodies) for the case's folder, maps and control files included; the
manifests are not counted. Every figure is the median of ROUNDS interleaved
rounds; the files the program and zsync make are compared with the served
one. Nothing is asserted: the goals are printed beside the ratios.

    CV_BUILD_DIR=build/win64 CV_CVMANIFEST=.../cvmanifest bench/delta_bench.py
    CV_BENCH_ROUNDS=3            rounds
    CV_BENCH_SIZES_MB="64 1024"  file sizes
    CV_BENCH_PATTERNS="A B"      change patterns
    CV_BENCH_BLOCK_SIZE=64K      the maps' block size (cvmanifest make --block-size; default: the tool's)
    CV_BENCH_SUB_BLOCK_SIZE=4K   their sub-block size (--sub-block-size)
    CV_BENCH_OUT=dir             where the downloads are written (default: /dev/shm, in memory)
"""
from __future__ import annotations

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import wine_bench as wb  # noqa: E402
import winehost  # noqa: E402  (the test harness, on the path through wine_bench)

NAME = "data.bin"
MD5_BENCH = Path(os.environ["CV_BUILD_DIR"]) / "bench" / "md5_bench.exe"
MAP_SUFFIX = ".cvblocks"
REGIONS = 24
REGION = 64 * 1024
INSERTED = 1000
SHARE = 0.01  # pattern B: the changed share of the file
ZSYNC_BLOCK = 65536
# Goals: program bytes / zsync bytes, program bytes / (changed + map),
# program seconds / zsync seconds, program seconds / whole download seconds.
BYTES_GOAL_ZSYNC = 1.0
BYTES_GOAL_CHANGED = 1.5
TIME_GOAL_ZSYNC = 1.0
TIME_GOAL_FULL = 1.0  # below


def copy_range(src, dst, n: int) -> None:
    while n > 0:
        chunk = src.read(min(n, 16 << 20))
        if not chunk:
            raise RuntimeError("the old file ended early")
        dst.write(chunk)
        n -= len(chunk)


def spread_offsets(rng: random.Random, count: int, length: int, lo: int, hi: int) -> list[int]:
    """`count` starts of regions of `length` bytes in [lo, hi), apart from
    each other, none on a multiple of 4 KiB."""
    while True:
        starts = sorted(rng.randrange(lo, hi - length) for _ in range(count))
        if all(b - a > length for a, b in zip(starts, starts[1:])) and all(s % 4096 for s in starts):
            return starts


def make_new(old: Path, new: Path, pattern: str, seed: int) -> int:
    """Writes the new file from the old one in `pattern`; the bytes changed."""
    rng = random.Random(seed)
    size = old.stat().st_size
    with open(old, "rb") as src, open(new, "wb") as dst:
        if pattern == "A":
            at = rng.randrange(1, 256 * 1024)
            copy_range(src, dst, at)
            dst.write(rng.randbytes(INSERTED))
            copy_range(src, dst, size - at)
        else:
            copy_range(src, dst, size)
    with open(new, "r+b") as f:
        if pattern == "A":
            # After the insertion, over the rest of the file.
            regions = [(s, REGION) for s in spread_offsets(rng, REGIONS, REGION, 512 * 1024, size + INSERTED)]
        else:
            n = int(size * SHARE)
            regions = [(spread_offsets(rng, 1, n, 1, size)[0], n)]
        for start, n in regions:
            f.seek(start)
            f.write(rng.randbytes(n))
    return sum(n for _, n in regions) + (INSERTED if pattern == "A" else 0)


def sent(ng, prefix: str) -> int:
    """Bytes nginx sent for the requests under `prefix` since its log was emptied."""
    time.sleep(0.2)  # a request's line is written when it ends
    return sum(int(r["sent"]) for r in ng.requests() if r["uri"].startswith(prefix))


def same(a: Path, b: Path) -> bool:
    return subprocess.run(["cmp", "-s", str(a), str(b)]).returncode == 0


def label(size_mb: int, pattern: str) -> str:
    size = f"{size_mb // 1024} GiB" if size_mb % 1024 == 0 else f"{size_mb} MiB"
    return f"{size} {pattern}"


def mib(n: float) -> str:
    return f"{n / (1 << 20):.2f} MiB"


def main() -> int:
    rounds = int(os.environ.get("CV_BENCH_ROUNDS", "3"))
    sizes = [int(x) for x in os.environ.get("CV_BENCH_SIZES_MB", "64 1024").split()]
    patterns = os.environ.get("CV_BENCH_PATTERNS", "A B").split()
    tool = Path(os.environ["CV_CVMANIFEST"])
    map_options = []
    if os.environ.get("CV_BENCH_BLOCK_SIZE"):
        map_options += ["--block-size", os.environ["CV_BENCH_BLOCK_SIZE"]]
    if os.environ.get("CV_BENCH_SUB_BLOCK_SIZE"):
        map_options += ["--sub-block-size", os.environ["CV_BENCH_SUB_BLOCK_SIZE"]]
    load = os.getloadavg()

    tmp = Path(tempfile.mkdtemp(prefix="cv-deltabench-"))
    out = wb.output_folder()
    ng = None
    program = None
    try:
        www = tmp / "www"
        olds: dict[int, Path] = {}
        cases: dict[tuple[int, str], dict] = {}
        for size_mb in sizes:
            olds[size_mb] = tmp / f"old-{size_mb}.bin"
            with open(olds[size_mb], "wb") as f:
                subprocess.run(["head", "-c", str(size_mb << 20), "/dev/urandom"], stdout=f, check=True)
            for pattern in patterns:
                key = (size_mb, pattern)
                folder = f"{size_mb}-{pattern}"
                game = www / "game" / folder
                game.mkdir(parents=True)
                changed = make_new(olds[size_mb], game / NAME, pattern, seed=size_mb * 10 + ord(pattern))
                # zsync's control file outside the game's folder, so that the
                # game's manifest does not list it: its URL names the file.
                control = www / "z" / folder / (NAME + ".zsync")
                control.parent.mkdir(parents=True)
                subprocess.run(["zsyncmake", "-b", str(ZSYNC_BLOCK), "-u", f"../../game/{folder}/{NAME}", "-o",
                                str(control), str(game / NAME)],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                cases[key] = {"folder": folder, "game": game, "changed": changed}
        ng = wb.start_nginx(www, tmp / "nginx")
        for key, c in cases.items():
            wb.make_manifests(tool, c["game"], f"{ng.url}/game/{c['folder']}/", NAME, www / "m" / c["folder"],
                              map_options)
            m = c["game"] / (NAME + MAP_SUFFIX)
            c["map"] = m.stat().st_size if m.exists() else 0
            c["control"] = (www / "z" / c["folder"] / (NAME + ".zsync")).stat().st_size

        program = wb.Program(tmp / "scn", out / "program")
        landed = program.landed / NAME
        zdir = out / "zsync"
        secs: dict[tuple, list[float]] = {}
        sent_bytes: dict[tuple, list[int]] = {}

        def record(key, what, seconds, nbytes):
            secs.setdefault(key + (what,), []).append(seconds)
            sent_bytes.setdefault(key + (what,), []).append(nbytes)

        for _ in range(rounds):
            for key, c in cases.items():
                old = olds[key[0]]
                new = c["game"] / NAME
                prefix = f"/game/{c['folder']}/"
                m = f"{ng.url}/m/{c['folder']}"
                # Every way writes the new file (the program a partial file
                # beside the old copy): the memory for twice that is warmed
                # right before each (wine_bench.warm_memory).
                warm = lambda n=2 * new.stat().st_size: wb.warm_memory(out, n)  # noqa: E731
                for what, fill in (("delta", lambda d, o=old: shutil.copyfile(o, d / NAME)), ("full", None)):
                    ng.access_log.write_text("")
                    r = program.run(m + "/update.txt", m + "/setup.txt", wb.COUNTDOWN, fill=fill, before_press=warm)
                    if not same(new, landed):
                        print(f"the program's file differs ({label(*key)}, {what})", file=sys.stderr)
                        return 1
                    record(key, what, r["seconds"], sent(ng, prefix))
                shutil.rmtree(program.landed, ignore_errors=True)

                shutil.rmtree(zdir, ignore_errors=True)
                zdir.mkdir()
                seed = zdir / "old.bin"
                shutil.copyfile(old, seed)
                ng.access_log.write_text("")
                warm()
                t = wb.timed(["zsync", "-q", "-i", str(seed), "-o", str(zdir / NAME),
                              f"{ng.url}/z/{c['folder']}/{NAME}.zsync"],
                             cwd=str(zdir), stderr=subprocess.DEVNULL)
                if not same(new, zdir / NAME):
                    print(f"zsync's file differs ({label(*key)})", file=sys.stderr)
                    return 1
                record(key, "zsync", t, sent(ng, prefix) + sent(ng, f"/z/{c['folder']}/"))
                shutil.rmtree(zdir, ignore_errors=True)

                # The floor of both program runs: the MD5 of the new file
                # alone, the program's own code under Wine (md5_bench.exe).
                done = winehost.run(program.scn.prefix, str(MD5_BENCH), [program.scn.prefix.win_path(new)],
                                    timeout=600, capture=True)
                record(key, "md5", float(done.stdout.split()[0]), 0)

                copy = out / "curl.bin"
                ng.access_log.write_text("")
                warm()
                t = wb.timed(["curl", "-s", "-f", "-o", str(copy), f"{ng.url}{prefix}{NAME}"])
                copy.unlink()
                record(key, "curl", t, sent(ng, prefix))

        med = lambda d, k: wb.median(d[k])  # noqa: E731
        print(f"a patch update of one file under Wine from nginx on loopback, medians of {rounds} interleaved "
              f"rounds, the program from the press to the countdown; downloads written under {out.parent}")
        print("A: 24 x 64 KiB changed at random offsets and 1,000 bytes inserted near the start; "
              "B: one region of 1 % changed; bytes: what nginx sent (headers and bodies), maps and control files "
              "included")
        print(wb.load_text(load))
        head = (f"{'case':<10} {'changed':>12} {'map':>11} {'zsync file':>11} | {'program':>20} | "
                f"{'zsync':>20} | {'program, whole':>20} | {'curl':>20} | {'MD5 alone':>9}")
        print(head)
        print("-" * len(head))
        for key, c in cases.items():
            cells = []
            for what in ("delta", "zsync", "full", "curl"):
                cells.append(f"{mib(med(sent_bytes, key + (what,))):>12} {med(secs, key + (what,)):6.2f} s")
            cells.append(f"{med(secs, key + ('md5',)):7.2f} s")
            print(f"{label(*key):<10} {mib(c['changed']):>12} {mib(c['map']):>11} {mib(c['control']):>11} | "
                  + " | ".join(cells))
        print()
        for key, c in cases.items():
            pb, zb = med(sent_bytes, key + ("delta",)), med(sent_bytes, key + ("zsync",))
            ps, zs, fs = med(secs, key + ("delta",)), med(secs, key + ("zsync",)), med(secs, key + ("full",))
            ms = med(secs, key + ("md5",))
            print(f"{label(*key)}: bytes program/zsync {wb.ratio(pb, zb):.2f} (goal <= {BYTES_GOAL_ZSYNC}), "
                  f"program/(changed + map) {wb.ratio(pb, c['changed'] + c['map']):.2f} "
                  f"(goal <= {BYTES_GOAL_CHANGED}); seconds program/zsync {wb.ratio(ps, zs):.2f} "
                  f"(goal <= {TIME_GOAL_ZSYNC}), program/whole download {wb.ratio(ps, fs):.2f} "
                  f"(goal < {TIME_GOAL_FULL}); program and whole download / MD5 alone "
                  f"{wb.ratio(ps, ms):.2f} and {wb.ratio(fs, ms):.2f}")
    finally:
        wb.clean_up(program, [ng], [tmp, out])
    return 0


if __name__ == "__main__":
    sys.exit(main())
