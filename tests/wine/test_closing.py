"""Ending the program from outside its window, and being ended abruptly, with
the real Cv_Download.exe under Wine: WM_CLOSE (the task bar's "Close window",
"End task", taskkill without /f) takes the close command's way; a killed
process never leaves a wrong file under a final name and the next run goes on
from what is on disk."""
import os
import random
import signal
import subprocess
import time

import pytest

import winehost
from test_download import READY, assert_installed, content, installer_bytes, landed, small_fixed_drive, start_ready

CLOSE_QUESTION = "下载未完成,是否仍要关闭?"


def post_close_and_confirm(scn, proc, answer="ok"):
    d = scn.driver
    d("post-close")
    box = d("msgbox 10000")
    assert box["found"], box
    assert (box["caption"], box["text"], box["buttons"]) == ("关闭", CLOSE_QUESTION, [1, 2])
    d(f"answer {answer}")
    if answer == "ok":
        assert scn.wait_exit(proc, 30) == 0


def restart(scn):
    scn.drop_driver()
    scn.server.clear_log()
    return scn.start()


def wait_for(cond, timeout=60, what="condition"):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def partial_size(path):
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return 0


def test_close_from_outside_during_the_check_asks_once_and_cancel_changes_nothing(scn):
    files = {f"f{i}.bin": content(2000, i) for i in range(20)}
    files["Setup.exe"] = installer_bytes()
    scn.publish(files)
    scn.standard_config()
    # Every size query is slow, so that the check runs for about ten seconds.
    scn.server.set_faults([{"path": f"/game/f{i}.bin", "latency": 0.5, "once": True} for i in range(20)])
    proc = scn.start()
    d = scn.driver
    assert d("find 30000")["found"]
    scn.wait_state("status", lambda s: s["text"] == "检测中...约3-5分钟", 30)
    wait_for(lambda: (landed(scn) / "update.txt").exists(), 30, "no manifest fetched")

    # Two requests while the question is open give one question; Cancel leaves the window.
    d("post-close")
    post_close_and_confirm(scn, proc, "cancel")
    assert d("msgbox 1000")["found"] is False
    assert proc.poll() is None
    assert d("state folder_label")["text"] == "保存路径:C:\\CorvellaGame\\"

    # The check still runs: it holds "update.txt" when the close comes.
    assert d("state status")["text"] == "检测中...约3-5分钟"
    post_close_and_confirm(scn, proc)
    assert [r[2] for r in scn.reports()] == ["C"]
    assert not (landed(scn) / "update.txt").exists()
    assert not (landed(scn) / "setup.txt").exists()
    assert scn.reg_value("CV_TEST") in (None, "")


