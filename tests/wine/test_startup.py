"""Start-up, the single-instance guard and the exit routine, with the real
Cv_Download.exe under Wine."""
import time

import pytest

from scenario import APP_TITLE

CLOSE_QUESTION = "下载未完成,是否仍要关闭?"


def confirm_close(scn, how="button"):
    d = scn.driver
    if how == "button":
        d("click close")
    else:
        d("syskey 115")  # Alt+F4
    box = d("msgbox 10000")
    assert box["found"], box
    assert box["caption"] == "关闭"
    assert box["text"] == CLOSE_QUESTION
    assert box["buttons"] == [1, 2]
    d("answer ok")
    return time.monotonic()


GAME = {"data\\a.bin": b"a" * 1000, "Setup.exe": b"installer"}  # a manifest lists its installer


def test_second_copy_with_same_config_ends_silently(scn):
    scn.publish(GAME)
    scn.standard_config(reg_key="CV_SAME")
    first = scn.start()
    assert scn.driver("find 30000")["found"]
    second = scn.start()
    assert scn.wait_exit(second, 30) == 0
    # No second window appeared and the first runs on.
    titles = [w["title"] for w in scn.driver("windows")]
    assert titles.count(APP_TITLE) == 1
    assert first.poll() is None


def test_copies_with_different_reg_key_both_run(scn, tmp_path):
    scn.publish(GAME)
    scn.standard_config(reg_key="CV_ONE")
    other = tmp_path / "other"
    scn.install(other)
    scn.standard_config(other, reg_key="CV_TWO")
    a = scn.start()
    assert scn.driver("find 30000")["found"]
    b = scn.start(other)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        titles = [w["title"] for w in scn.driver("windows")]
        if titles.count(APP_TITLE) == 2:
            break
        time.sleep(0.2)
    assert titles.count(APP_TITLE) == 2
    assert a.poll() is None and b.poll() is None


def test_without_config_the_mutex_is_CV_DOWNLOAD(scn, tmp_path):
    first = scn.start()  # no config.ini: no manifest address, the check fails
    box = scn.driver("msgbox 30000")
    assert box["found"] and box["text"] == "读取配置文件失败!\n请检查网络连接!"
    assert not box["owned"]
    other = tmp_path / "other"
    scn.install(other)
    scn.write_config(other, reg_key="CV_DOWNLOAD")
    second = scn.start(other)
    assert scn.wait_exit(second, 30) == 0
    assert first.poll() is None
    scn.driver("answer ok")
    assert scn.wait_exit(first, 30) == 0
    assert [r[2] for r in scn.reports()] == ["C"]


@pytest.mark.parametrize("how", ["button", "altf4"])
def test_close_reports_log_with_C_and_ends_with_code_0_after_2s(scn, how):
    scn.publish(GAME)
    scn.standard_config(reg_key="CV_CLOSE")
    (scn.work / "update.txt").write_text("stale")
    (scn.work / "setup.txt").write_text("stale")
    proc = scn.start()
    assert scn.driver("find 30000")["found"]
    answered = confirm_close(scn, how)
    assert scn.driver("gone 5000")["gone"]
    code = scn.wait_exit(proc, 30)
    elapsed = time.monotonic() - answered
    assert code == 0
    assert 1.8 <= elapsed < 8, elapsed
    assert scn.reports() == [[".//sysinfo.ini", "1.0.0", "C", "5", "10", "0"]]
    # Only the download folder's manifests are deleted, never the program folder's files.
    assert (scn.work / "update.txt").read_text() == "stale"
    assert (scn.work / "setup.txt").read_text() == "stale"
    assert not (scn.prefix.drive_c / "CorvellaGame" / "update.txt").exists()


def test_close_without_library_ends_the_same_way(tmp_path):
    import scenario
    s = scenario.Scenario(tmp_path, qolt=False)
    try:
        s.publish(GAME)
        s.standard_config()
        proc = s.start()
        assert s.driver("find 30000")["found"]
        answered = confirm_close(s)
        assert s.wait_exit(proc, 30) == 0
        assert time.monotonic() - answered >= 1.8
        assert s.reports() == []
    finally:
        s.close()


def test_cancelled_close_and_enter_escape_change_nothing(scn):
    scn.publish(GAME)
    scn.standard_config()
    proc = scn.start()
    d = scn.driver
    assert d("find 30000")["found"]
    d("key 13")
    d("key 27")
    d("click close")
    assert d("msgbox 10000")["found"]
    d("answer cancel")
    time.sleep(0.5)
    assert proc.poll() is None
    assert d("state folder_label")["text"] == "保存路径:C:\\CorvellaGame\\"
