"""The manifests as the real Cv_Download.exe under Wine fetches them: error
pages instead of the manifests, the installer line of setup.txt (names with
blanks and without ".exe" included), and maintenance whatever setup.txt
holds."""
import pytest

from test_download import READY, content, installer_bytes, landed, start_ready

FAILED = "读取配置文件失败!\n请检查网络连接!"
TITLE = "Corvella极速下载器"


def game(setup_name="Setup.exe"):
    return {"data\\a.pak": content(20_000, 11), setup_name: installer_bytes()}


def assert_installed(scn, files, installer, command):
    """Every file in place, no leftovers, and the installer ran with `command`."""
    root = landed(scn)
    for rel, data in files.items():
        assert root.joinpath(*rel.split("\\")).read_bytes() == data, rel
    assert [p for p in root.rglob("*") if p.suffix in (".tmp", ".des")] == []
    marker = root.joinpath(*installer.split("\\")).parent / "installer-ran.txt"
    assert marker.read_text("utf-8") == command


def ends_with_failed_fetch(scn, proc):
    """The failed-fetch message with both windows hidden, then the end with
    "C"; not one game file was asked for."""
    d = scn.driver
    box = d("msgbox 60000")
    assert box["found"] and box["text"] == FAILED
    assert not box["owned"]
    visible = d("windows")
    # Neither the main window nor the news page beside it stays on screen:
    # the box is the program's only visible window.
    assert [w for w in visible if w["title"] == TITLE] == []
    assert len([w for w in visible if w["class"] == "#32770"]) == 1, visible
    d("answer ok")
    assert scn.wait_exit(proc, 30) == 0
    assert [r[2] for r in scn.reports()] == ["C"]
    assert not [r for r in scn.server.requests() if r["path"].startswith("/game/")]
    assert not (landed(scn) / "data").exists()


ERROR_PAGES = [(name, status, body)
               for name in ("update.txt", "setup.txt")
               for status in (403, 404, 500)
               for body in ("html", "manifest-like")]


@pytest.mark.parametrize("name,status,body", ERROR_PAGES,
                         ids=[f"{n}-{s}-{b}" for n, s, b in ERROR_PAGES])
def test_error_page_instead_of_a_manifest_is_a_failed_fetch(scn, name, status, body):
    files = game()
    scn.publish(files)
    scn.standard_config()
    if body == "html":
        page = f"<html><head><title>{status}</title></head><body><h1>Error {status}</h1></body></html>\r\n"
    else:
        # Looks like an open manifest listing the installer.
        page = (scn.server_root / "update.txt").read_text("gbk")
    scn.server.set_faults([{"path": f"/{name}", "status": status, "body": page}])
    ends_with_failed_fetch(scn, scn.start())


SETUP_LINES = {
    # name: setup.txt, listed installer, command line the installer sees (None: failed fetch)
    "arguments": ("Setup.exe /S", "Setup.exe", '"C:\\CorvellaGame\\Setup.exe" /S'),
    "quoted": ('"Setup.exe" /S', "Setup.exe", '"C:\\CorvellaGame\\Setup.exe" /S'),
    "sub-folder": ("sub\\Setup.exe", "sub\\Setup.exe", '"C:\\CorvellaGame\\sub\\Setup.exe"'),
    "blank-in-the-name": ("Corvella Setup.exe /S", "Corvella Setup.exe",
                          '"C:\\CorvellaGame\\Corvella Setup.exe" /S'),
    "no-extension": ("Setup /S", "Setup.exe", '"C:\\CorvellaGame\\Setup.exe" /S'),
    "blanks-in-folder-and-name": ("sub dir\\Game Setup.exe -x", "sub dir\\Game Setup.exe",
                                  '"C:\\CorvellaGame\\sub dir\\Game Setup.exe" -x'),
    "outside": ("..\\..\\windows\\system32\\cmd.exe", "Setup.exe", None),
    "absolute": ("C:\\x\\Setup.exe", "Setup.exe", None),
}


@pytest.mark.parametrize("setup,listed,command", SETUP_LINES.values(), ids=SETUP_LINES.keys())
def test_installer_line(scn, setup, listed, command):
    files = game(listed)
    scn.publish(files, setup=setup + "\r\n")
    scn.standard_config()
    if command is None:
        ends_with_failed_fetch(scn, scn.start())
        assert not (scn.prefix.drive_c / "windows" / "system32" / "installer-ran.txt").exists()
        return
    proc = start_ready(scn)
    scn.driver("click start")
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files, listed, command)
    assert [r[2] for r in scn.reports()] == ["S", "D", "SDI"]
    assert scn.reg_value("CV_TEST") == ""


@pytest.mark.parametrize("setup", ["", "Other.exe /S\r\n"], ids=["blank", "unlisted"])
def test_maintenance_is_the_answer_whatever_setup_txt_holds(scn, setup):
    scn.publish(game(), setup=setup, flag="0")
    scn.standard_config()
    proc = scn.start()
    d = scn.driver
    box = d("msgbox 60000")
    assert box["found"] and box["text"] == "服务器维护，暂时无可用更新!\n请稍后重新下载!"
    assert not box["owned"]
    d("answer ok")
    assert scn.wait_exit(proc, 30) == 0
    assert [r[2] for r in scn.reports()] == ["C"]
    assert not [r for r in scn.server.requests() if r["path"].startswith("/game/")]


def test_installer_that_cannot_start_is_reported_and_offered_again(scn):
    # Listed, downloaded and in place, but no program.
    files = {"data\\a.pak": content(20_000, 12), "Setup.exe": b"not a program\r\n"}
    scn.publish(files)
    scn.standard_config()
    proc = start_ready(scn)
    d = scn.driver
    d("click start")
    box = d("msgbox 60000")
    assert box["found"] and box["text"] == "启动安装程序失败!\n文件已下载完成,请重新运行本程序进行安装!"
    assert box["owned"]
    d("answer ok")
    assert scn.wait_exit(proc, 30) == 0
    assert [r[2] for r in scn.reports()] == ["S", "D", "SDE"]
    assert scn.reg_value("CV_TEST") == "C:\\CorvellaGame\\"

    # The next run finds every file present and offers the installer again.
    scn.drop_driver()
    proc = scn.start()
    assert scn.driver("find 30000")["found"]
    st = scn.wait_state("start", READY)
    assert st["pictures"] == 195  # install pictures
    assert scn.driver("state status")["text"] == "下载完成!"
    scn.driver("click close")
    assert scn.driver("msgbox 10000")["found"]
    scn.driver("answer ok")
    assert scn.wait_exit(proc, 30) == 0
