"""A hostile or broken server against the real Cv_Download.exe under Wine:
an endless body, a redirect loop, a slow drip, an error page answering the
size request and a cut-off manifest end in the usual outcomes, fill no disk
and leave the window answering."""
import hashlib
import time

from test_download import READY, assert_installed, content, installer_bytes, landed, start_ready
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
