#!/usr/bin/python3
"""Update check against nginx: the real Cv_Download.exe under Wine, until its
check has made the start button ready.

For each set of present files (COUNT files of 1 MiB, COUNT files of 4 KiB)
and each added latency (0 and 20 ms per request, through a small proxy in
front of nginx), the check is timed twice: the first with no digest record,
the second with the record the first one left. References in the same
round: `curl --parallel --parallel-max 8 -I` on the same addresses plus
`openssl dgst -md5` over the same files. A third set, COUNT files of 4 KiB
that are not on disk yet, times the size queries the check makes for files
to download (reference: the curl part alone; no goal), and the server's log
shows how many body bytes a check costs.

A check is timed from the program's request for update.txt (seen by the
proxy) until the start button is ready (polled every 5 ms: polling without
pause takes from the program's two cores a good part of a short check). Every figure
is the median of ROUNDS interleaved rounds. Nothing is asserted.

    CV_BUILD_DIR=build/win64 bench/check_bench.py [COUNT] [ROUNDS]
"""
from __future__ import annotations

import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SRC = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SRC / "tests" / "harness"))
sys.path.insert(0, str(SRC / "tests" / "wine"))
import nginx_server  # noqa: E402
import scenario  # noqa: E402
import winehost  # noqa: E402

READY = lambda st: st["visible"] and st["enabled"]  # noqa: E731


class LatencyProxy:
    """Forwards TCP connections to `port`, holding every piece the client
    sends for `delay` seconds first (one request: one added delay)."""

    def __init__(self, port: int, delay: float):
        self.target = port
        self.delay = delay
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.manifest_asked: float | None = None  # when update.txt was last asked for
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._pipe, args=(c,), daemon=True).start()

    def _pipe(self, client: socket.socket) -> None:
        up = socket.create_connection(("127.0.0.1", self.target))
        for s in (client, up):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while True:
                r, _, _ = select.select([client, up], [], [], 60)
                if not r:
                    return
                for s in r:
                    data = s.recv(1 << 20)
                    if not data:
                        return
                    if s is client:
                        if b"/update.txt" in data:
                            self.manifest_asked = time.monotonic()
                        if self.delay:
                            time.sleep(self.delay)
                        up.sendall(data)
                    else:
                        client.sendall(data)
        except OSError:
            pass
        finally:
            client.close()
            up.close()

    def stop(self) -> None:
        self.stopping = True
        self.sock.close()


def write_tree(root: Path, names: list[str], size: int) -> None:
    for i, n in enumerate(names):
        p = root / n
        p.parent.mkdir(parents=True, exist_ok=True)
        with open(p, "wb") as f:
            f.write(os.urandom(size))


def publish(www: Path, base: str, names: list[str], digests: dict[str, str]) -> None:
    lines = ["1", base + "/game/"] + [f"{n.replace('/', chr(92))},{digests[n]}" for n in names]
    (www / "update.txt").write_bytes(("\r\n".join(lines) + "\r\n").encode("gbk"))
    (www / "setup.txt").write_bytes(names[0].replace("/", "\\").encode("gbk"))


def md5s(root: Path, names: list[str]) -> dict[str, str]:
    import hashlib
    return {n: hashlib.md5((root / n).read_bytes()).hexdigest() for n in names}


def time_check(scn: scenario.Scenario, proxy: LatencyProxy) -> float:
    """Seconds from the program's request for update.txt to the start button's readiness."""
    proxy.manifest_asked = None
    proc = scn.start()
    assert scn.driver("find 60000")["found"]
    deadline = time.monotonic() + 1200
    while not READY(scn.state("start")):
        assert time.monotonic() < deadline, "the check did not end"
        time.sleep(0.005)
    t = time.monotonic() - (proxy.manifest_asked or 0.0)
    winehost.kill_tree(proc)
    scn.procs.remove(proc)
    return t


def body_bytes(ng: nginx_server.NginxServer, since: int) -> int:
    return sum(int(r["bytes"] or 0) for r in ng.requests()[since:] if r["uri"].startswith("/game/"))


