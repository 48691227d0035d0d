"""The whole download with the real Cv_Download.exe under Wine: the check,
the transfer through WinINet, the registry, the reports and the installer."""
import contextlib
import hashlib
import subprocess
import time
from pathlib import Path

import pytest

import scenario

READY = lambda st: st["visible"] and st["enabled"]  # noqa: E731
SERVICE_PAGE = "http://kf.kestrom.com/corvella/"


def start_ready(scn):
    """Starts the program and waits until the first check has made it ready."""
    proc = scn.start()
    assert scn.driver("find 30000")["found"]
    scn.wait_state("start", READY)
    return proc


def close_half_way(scn, partial_name="big.bin.tmp", at_least=512 * 1024, while_downloading=None):
    """Starts the program, starts the download, and once the partial file holds
    `at_least` bytes closes the program with the close button (confirmed).
    Returns the partial file's path."""
    proc = start_ready(scn)
    d = scn.driver
    d("click start")
    partial = landed(scn) / partial_name
    deadline = time.monotonic() + 60
    while not (partial.exists() and partial.stat().st_size >= at_least):
        assert time.monotonic() < deadline, "no partial file"
        time.sleep(0.2)
    if while_downloading:
        while_downloading(d)
    d("click close")
    assert d("msgbox 10000")["text"] == "下载未完成,是否仍要关闭?"
    d("answer ok")
    assert scn.wait_exit(proc, 30) == 0
    return partial


def installer_bytes() -> bytes:
    return (scenario.build_dir() / "tests" / "harness" / "test_installer.exe").read_bytes()


def content(n: int, seed: int) -> bytes:
    return hashlib.shake_256(seed.to_bytes(4, "little")).digest(n)


def game_files() -> dict:
    return {
        "data\\sub\\a.pak": content(600_000, 1),
        "中文\\图标.txt": content(1000, 2),
        "readme.txt": b"Corvella\r\n",
        "Setup.exe": installer_bytes(),
    }


def landed(scn, folder="CorvellaGame") -> Path:
    return scn.prefix.drive_c / folder


def assert_installed(scn, files: dict, folder="CorvellaGame"):
    root = landed(scn, folder)
    for rel, data in files.items():
        p = root.joinpath(*rel.split("\\"))
        assert p.read_bytes() == data, rel
    left = [p for p in root.rglob("*") if p.suffix in (".tmp", ".des")]
    assert left == []
    ran = (root / "installer-ran.txt").read_text("utf-8")
    assert ran.startswith('"C:\\' + folder + '\\Setup.exe"'), ran


def next_run_resumes_and_installs(scn, files: dict):
    """Starts the program again after a close half-way: it restores the folder,
    resumes by itself ("B") and starts the installer."""
    scn.drop_driver()
    proc = scn.start()
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    assert [r[2] for r in scn.reports()][2:] == ["B", "D", "BDI"]


def test_first_run_downloads_everything_and_starts_the_installer(scn):
    files = game_files()
    scn.publish(files, setup="Setup.exe\r\n")
    scn.standard_config()
    (scn.work / "sysinfo.ini").write_bytes(b"[machine]\r\n")
    proc = scn.start()
    d = scn.driver
    assert d("find 30000")["found"]
    scn.wait_state("start", READY)
    assert d("state folder_label")["text"] == "保存路径:C:\\CorvellaGame\\"
    assert d("state folder")["visible"]
    d("click start")
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    assert (landed(scn) / "sysinfo.ini").read_bytes() == b"[machine]\r\n"
    assert [r[2] for r in scn.reports()] == ["S", "D", "SDI"]
    assert scn.reg_value("CV_TEST") == ""


def test_a_run_after_the_download_asks_the_server_for_no_file(scn):
    """A run after a finished download finds every file current (the digest
    record vouches for them) without asking the server for any of them."""
    files = game_files()
    scn.publish(files, setup="Setup.exe\r\n")
    scn.standard_config()
    proc = start_ready(scn)
    scn.driver("click start")
    assert scn.wait_exit(proc, 120) == 0
    assert (landed(scn) / "cvdigest.dat").exists()
    scn.server.clear_log()

    proc = start_ready(scn)
    d = scn.driver
    assert d("state status")["text"] == "下载完成!"
    assert d("state percent")["text"] == "100%"
    assert [r["path"] for r in scn.server.requests()] == ["/update.txt", "/setup.txt"]
    d("click start")
    assert scn.wait_exit(proc, 60) == 0
    assert_installed(scn, files)


def test_close_mid_download_and_the_next_run_resumes_by_itself(scn):
    files = {"big.bin": content(3 * 1024 * 1024, 3), "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    # The transfer stalls after 1 MiB: the user closes the program there.
    scn.server.set_faults([{"path": "/game/big.bin", "when_range": True, "stall": 60,
                            "stall_after": 1024 * 1024}])
    def pause_pictures_shown(d):
        assert d("state start")["pictures"] == 148  # pause pictures while downloading

    partial = close_half_way(scn, while_downloading=pause_pictures_shown)
    assert [r[2] for r in scn.reports()] == ["S", "SC"]
    assert scn.reg_value("CV_TEST") == "C:\\CorvellaGame\\"
    kept = partial.stat().st_size
    assert 0 < kept < len(files["big.bin"])

    scn.server.set_faults([])
    scn.server.clear_log()
    next_run_resumes_and_installs(scn, files)
    ranges = [r["headers"] for r in scn.server.requests() if r["path"] == "/game/big.bin"]
    assert any(f"Range: bytes={kept}-\r\n" in h for h in ranges), ranges


@contextlib.contextmanager
def small_fixed_drive(scn, tmp_path, letter: str, size: str = "1m"):
    """Makes `letter` a fixed drive of `size` (a tmpfs) for the block; yields its folder on the host."""
    small = tmp_path / "small"
    small.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(small)]).returncode != 0:
        pytest.skip("cannot mount a small drive here")
    try:
        scn.link_drive(letter, small)
        scn.set_drive_types({letter: "hd"})
        yield small
    finally:
        scn.prefix.stop_server()
        subprocess.run(["umount", "-l", str(small)])


def test_too_little_space_on_the_automatic_folder_moves_to_the_next_fixed_drive(scn, tmp_path):
    # A: is a fixed drive of 1 MiB and comes first in the drive list.
    with small_fixed_drive(scn, tmp_path, "a") as small:
        files = {"big.bin": content(2 * 1024 * 1024, 4), "Setup.exe": installer_bytes()}
        scn.publish(files)
        scn.standard_config()
        proc = scn.start()
        d = scn.driver
        assert d("find 30000")["found"]
        scn.wait_state("folder_label", lambda st: st["text"] == "保存路径:C:\\CorvellaGame\\", 90)
        scn.wait_state("start", READY, 90)
        assert d("msgbox 500")["found"] is False
        assert (small / "CorvellaGame").is_dir()  # the first choice was made, then left
        d("click start")
        assert scn.wait_exit(proc, 120) == 0
        assert_installed(scn, files)
