#!/usr/bin/python3
"""The cost of one request, side by side: 300 files of 64 KiB fetched one
after another on one kept-alive connection from nginx on loopback, by
request_bench (bench/request_bench.cpp) under Wine through the program's
WinINet transport, through WinINet called directly, through WinHTTP and
through plain Winsock calls, by the same program built
natively (libcurl, BSD sockets), and by curl fetching the same addresses in
one run. Apart from the network, the least that placing each file costs:
creating it, writing 64 KiB, closing and renaming it, with the system's own
calls, under Wine and natively, where the program's benchmarks write. Per way: the median milliseconds of wall time and of CPU per
request (CPU: the process's own; for curl the child's).

    CV_BUILD_DIR=build/win32 CV_NATIVE_BENCH=build/native/bench/request_bench bench/request_bench.py
    CV_BENCH_ROUNDS=3   rounds (interleaved inside request_bench)
    CV_BENCH_FILES=300  files
"""
from __future__ import annotations

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import wine_bench as wb  # noqa: E402
import winehost  # noqa: E402

SIZE = 64 * 1024


def parse(out: str) -> dict[str, tuple[float, float, int]]:
    ways = {}
    for line in out.splitlines():
        name, seconds, cpu, nbytes = line.split()
        ways[name] = (float(seconds), float(cpu), int(nbytes))
    return ways


def main() -> int:
    rounds = int(os.environ.get("CV_BENCH_ROUNDS", "3"))
    files = int(os.environ.get("CV_BENCH_FILES", "300"))
    win_exe = Path(os.environ["CV_BUILD_DIR"]) / "bench" / "request_bench.exe"
    native_exe = Path(os.environ["CV_NATIVE_BENCH"])
    load = os.getloadavg()
    tmp = Path(tempfile.mkdtemp(prefix="cv-requestbench-"))
    ng = None
    place = None
    try:
        names = [f"f{i:04d}.bin" for i in range(files)]
        wb.write_files(tmp / "www", names, SIZE)
        ng = wb.start_nginx(tmp / "www", tmp / "nginx")
        paths = [f"/{n}" for n in names]
        # The files are placed where the program's benchmarks write theirs.
        place = wb.output_folder()
        args = ["127.0.0.1", str(ng.port), str(rounds)]
        prefix = winehost.default_prefix(win_exe.parents[1]).ensure()
        wine = parse(winehost.run(prefix, str(win_exe), [*args, "Z:" + str(place).replace("/", "\\"), *paths],
                                  timeout=600, capture=True).stdout.decode())
        native = parse(subprocess.run([str(native_exe), *args, str(place), *paths], check=True, capture_output=True,
                                      text=True).stdout)
        curl_wall, curl_cpu = [], []
        for _ in range(rounds):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.monotonic()
            subprocess.run(["curl", "-s", "-f", *sum((["-o", os.devnull, f"{ng.url}{p}"] for p in paths), [])],
                           check=True)
            curl_wall.append(time.monotonic() - t0)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            curl_cpu.append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
        expected = files * SIZE
        rows = [("WinINet transport, under Wine", wine["transport"]),
                ("WinINet called directly, under Wine", wine["inet"]), ("WinHTTP, under Wine", wine["winhttp"]),
                ("Winsock, under Wine", wine["sockets"]),
                ("files placed, under Wine", wine["files"]),
                ("libcurl transport, native", native["transport"]), ("BSD sockets, native", native["sockets"]),
                ("files placed, native", native["files"]),
                ("curl, one run", (wb.median(curl_wall), wb.median(curl_cpu), expected))]
        print(f"{files} files of {SIZE // 1024} KiB one after another on one connection from nginx on loopback, "
              f"medians of {rounds} interleaved rounds")
        print(wb.load_text(load))
        print(f"{'way':<32} {'ms a request':>13} {'CPU ms a request':>17}")
        for name, (seconds, cpu, nbytes) in rows:
            if nbytes != expected:
                print(f"{name}: {nbytes} bytes, not {expected}", file=sys.stderr)
                return 1
            print(f"{name:<32} {seconds * 1000 / files:13.3f} {cpu * 1000 / files:17.3f}")
    finally:
        if ng:
            ng.stop()
        shutil.rmtree(tmp, ignore_errors=True)
        if place:
            shutil.rmtree(place, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
