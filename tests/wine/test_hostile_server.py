"""A hostile or broken server against the real Cv_Download.exe under Wine:
an endless body (of a known size, and of none on a small drive), a redirect
loop, a slow drip, an error page answering the size request and a cut-off
manifest end in the usual outcomes, fill no disk and leave the window
answering."""
import hashlib
import os
import threading
import time

from test_download import READY, assert_installed, content, installer_bytes, landed, small_fixed_drive, start_ready
from test_local_files import parked
from test_manifests import ends_with_failed_fetch

NETWORK_FAILED = "下载失败!\n请检查网络连接后重试!"
DOWNLOADING = 148  # the start button's pause pictures


def test_endless_body_fills_no_disk_and_ends_in_the_network_failure(scn):
    files = {"big.bin": content(300_000, 1), "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    # 206 without a length, the file's bytes, then bytes without end.
    scn.server.set_faults([{"path": "/game/big.bin", "when_range": True, "endless": True, "no_length": True}])
    proc = start_ready(scn)
    d = scn.driver
    d("click start")
    box = d("msgbox 60000")
    assert box["found"] and box["text"] == NETWORK_FAILED, box
    partial = landed(scn) / "big.bin.tmp"
    assert partial.read_bytes() == files["big.bin"], "cut at the file's size"
    assert proc.poll() is None


DISK_FULL = "磁盘空间不足!\n请释放空间!"
MiB = 1024 * 1024


def press_and_watch_the_free_space(scn, drive) -> tuple[dict, int]:
    """Presses start and, until a box shows, watches the drive's free space.
    Returns the box and the least free space seen."""
    least = [os.statvfs(drive).f_bavail * os.statvfs(drive).f_frsize]
    done = threading.Event()

    def watch():
        while not done.is_set():
            st = os.statvfs(drive)
            least[0] = min(least[0], st.f_bavail * st.f_frsize)
            time.sleep(0.002)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        scn.driver("click start")
        box = scn.driver("msgbox 60000")
    finally:
        done.set()
        watcher.join()
    return box, least[0]


def test_endless_body_of_unknown_size_on_a_small_drive_leaves_the_reserve_free(scn, tmp_path):
    # D: is a fixed drive of 96 MiB, where the player chooses the folder; its
    # reserve is 64 MiB (more than 1 % of it). The size request is refused,
    # and the body names no length and never ends.
    reserve = 64 * MiB
    with small_fixed_drive(scn, tmp_path, "d", "96m") as small:
        (small / "mine").mkdir()
        scn.publish({"big.bin": content(300_000, 6), "Setup.exe": installer_bytes()})
        scn.standard_config()
        scn.server.set_faults([{"path": "/game/big.bin", "method": "HEAD", "status": 403},
                               {"path": "/game/big.bin", "endless": True, "no_length": True}])
        proc = start_ready(scn)
        d = scn.driver
        d("click folder")
        assert d("folder D:\\mine")["ok"]
        deadline = time.monotonic() + 60
        while len([r for r in scn.server.requests() if r["path"] == "/update.txt"]) < 2:
            assert time.monotonic() < deadline, "no check on the chosen folder"
            time.sleep(0.1)
        scn.wait_state("start", READY, 60)
        partial = small / "mine" / "big.bin.tmp"
        for press in (1, 2):
            scn.server.clear_log()
            box, least = press_and_watch_the_free_space(scn, small)
            assert box["found"] and box["text"] == DISK_FULL, (press, box)
            assert least >= reserve, f"press {press}: {least / MiB:.1f} MiB free at the least"
            assert least < reserve + 16 * MiB, f"press {press}: the body stopped {least / MiB:.1f} MiB short"
            assert not partial.exists(), "the bytes of no known length are not kept"
            # Each press asks for the body from its start: nothing of the last one is continued.
            gets = [r["headers"] for r in scn.server.requests() if r["path"] == "/game/big.bin" and r["method"] == "GET"]
            assert gets and all("Range:" not in h for h in gets), gets
            d("answer ok")
            parked(scn)
        assert proc.poll() is None


def test_update_txt_redirecting_to_itself_is_a_failed_fetch(scn):
    scn.publish({"data\\a.pak": content(20_000, 2), "Setup.exe": installer_bytes()})
    scn.standard_config()
    scn.server.set_faults([{"path": "/update.txt", "redirect": "/update.txt"}])
    began = time.monotonic()
    proc = scn.start()
    ends_with_failed_fetch(scn, proc)
    assert time.monotonic() - began < 120
    asked = [r for r in scn.server.requests() if r["path"] == "/update.txt"]
    assert len(asked) == 6, "the request and five redirects, no more"


def test_size_request_answered_403_still_downloads_the_right_bytes(scn):
    files = {"data\\a.pak": content(600_000, 3), "readme.txt": b"Corvella\r\n", "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    scn.server.set_faults([{"path": "*", "method": "HEAD", "status": 403,
                            "body": "<html><body><h1>403 Forbidden</h1></body></html>\r\n"}])
    proc = start_ready(scn)
    scn.driver("click start")
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)


def test_update_txt_cut_half_way_is_a_failed_fetch(scn):
    # The installer comes first, so that the half that arrives still names it.
    files = {"Setup.exe": installer_bytes()}
    files.update({f"data\\part{i:03}.pak": content(1000 + i, 100 + i) for i in range(60)})
    scn.publish(files)
    scn.standard_config()
    size = (scn.server_root / "update.txt").stat().st_size
    scn.server.set_faults([{"path": "/update.txt", "drop_after": size // 2}])
    proc = scn.start()
    ends_with_failed_fetch(scn, proc)


def test_a_drip_lets_the_pause_button_answer_within_a_second(scn):
    files = {"big.bin": content(300_000, 4), "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    scn.server.set_faults([{"path": "/game/big.bin", "when_range": True, "drip": 20}])
    proc = start_ready(scn)
    d = scn.driver
    d("click start")
    scn.wait_state("start", lambda s: s["pictures"] == DOWNLOADING, 30)
    time.sleep(2)  # the transfer is waiting for the next byte
    pressed = time.monotonic()
    d("click start")
    # The worker shows the pause text once the transfer has stopped and it parks.
    scn.wait_state("status", lambda s: s["text"] == "下载暂停", 15)
    assert time.monotonic() - pressed < 5, "a pause must not wait for the next byte (20 s away)"
    assert proc.poll() is None


def test_a_partial_file_whose_size_the_server_does_not_tell_is_continued(scn):
    big = content(2 * 1024 * 1024, 5)
    files = {"big.bin": big, "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    folder = landed(scn)
    folder.mkdir(parents=True, exist_ok=True)
    half = len(big) // 2
    (folder / "big.bin.tmp").write_bytes(big[:half])
    (folder / "big.bin.des").write_bytes(hashlib.md5(big).hexdigest().encode())
    # The check learns the size; the download's own requests are answered without a length.
    scn.server.set_faults([{"path": "/game/big.bin", "skip": 1, "chunked": True}])
    proc = start_ready(scn)
    scn.driver("click start")
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    asked = [r["headers"] for r in scn.server.requests() if r["path"] == "/game/big.bin" and r["method"] == "GET"]
    assert len(asked) == 1 and f"Range: bytes={half}-\r\n" in asked[0], asked
