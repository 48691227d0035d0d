"""A link that drops, with the real Cv_Download.exe under Wine: nginx serves
the game through a proxy that cuts every connection after about 4 MiB (a
flaky Wi-Fi, a load balancer that restarts, a proxy that ends long
connections). After one press of the start button the program gets over
every drop by itself: no message box at any time, every file right, the
installer started, and the server sends little more than the game's bytes
(each drop is resumed where it stopped, not fetched again).

The proxy itself is checked first, against the same nginx: a scenario that
passes because its link never dropped would prove nothing."""
from __future__ import annotations

import os
import socket
import threading
import time
from pathlib import Path

import pytest

import cutting_proxy
import nginx_server
import scenario
import winehost
from test_download import READY, assert_installed, installer_bytes

pytestmark = pytest.mark.skipif(not nginx_server.available(), reason="nginx is not installed")

MiB = 1024 * 1024
CUT_AFTER = 4 * MiB
SPREAD = 256 * 1024
# The game: 8 files of 1 to 15 MB, about 55 MB, and the installer.
GAME_SIZES = {
    "data\\maps\\coast.pak": 14_800_000,
    "data\\maps\\hills.pak": 11_300_000,
    "data\\sound.pak": 9_100_000,
    "data\\models.pak": 7_400_000,
    "textures.pak": 5_900_000,
    "video\\intro.bik": 3_700_000,
    "fonts.pak": 1_600_000,
    "readme.txt": 1_000_000,
}
# Each drop costs waits of a second or two and 4 MiB come with each
# connection: a few minutes at most, also on a loaded machine.
TIME_LIMIT = 480


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def small_buffered_nginx(root: Path, work: Path) -> tuple[nginx_server.NginxServer, int]:
    """nginx with a second listening port whose send buffer is small. A
    server counts as sent what its kernel took; on loopback the kernel takes
    megabytes ahead of the reader, which a cut connection never delivers and
    which would swell the access log's count of every cut connection."""
    port = free_port()
    ng = nginx_server.NginxServer(root, work, extra=f"listen 127.0.0.1:{port} sndbuf=64k;").start()
    return ng, port


def fetch(port: int, path: str, timeout: float = 30) -> bytes:
    """One plain GET on its own connection; everything that arrives until the close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        got = bytearray()
        while True:
            data = s.recv(1 << 16)
            if not data:
                return bytes(got)
            got += data


def body_of(answer: bytes) -> bytes:
    return answer[answer.index(b"\r\n\r\n") + 4:]


@pytest.mark.parametrize("cut_after,spread,reset,size", [
    (CUT_AFTER, 0, False, 6 * MiB),  # cut in the middle of the body, exactly at the allowance
    (CUT_AFTER, 0, True, 6 * MiB),  # the same with a reset
    (CUT_AFTER, SPREAD, False, 6 * MiB),  # somewhere in the spread
    (CUT_AFTER, 0, False, 1 * MiB),  # an answer shorter than the allowance passes whole
], ids=["at_the_allowance", "reset", "with_spread", "short_answer"])
def test_the_proxy_cuts_each_connection_after_its_allowance(tmp_path, cut_after, spread, reset, size):
    data = os.urandom(size)
    (tmp_path / "www").mkdir()
    (tmp_path / "www" / "f.bin").write_bytes(data)
    ng, port = small_buffered_nginx(tmp_path / "www", tmp_path / "nginx")
    try:
        with cutting_proxy.CuttingProxy(port, cut_after, spread=spread, seed=7, reset=reset) as proxy:
            answers = []
            for _ in range(3):  # every connection gets its own allowance
                try:
                    answers.append(fetch(proxy.port, "/f.bin"))
                except ConnectionResetError:
                    answers.append(None)
            time.sleep(0.2)  # the access log is written at the close
            counts = (proxy.bytes_to_clients, proxy.connections, proxy.cuts)
        if reset:
            # What arrived before the reset is not the client's to count on.
            assert counts[1:] == (3, 3)
            assert counts[0] == 3 * cut_after
        else:
            for answer in answers:
                body = body_of(answer)
                assert data.startswith(body)
                if size < cut_after:
                    assert body == data
                else:
                    assert cut_after <= len(answer) <= cut_after + spread, len(answer)
            assert counts == (sum(len(a) for a in answers), 3, 0 if size < cut_after else 3)
        if size >= cut_after:
            sent = sum(int(r["bytes"]) for r in ng.requests() if r["uri"] == "/f.bin")
            assert sent <= 3 * (cut_after + spread + 512 * 1024), sent
    finally:
        ng.stop()


def test_the_proxy_stops_with_connections_open_and_leaves_no_thread(tmp_path):
    (tmp_path / "www").mkdir()
    (tmp_path / "www" / "f.bin").write_bytes(os.urandom(8 * MiB))
    ng, port = small_buffered_nginx(tmp_path / "www", tmp_path / "nginx")
    try:
        before = set(threading.enumerate())
        proxy = cutting_proxy.CuttingProxy(port, CUT_AFTER).start()
        # One connection idle before its request, one stuck in its answer:
        # the client reads nothing, so the proxy's writes to it block.
        idle = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
        stuck = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
        stuck.sendall(b"GET /f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        deadline = time.monotonic() + 10
        while proxy.bytes_to_clients == 0:
            assert time.monotonic() < deadline, "nothing forwarded"
            time.sleep(0.05)
        proxy.stop(timeout=5)  # raises if its thread has not ended
        assert set(threading.enumerate()) - before == set()
        for s in (idle, stuck):
            with s:
                try:
                    while s.recv(1 << 20):
                        pass
                except ConnectionResetError:
                    pass  # closed with data unread: also an end
    finally:
        ng.stop()


def make_manifests(scn, root: Path, base_url: str, setup: str) -> None:
    """update.txt and setup.txt for the files under `root`, written by the
    publisher's tool (the Windows build, under Wine) next to `root`."""
    tool = scenario.build_dir() / "tools" / "cvmanifest.exe"
    scn.prefix.start_server()
    # Not captured: the prefix's first program also starts its service
    # processes, which would hold a captured pipe open.
    done = winehost.run(scn.prefix, str(tool), ["make", "--root", scn.prefix.win_path(root), "--base-url", base_url,
                                                "--setup", setup, "--out", scn.prefix.win_path(root.parent)],
                        timeout=300)
    assert done.returncode == 0, "cvmanifest make failed (its message is in the output)"


