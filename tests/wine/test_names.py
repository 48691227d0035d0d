"""Names that Windows folds together, with the real Cv_Download.exe under
Wine and its six transfers: a second line of one file (another case, another
digest) and a device name are passed over, so that the set installs after
one press without a message box."""
import hashlib

from test_download import assert_installed, content, installer_bytes, landed, start_ready


def publish_with_lines(scn, files: dict, lines: list[str]) -> None:
    """Publishes `files`, then appends the entry lines `lines` to update.txt
    as they are written (the publisher's mistakes)."""
    scn.publish(files)
    update = scn.server_root / "update.txt"
    update.write_bytes(update.read_bytes() + "".join(line + "\r\n" for line in lines).encode("gbk"))
    scn.standard_config()


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def installs_after_one_press(scn, files: dict) -> None:
    proc = start_ready(scn)
    scn.driver("click start")
    # A message box would hold the program: it ends by itself only when none came.
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    assert [r[2] for r in scn.reports()] == ["S", "D", "SDI"]


def game_requests(scn) -> list[str]:
    return [r["path"] for r in scn.server.requests() if r["path"].startswith("/game/")]


def test_a_case_only_duplicate_is_one_file(scn):
    big = content(8 * 1024 * 1024, 41)
    files = {"data\\big.pak": big, "Setup.exe": installer_bytes()}
    publish_with_lines(scn, files, ["DATA\\BIG.PAK," + md5(big)])
    installs_after_one_press(scn, files)
    assert "/game/DATA/BIG.PAK" not in game_requests(scn)
    assert not (landed(scn) / "data" / "big.pak.tmp").exists()


def test_a_file_listed_twice_with_two_digests_keeps_the_first(scn):
    c = content(8 * 1024 * 1024, 42)
    files = {"c.pak": c, "Setup.exe": installer_bytes()}
    publish_with_lines(scn, files, ["c.pak," + md5(b"another c.pak")])
    installs_after_one_press(scn, files)
    assert game_requests(scn).count("/game/c.pak") <= 2  # its size, its transfer: once


def test_a_device_name_among_the_entries_is_passed_over(scn):
    files = {"readme.txt": b"Corvella\r\n" * 100, "Setup.exe": installer_bytes()}
    sound = content(10_000, 43)
    (scn.server_root / "game").mkdir(parents=True, exist_ok=True)
    (scn.server_root / "game" / "nul.wav").write_bytes(sound)
    publish_with_lines(scn, files, ["nul.wav," + md5(sound)])
    installs_after_one_press(scn, files)
    assert "/game/nul.wav" not in game_requests(scn)
    assert not (landed(scn) / "nul.wav.tmp").exists()
