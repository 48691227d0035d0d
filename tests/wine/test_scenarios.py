"""Scenarios of a player's download with the real Cv_Download.exe under Wine:
pauses, failures, server maintenance, untrusted manifests, an installer
replaced before it starts and a file the publisher changed after the check."""
import hashlib
import time

import pytest

import scenario
from test_download import READY, assert_installed, content, installer_bytes, landed, start_ready


def wait_partial(scn, name, at_least):
    partial = landed(scn) / name
    deadline = time.monotonic() + 60
    while not (partial.exists() and partial.stat().st_size >= at_least):
        assert time.monotonic() < deadline, "no partial file"
        time.sleep(0.1)
    return partial


def last_range(scn, path):
    heads = [r["headers"] for r in scn.server.requests() if r["path"] == path and "Range:" in r["headers"]]
    line = [l for l in heads[-1].split("\r\n") if l.startswith("Range: ")][0]
    return line[len("Range: "):]


def test_pause_and_resume_mid_file(scn):
    files = {"big.bin": content(3 * 1024 * 1024, 5), "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    scn.server.set_faults([{"path": "/game/big.bin", "when_range": True, "stall": 3,
                            "stall_after": 1024 * 1024, "once": True}])
    proc = start_ready(scn)
    d = scn.driver
    d("click start")
    wait_partial(scn, "big.bin.tmp", 512 * 1024)
    d("click start")  # pause
    st = scn.wait_state("status", lambda s: s["text"] == "下载暂停", 30)
    assert d("state start")["pictures"] == 135  # continue pictures
    assert d("msgbox 300")["found"] is False
    kept = (landed(scn) / "big.bin.tmp").stat().st_size
    time.sleep(1)
    assert (landed(scn) / "big.bin.tmp").stat().st_size == kept  # parked: nothing arrives
    d("click start")  # resume
    scn.wait_state("start", lambda s: s["pictures"] in (148, 195), 30)
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    assert [r[2] for r in scn.reports()] == ["S", "D", "SPRDI"]
    assert last_range(scn, "/game/big.bin") == f"bytes={kept}-"


def test_dropped_connection_is_resumed_by_itself(scn):
    files = {"big.bin": content(2 * 1024 * 1024, 6), "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    scn.server.set_faults([{"path": "/game/big.bin", "when_range": True, "drop_after": 700_000, "once": True}])
    proc = start_ready(scn)
    d = scn.driver
    d("click start")
    assert scn.wait_exit(proc, 120) == 0
    assert d("msgbox 0")["found"] is False
    assert scn.browser_log() == []
    assert_installed(scn, files)
    assert [r[2] for r in scn.reports()] == ["S", "D", "SDI"]
    assert last_range(scn, "/game/big.bin") == "bytes=700000-"


def test_busy_server_is_waited_for_with_the_retry_text(scn):
    files = {"big.bin": content(1024 * 1024, 7), "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    scn.server.set_faults([{"path": "/game/big.bin", "method": "GET", "status": 503, "retry_after": "4",
                            "once": True}])
    proc = start_ready(scn)
    d = scn.driver
    d("click start")
    scn.wait_state("status", lambda s: s["text"] == "速度:0KB/s 网络中断,正在重试", 10)
    waiting = time.monotonic()
    assert scn.wait_exit(proc, 120) == 0
    assert time.monotonic() - waiting >= 3, "Retry-After was not honoured"
    assert d("msgbox 0")["found"] is False
    assert_installed(scn, files)
    assert [r[2] for r in scn.reports()] == ["S", "D", "SDI"]
    assert len([r for r in scn.server.requests() if r["path"] == "/game/big.bin"]) == 3  # HEAD, 503, GET


def test_server_maintenance_ends_with_its_message(scn):
    scn.publish({"a.bin": b"a"}, flag="0")
    scn.standard_config()
    proc = scn.start()
    box = scn.driver("msgbox 30000")
    assert box["found"] and box["text"] == "服务器维护，暂时无可用更新!\n请稍后重新下载!"
    assert not box["owned"]
    titles = [w["title"] for w in scn.driver("windows")]
    assert "Corvella极速下载器" not in titles  # the main window is hidden
    scn.driver("answer ok")
    assert scn.wait_exit(proc, 30) == 0
    assert [r[2] for r in scn.reports()] == ["C"]


def test_unreachable_manifest_address_ends_with_its_message(scn):
    scn.write_config(update="http://127.0.0.1:9/update.txt", setup="http://127.0.0.1:9/setup.txt",
                     reg_key="CV_TEST", dir="CorvellaGame")
    proc = scn.start()
    box = scn.driver("msgbox 60000")
    assert box["found"] and box["text"] == "读取配置文件失败!\n请检查网络连接!"
    scn.driver("answer ok")
    assert scn.wait_exit(proc, 30) == 0
    assert [r[2] for r in scn.reports()] == ["C"]


