"""What stands in the way of a game file on the player's disk, with the real
Cv_Download.exe under Wine: a read-only outdated copy, a folder where a file
must go, a disk that fills during the download. Each is told with a text that
is true, nothing of the player's is deleted, and the next press goes on."""
import os
import shutil
import time

import pytest

from test_download import READY, SERVICE_PAGE, assert_installed, content, installer_bytes, landed, \
    small_fixed_drive, start_ready

CONTINUE_PICTURES = 135


def parked(scn):
    """The worker waits for a press: "下载暂停" and the continue pictures."""
    scn.wait_state("status", lambda s: s["text"] == "下载暂停", 30)
    assert scn.driver("state start")["pictures"] == CONTINUE_PICTURES


def publish_beside_theirs(scn, files: dict, theirs: dict):
    """Publishes `files` with the standard set-up, and makes a folder outside
    the download folder holding `theirs` (name: bytes), someone else's.
    Returns the folder and what it holds."""
    scn.publish(files)
    scn.standard_config()
    outside = scn.tmp / "outside"
    outside.mkdir()
    for name, data in theirs.items():
        (outside / name).write_bytes(data)
    return outside, {p.name: p.read_bytes() for p in outside.iterdir()}


def test_a_read_only_outdated_file_is_replaced_in_one_run(scn):
    files = {"data\\a.pak": content(300_000, 21), "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    old = landed(scn) / "data" / "a.pak"
    old.parent.mkdir(parents=True)
    old.write_bytes(b"an older version, copied from a disc")
    old.chmod(0o444)  # Wine shows it with FILE_ATTRIBUTE_READONLY
    proc = start_ready(scn)
    d = scn.driver
    d("click start")
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    assert [r[2] for r in scn.reports()] == ["S", "D", "SDI"]


# A folder at the partial file fails the transfer (the message, the service
# page, "E"); a folder at an outdated file blocks its deletion (the message
# alone). Either is told again on each press, never deleted, and once the
# player moves it away the download goes on.
@pytest.mark.parametrize("name, letters, pages", [
    ("a.pak.tmp", "SERERDI", [SERVICE_PAGE, SERVICE_PAGE]),
    ("a.pak", "SRRDI", []),
])
def test_a_folder_where_a_file_goes_is_told_on_each_press_and_kept(scn, name, letters, pages):
    files = {"data\\a.pak": content(300_000, 22), "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    folder = landed(scn) / "data" / name
    folder.mkdir(parents=True)
    (folder / "mine.txt").write_bytes(b"the player's")
    proc = start_ready(scn)
    d = scn.driver
    for _ in range(2):
        d("click start")
        box = d("msgbox 60000")
        assert box["found"] and box["owned"]
        assert box["text"] == f"C:\\CorvellaGame\\data\\{name}是一个文件夹!\n请移走或重命名该文件夹后重试!"
        d("answer ok")
        parked(scn)
        assert (folder / "mine.txt").read_bytes() == b"the player's"
    deadline = time.monotonic() + 15
    while len(scn.browser_log()) < len(pages) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert scn.browser_log() == pages

    moved = scn.tmp / "moved"
    shutil.move(str(folder), str(moved))
    d("click start")
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    assert (moved / "mine.txt").read_bytes() == b"the player's"
    assert [r[2] for r in scn.reports()] == ["S", "D", letters]


def test_a_linked_folder_on_the_way_is_a_file_in_the_way_and_nothing_is_written_through_it(scn):
    # Wine shows a Unix symbolic link to a folder as a reparse point (it can
    # make no junction: FSCTL_SET_REPARSE_POINT answers "not supported"). The
    # link leads to a copy of the listed file's right bytes: it is never
    # taken as current, and nothing is written or deleted there.
    files = {"data\\a.pak": content(300_000, 23), "Setup.exe": installer_bytes()}
    outside, before = publish_beside_theirs(scn, files, {"a.pak": files["data\\a.pak"],
                                                         "a.pak.tmp": b"someone else's"})
    link = landed(scn) / "data"
    link.parent.mkdir(parents=True)
    link.symlink_to(outside, target_is_directory=True)
    proc = start_ready(scn)
    d = scn.driver
    d("click start")
    box = d("msgbox 60000")
    assert box["found"] and box["owned"]
    assert box["text"] == "无法写入C:\\CorvellaGame\\data\\a.pak文件!\n请检查该文件后重试!"
    d("answer ok")
    parked(scn)
    assert {p.name: p.read_bytes() for p in outside.iterdir()} == before
    assert scn.browser_log() == []

    # The player puts a folder of its own in the link's place.
    link.unlink()
    link.mkdir()
    d("click start")
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    assert {p.name: p.read_bytes() for p in outside.iterdir()} == before
    assert [r[2] for r in scn.reports()] == ["S", "D", "SRDI"]


def test_a_game_folder_that_is_a_link_is_not_used_and_the_player_is_told(scn):
    # The link leads somewhere the player may not own: the first check writes
    # nothing there, forgets the folder and asks for another one.
    files = {"data\\a.pak": content(3_000, 29), "Setup.exe": installer_bytes()}
    outside, before = publish_beside_theirs(scn, files, {"theirs.bin": b"someone else's"})
    landed(scn).symlink_to(outside, target_is_directory=True)
    proc = scn.start()
    d = scn.driver
    assert d("find 30000")["found"]
    box = d("msgbox 60000")
    assert box["found"] and box["owned"]
    assert box["text"] == "下载路径不存在!\n请重新选择下载路径!"
    d("answer ok")
    scn.wait_state("start", READY)
    assert scn.state("status")["text"] == ""
    assert {p.name: p.read_bytes() for p in outside.iterdir()} == before
    assert [r["path"] for r in scn.server.requests() if r["path"].startswith("/game/")] == []
    assert proc.poll() is None


def test_a_disk_that_fills_during_the_download_is_told_as_full(scn, tmp_path):
    # D: is a fixed drive of 2 MiB; the player chooses a folder there. The
    # check finds room; then something else fills the drive.
    with small_fixed_drive(scn, tmp_path, "d", "2m") as small:
        (small / "mine").mkdir()
        files = {"big.bin": content(400_000, 24), "Setup.exe": installer_bytes()}
        scn.publish(files)
        scn.standard_config()
        proc = start_ready(scn)
        d = scn.driver
        d("click folder")
        assert d("folder D:\\mine")["ok"]
        assert d("state folder_label")["text"] == "保存路径:D:\\mine\\"
        # The choice's check has hidden the start button once it asks for update.txt.
        deadline = time.monotonic() + 60
        while len([r for r in scn.server.requests() if r["path"] == "/update.txt"]) < 2:
            assert time.monotonic() < deadline, "no check on the chosen folder"
            time.sleep(0.1)
        scn.wait_state("start", READY, 60)
        free = os.statvfs(small).f_bavail * os.statvfs(small).f_frsize
        filler = small / "filler.bin"
        filler.write_bytes(b"\0" * max(free - 100_000, 0))
        d("click start")
        box = d("msgbox 60000")
        assert box["found"] and box["text"] == "磁盘空间不足!\n请释放空间!"
        d("answer ok")
        parked(scn)
        filler.unlink()
        d("click start")
        assert scn.wait_exit(proc, 120) == 0
        for rel, data in files.items():
            assert (small / "mine" / rel).read_bytes() == data
        assert [r[2] for r in scn.reports()][-1] == "SERDI"