def curl_heads(urls: list[str]) -> float:
    args = ["curl", "-s", "--parallel", "--parallel-max", "8", "-I"]
    for u in urls:
        args += ["-o", "/dev/null", u]
    t0 = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - t0


def main() -> int:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    tmp = Path(tempfile.mkdtemp(prefix="cv-checkbench-"))
    try:
        scn = scenario.Scenario(tmp / "scn")
        www = tmp / "www"
        sets = {"1MiB": 1 << 20, "4KiB": 4096, "missing": 4096}
        names = {k: [f"{k}/d{i // 100}/f{i}.bin" for i in range(count)] for k in sets}
        for k, size in sets.items():
            write_tree(www / "game", names[k], size)
        ng = nginx_server.NginxServer(www, tmp / "nginx").start()
        proxies = {0: LatencyProxy(ng.port, 0.0), 20: LatencyProxy(ng.port, 0.020)}
        digests = {k: md5s(www / "game", names[k]) for k in sets}
        landed = scn.prefix.drive_c / "CorvellaGame"
        results: dict[tuple, list[float]] = {}
        bodies: dict[tuple, int] = {}
        requests: dict[tuple, int] = {}
        for rnd in range(rounds):
            for latency, proxy in proxies.items():
                base = f"http://127.0.0.1:{proxy.port}"
                for k in sets:
                    # A fresh registry value: no folder saved by an earlier
                    # round, so no download starts by itself after the check.
                    scn.write_config(update=base + "/update.txt", setup=base + "/setup.txt",
                                     reg_key=f"CV_BENCH_{rnd}_{latency}_{k}", dir="CorvellaGame")
                    shutil.rmtree(landed, ignore_errors=True)
                    landed.mkdir(parents=True)
                    if k != "missing":
                        for n in names[k]:
                            (landed / n).parent.mkdir(parents=True, exist_ok=True)
                            os.link(www / "game" / n, landed / n)
                    publish(www, base, names[k], digests[k])
                    before = len(ng.requests())
                    first = time_check(scn, proxy)
                    bodies[(k, latency)] = max(bodies.get((k, latency), 0), body_bytes(ng, before))
                    requests[(k, latency)] = len([r for r in ng.requests()[before:]
                                                  if r["uri"].startswith("/game/")])
                    results.setdefault((k, latency, "first"), []).append(first)
                    if k != "missing":
                        results.setdefault((k, latency, "second"), []).append(time_check(scn, proxy))
                    # References: the sizes by curl, eight at a time, and the digests by openssl.
                    ref = curl_heads([f"{base}/game/{n}" for n in names[k]])
                    if k != "missing":
                        t0 = time.monotonic()
                        subprocess.run(["openssl", "dgst", "-md5", *[str(www / "game" / n) for n in names[k]]],
                                       check=True, stdout=subprocess.DEVNULL)
                        ref += time.monotonic() - t0
                    results.setdefault((k, latency, "reference"), []).append(ref)
        print(f"update check under Wine, {count} files, medians of {rounds} interleaved rounds")
        for k in sets:
            for latency in (0, 20):
                first = statistics.median(results[(k, latency, "first")])
                ref = statistics.median(results[(k, latency, "reference")])
                ratio = first / ref if ref else float("nan")
                if k == "missing":
                    print(f"{count} x 4KiB to download, +{latency} ms: check {first:.2f} s, curl -I {ref:.2f} s, "
                          f"ratio {ratio:.2f} (no goal); requests for game files {requests[(k, latency)]}, "
                          f"body bytes {bodies[(k, latency)]}")
                    continue
                second = statistics.median(results[(k, latency, "second")])
                goal = 3 if latency == 0 else 2
                print(f"{count} x {k} present, +{latency} ms: check {first:.2f} s, reference {ref:.2f} s, "
                      f"ratio {ratio:.2f} (goal <= {goal}); "
                      f"second check {second:.2f} s = {second / first if first else float('nan'):.2f} of the first "
                      f"(goal <= 0.1); requests for game files {requests[(k, latency)]}, "
                      f"body bytes {bodies[(k, latency)]}")
        for proxy in proxies.values():
            proxy.stop()
        ng.stop()
        scn.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