def test_unsafe_paths_and_lines_without_a_usable_digest_are_skipped(scn):
    good = content(5000, 7)
    upper = content(4000, 8)
    files = {"good.bin": good, "upper.bin": upper, "Setup.exe": installer_bytes()}
    # An uppercase digest is not 32 lowercase hexadecimal digits: the line is no entry.
    scn.publish(files, digests={"upper.bin": hashlib.md5(upper).hexdigest().upper()})
    # Untrusted lines that try to leave the download folder.
    update = scn.server_root / "update.txt"
    evil = b"..\\evil.txt,%s\r\nC:\\evil2.txt,%s\r\n\\evil3.txt,%s\r\n" % ((hashlib.md5(b"x").hexdigest().encode(),) * 3)
    update.write_bytes(update.read_bytes() + evil)
    for name in ("evil.txt", "evil2.txt", "evil3.txt"):
        (scn.server_root / name).write_bytes(b"x")
    scn.standard_config()
    proc = start_ready(scn)
    scn.driver("click start")
    assert scn.wait_exit(proc, 120) == 0
    del files["upper.bin"]
    assert_installed(scn, files)
    assert not (landed(scn) / "upper.bin").exists()
    drive_c = scn.prefix.drive_c
    for name in ("evil.txt", "evil2.txt", "evil3.txt"):
        assert not (drive_c / name).exists() and not (scn.work / name).exists()
    assert not any("evil" in r["path"] or "upper" in r["path"] for r in scn.server.requests())

    # The next run finds every entry current and asks the server for none of them.
    scn.server.clear_log()
    scn.drop_driver()
    proc = start_ready(scn)
    assert scn.driver("state status")["text"] == "下载完成!"
    scn.driver("click start")
    assert scn.wait_exit(proc, 120) == 0
    assert [r["path"] for r in scn.server.requests()] == ["/update.txt", "/setup.txt"]


def browser_bytes():
    return (scenario.build_dir() / "tests" / "harness" / "test_browser.exe").read_bytes()


def test_installer_replaced_during_the_countdown_never_runs(scn):
    """Another program copied over Setup.exe while the countdown runs is never
    started: the installer is verified as it starts. The player is told to
    download again, and the next press checks the folder again, fetches the
    listed installer and starts it."""
    files = {"a.bin": content(200_000, 11), "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    proc = start_ready(scn)
    d = scn.driver
    d("click start")
    scn.wait_state("status", lambda s: s["text"] == "5秒后启动安装程序", 60)
    # The stand-in browser as the other program: run, it would log beside itself.
    setup = landed(scn) / "Setup.exe"
    setup.write_bytes(browser_bytes())
    box = d("msgbox 15000")
    assert box["found"] and box["text"] == "下载失败!\n请重新下载!", box
    d("answer ok")
    time.sleep(2)
    assert not (landed(scn) / "browser-log.txt").exists(), "the other program ran"
    assert not (landed(scn) / "installer-ran.txt").exists()
    assert proc.poll() is None
    assert scn.reg_value("CV_TEST") == "C:\\CorvellaGame\\"
    scn.wait_state("start", READY, 30)

    scn.server.clear_log()
    d("click start")
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    assert not (landed(scn) / "browser-log.txt").exists(), "the other program ran"
    fetched = [r["path"] for r in scn.server.requests() if r["path"].startswith("/game/")]
    assert set(fetched) == {"/game/Setup.exe"}, fetched
    assert [r[2] for r in scn.reports()] == ["S", "D", "D", "SDERDI"]


@pytest.mark.parametrize("change", ["bytes", "size"])
def test_file_changed_on_the_server_after_the_check_installs_with_its_new_bytes(scn, change):
    """The publisher replaces a file and update.txt after the check: the
    download fetches the manifests anew and goes on by itself, so that the
    one press installs the new bytes without a box."""
    old = {"big.bin": content(1_000_000, 21), "Setup.exe": installer_bytes()}
    scn.publish(old, sizes=True)
    scn.standard_config()
    proc = start_ready(scn)
    new = {"big.bin": content(1_000_000 if change == "bytes" else 1_200_000, 22), "Setup.exe": installer_bytes()}
    scn.publish(new, sizes=True)
    scn.server.clear_log()
    d = scn.driver
    d("click start")
    presses = 1
    deadline = time.monotonic() + 120
    while proc.poll() is None:
        assert time.monotonic() < deadline, "the program did not end"
        box = d("msgbox 500")
        if box["found"]:
            assert presses < 2, f"still not installed after two presses: {box}"
            d("answer ok")
            scn.wait_state("start", READY, 30)
            d("click start")
            presses += 1
    assert proc.wait() == 0
    assert_installed(scn, new)
    assert presses == 1
    assert [r["path"] for r in scn.server.requests()].count("/update.txt") == 1  # the check begun again
    assert [r[2] for r in scn.reports()] == ["S", "D", "SDI"]