@pytest.mark.parametrize("state", ["transfer", "paused"])
def test_close_from_outside_mid_download_and_the_next_run_resumes(scn, state):
    files = {"a.bin": content(300_000, 1), "big.bin": content(8 * 1024 * 1024, 2), "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    scn.server.set_faults([{"path": "/game/big.bin", "when_range": True, "rate": 1_000_000}])
    proc = start_ready(scn)
    d = scn.driver
    d("click start")
    partial = landed(scn) / "big.bin.tmp"
    wait_for(lambda: partial_size(partial) >= 1024 * 1024, 60, "no partial file")
    letters = "S"
    if state == "paused":
        d("click start")
        scn.wait_state("status", lambda s: s["text"] == "下载暂停", 30)
        letters += "P"
    post_close_and_confirm(scn, proc)
    assert [r[2] for r in scn.reports()] == ["S", letters + "C"]
    assert scn.reg_value("CV_TEST") == "C:\\CorvellaGame\\"
    assert not (landed(scn) / "big.bin").exists()
    assert not (landed(scn) / "update.txt").exists()
    kept = partial.stat().st_size
    assert 1024 * 1024 <= kept < len(files["big.bin"])

    scn.server.set_faults([])
    proc = restart(scn)
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    assert [r[2] for r in scn.reports()][2:] == ["B", "D", "BDI"]
    ranges = [r["headers"] for r in scn.server.requests() if r["path"] == "/game/big.bin"]
    assert any(f"Range: bytes={kept}-\r\n" in h for h in ranges), ranges


def kill_hard(proc):
    with_group = True
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        with_group = False
    proc.wait(30)
    return with_group


def kill_twice_then_finish(scn, files, transferring, longest_wait):
    """Kills the program twice at a random moment once `transferring` holds for
    the server's log, then lets a third run finish: no final-named file ever
    holds wrong bytes, and everything ends installed."""
    seed = int(os.environ.get("CV_KILL_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    root = landed(scn)

    def check_final_files(when):
        for rel, data in files.items():
            p = root.joinpath(*rel.split("\\"))
            if p.exists():
                assert p.read_bytes() == data, f"{rel} wrong after {when} (seed {seed})"

    proc = start_ready(scn)
    scn.server.clear_log()
    scn.driver("click start")
    for run in (1, 2):
        wait_for(lambda: transferring(scn.server.requests()), 60, f"run {run}: no transfer")
        time.sleep(rng.uniform(0.0, longest_wait))
        assert proc.poll() is None, f"run {run} ended before the kill (seed {seed})"
        kill_hard(proc)
        check_final_files(f"kill {run}")
        assert scn.reg_value("CV_TEST") == "C:\\CorvellaGame\\"
        all_in_place = all(root.joinpath(*rel.split("\\")).exists() for rel in files)
        proc = restart(scn)  # the saved folder: the check starts the download by itself

    scn.server.set_faults([])
    if all_in_place:
        # The second kill came in the installer's countdown: with every file
        # in place the run offers the installer and starts nothing by itself.
        assert scn.driver("find 30000")["found"]
        scn.wait_state("status", lambda st: st["text"] == "下载完成!")
        scn.wait_state("start", READY)
        scn.driver("click start")
    assert scn.wait_exit(proc, 120) == 0
    check_final_files("the third run")
    assert_installed(scn, files)
    # The last download's report, then this run's: it resumed ("BDI"), or
    # found everything in place and only started the installer ("I").
    assert [r[2] for r in scn.reports()][-2:] == ["D", "I" if all_in_place else "BDI"]


def test_killed_twice_at_random_moments_never_leaves_a_wrong_final_file(scn):
    files = {f"data\\part{i}.bin": content(1_200_000, 10 + i) for i in range(6)}
    files["Setup.exe"] = installer_bytes()
    scn.publish(files)
    scn.standard_config(connections="1")  # one file after another
    # About 4 s for the whole set: room for kills in the middle of a transfer.
    scn.server.set_faults([{"path": "*", "when_range": True, "rate": 2_000_000}])
    kill_twice_then_finish(scn, files, transferring=lambda requests: any("Range:" in r["headers"] for r in requests),
                           longest_wait=2.5)


def test_a_chosen_folder_on_a_small_drive_is_never_moved_to_another(scn, tmp_path):
    # D: is a fixed drive of 1 MiB after C:; the automatic folder lies on C:.
    with small_fixed_drive(scn, tmp_path, "d") as small:
        (small / "mine").mkdir()
        scn.publish({"big.bin": content(2 * 1024 * 1024, 4), "Setup.exe": installer_bytes()})
        scn.standard_config()
        proc = start_ready(scn)
        d = scn.driver
        assert d("state folder_label")["text"] == "保存路径:C:\\CorvellaGame\\"
        d("click folder")
        assert d("folder D:\\mine")["ok"]
        box = d("msgbox 60000")
        assert box["found"] and box["text"] == "磁盘空间不足，请重新选择下载目录!", box
        assert d("state folder_label")["text"] == "请设置下载路径"
        d("answer ok")
        assert proc.poll() is None


def set_saved_folder(scn, name: str, value: str) -> None:
    """Writes the saved download folder into the registry view the program uses."""
    key = r"HKEY_LOCAL_MACHINE\SOFTWARE\Kestrom\CV\Download"
    if winehost.pe_machine(scn.exe) == "i686":
        key = r"HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Kestrom\CV\Download"
    escaped = value.replace("\\", "\\\\")
    text = "\r\n".join(["Windows Registry Editor Version 5.00", "", f"[{key}]", f'"{name}"="{escaped}"', ""])
    reg = scn.tmp / "saved.reg"
    reg.write_text(text, encoding="utf-16")
    subprocess.run([winehost.WINE64, "regedit", "/S", str(reg)], env=scn.prefix.env(), timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_a_saved_folder_of_259_characters_is_restored(scn):
    # C:\ + 200 + \ + 54 + \ = 259 characters, the most a 260-character buffer holds.
    outer, inner = "a" * 200, "b" * 54
    folder = f"C:\\{outer}\\{inner}\\"
    assert len(folder) == 259
    (scn.prefix.drive_c / outer / inner).mkdir(parents=True)
    scn.publish({"x.bin": b"x"})
    scn.standard_config()
    set_saved_folder(scn, "CV_TEST", folder)
    assert scn.reg_value("CV_TEST") == folder
    proc = scn.start()
    assert scn.driver("find 30000")["found"]
    scn.wait_state("folder_label", lambda s: s["text"] == "保存路径:" + folder, 30)
    assert not (scn.prefix.drive_c / "CorvellaGame").exists()  # no automatic choice was made