@pytest.mark.parametrize("connections", [None, "1"], ids=["default_connections", "one_connection"])
def test_a_link_that_drops_every_few_mib_completes_after_one_press_without_a_message(scn, connections):
    files = {rel: os.urandom(n) for rel, n in GAME_SIZES.items()}
    files["Setup.exe"] = installer_bytes()
    game_bytes = sum(len(b) for b in files.values())
    game = scn.server_root / "game"
    for rel, data in files.items():
        p = game.joinpath(*rel.split("\\"))
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)

    ng, port = small_buffered_nginx(scn.server_root, scn.tmp / "nginx")
    proxy = cutting_proxy.CuttingProxy(port, CUT_AFTER, spread=SPREAD, seed=20).start()
    try:
        make_manifests(scn, game, proxy.url + "/game/", "Setup.exe")
        more = {"connections": connections} if connections else {}
        scn.write_config(update=proxy.url + "/update.txt", setup=proxy.url + "/setup.txt", reg_key="CV_TEST",
                         dir="CorvellaGame", **more)
        proc = scn.start()
        d = scn.driver
        assert d("find 30000")["found"]
        scn.wait_state("start", READY)
        d("click start")

        seen = []  # status texts, in order, each once
        deadline = time.monotonic() + TIME_LIMIT
        while proc.poll() is None:
            box = d("msgbox 0")
            assert not box["found"], (f"a message box after {proxy.cuts} dropped connections "
                                      f"and {proxy.bytes_to_clients} bytes: {box}")
            status = d("state status").get("text")
            if status and (not seen or seen[-1] != status):
                seen.append(status)
            assert time.monotonic() < deadline, f"not done in {TIME_LIMIT} s; the status texts: {seen[-10:]}"
            time.sleep(0.2)
        assert scn.wait_exit(proc, 30) == 0

        assert_installed(scn, files)
        assert [r[2] for r in scn.reports()] == ["S", "D", "SDI"]
        assert any(t == "下载完成!" or t.endswith("秒后启动安装程序") for t in seen), seen
        # The link really dropped, many times (the last connections of a
        # run may end before their allowance).
        assert proxy.cuts >= game_bytes // (CUT_AFTER + SPREAD) // 2, (proxy.cuts, proxy.connections)
        sent = sum(int(r["bytes"]) for r in ng.requests())
        assert sent <= 1.1 * game_bytes, (sent, game_bytes, proxy.cuts)
    finally:
        proxy.stop()
        ng.stop()
