"""Several files at once with the real Cv_Download.exe under Wine: the
transfers really run side by side through WinINet, a close half-way keeps
every partial file for the next run, which resumes each by Range, and a kill
at any moment never leaves a wrong file under a final name."""
import re
import time

from test_closing import kill_twice_then_finish, restart, wait_for
from test_download import assert_installed, content, installer_bytes, landed, start_ready


def game_requests(scn):
    return [r for r in scn.server.requests() if r["method"] == "GET" and r["path"].startswith("/game/")]


def size_of(path):
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return 0


def test_as_many_requests_at_once_as_connections(scn):
    files = {f"f{i}.bin": content(50_000, 20 + i) for i in range(10)}
    files["Setup.exe"] = installer_bytes()
    scn.publish(files)
    scn.standard_config(connections="8")
    # Every file's answer waits: the transfers can only be side by side.
    scn.server.set_faults([{"path": f"/game/f{i}.bin", "method": "GET", "stall": 20} for i in range(10)])
    proc = start_ready(scn)
    scn.server.clear_log()
    scn.driver("click start")
    wait_for(lambda: len({r["path"] for r in game_requests(scn)}) >= 8, 60, "fewer than 8 transfers at once")
    scn.driver("click start")  # pause: every waiting transfer stops
    scn.wait_state("status", lambda s: s["text"] == "下载暂停", 30)
    assert {r["path"] for r in game_requests(scn)} == {f"/game/f{i}.bin" for i in range(8)}
    assert len({r["conn"] for r in game_requests(scn)}) == 8

    scn.server.set_faults([])
    scn.driver("click start")
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    assert [r[2] for r in scn.reports()] == ["S", "D", "SPRDI"]


def test_close_half_way_with_several_transfers_and_the_next_run_resumes_each_partial_file(scn):
    big = {f"big{i}.bin": content(3 * 1024 * 1024, 30 + i) for i in range(4)}
    files = {**big, "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config(connections="3")
    scn.server.set_faults([{"path": f"/game/{rel}", "method": "GET", "rate": 500_000} for rel in big])
    proc = start_ready(scn)
    d = scn.driver
    d("click start")
    root = landed(scn)
    wait_for(lambda: all(size_of(root / f"big{i}.bin.tmp") >= 256 * 1024 for i in range(3)), 60,
             "three transfers did not run side by side")
    d("click close")
    assert d("msgbox 10000")["text"] == "下载未完成,是否仍要关闭?"
    d("answer ok")
    assert scn.wait_exit(proc, 30) == 0
    assert [r[2] for r in scn.reports()] == ["S", "SC"]
    assert scn.reg_value("CV_TEST") == "C:\\CorvellaGame\\"
    kept = {}
    for rel, data in big.items():
        assert not (root / rel).exists(), rel
        partial = root / (rel + ".tmp")
        if partial.exists():
            got = partial.read_bytes()
            assert got == data[:len(got)], rel
            if 0 < len(got) < len(data):
                kept[rel] = len(got)
    assert len(kept) >= 3, kept

    scn.server.set_faults([])
    proc = restart(scn)
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    assert [r[2] for r in scn.reports()][2:] == ["B", "D", "BDI"]
    for rel, n in kept.items():
        ranges = [r["headers"] for r in scn.server.requests() if r["path"] == f"/game/{rel}"]
        assert any(re.search(rf"\r\nRange: bytes={n}-", "\r\n" + h) for h in ranges), (rel, n, ranges)


def test_killed_twice_with_several_transfers_never_leaves_a_wrong_final_file(scn):
    files = {f"data\\part{i}.bin": content(1_200_000, 40 + i) for i in range(10)}
    files["Setup.exe"] = installer_bytes()
    scn.publish(files)
    scn.standard_config(connections="4")
    # About 6 s for the whole set, four files at a time.
    scn.server.set_faults([{"path": "*", "method": "GET", "when_range": True, "rate": 500_000}])
    # Killed while at least two files are on their way.
    kill_twice_then_finish(
        scn, files, longest_wait=3.0,
        transferring=lambda requests: len({r["path"] for r in requests if "Range:" in r["headers"]}) >= 2)
