"""Patch updates with the real Cv_Download.exe under Wine against nginx: the
player's older copy of a game file becomes the new version from the blocks
it already holds and the ranges of the rest, as the block map beside the
file on the server (written by the publisher's tool) describes them. A close
half-way loses no range already fetched; a map that does not describe the
served file ends in a whole download of the right bytes, never a wrong
file or a message."""
from __future__ import annotations

import re
import shutil
import time

import pytest

import nginx_server
import scenario
import winehost
from test_download import assert_installed, content, installer_bytes, landed, start_ready

pytestmark = pytest.mark.skipif(not nginx_server.available(), reason="nginx is not installed")

MiB = 1024 * 1024
BLOCK = 64 * 1024
SUB = 4 * 1024
HEADER = 64
CHECKPOINT_INTERVAL = MiB  # the tool's MD5 checkpoints: 16 bytes after each MiB but the last
NAME = "big.bin"
URI = f"/game/{NAME}"
MAP_URI = URI + ".cvblocks"

# The new version: the old one with 1,000 bytes inserted near the start
# (everything after shifts), five regions of 64 KiB at unaligned offsets and
# one of 200,000 bytes that covers blocks 97 and 98 whole; offsets in the new
# file.
SIZE = 8 * MiB
INSERT_AT, INSERTED = 5000, 1000
REGIONS = [(1 * MiB + 10000, BLOCK), (2 * MiB + 333, BLOCK), (3 * MiB + MiB // 2 + 4097, BLOCK),
           (5 * MiB + 50000, BLOCK), (6 * MiB + 20000, 200_000), (7 * MiB + 1, BLOCK)]
CHANGED = INSERTED + sum(n for _, n in REGIONS)
WHOLE_BLOCK = 97  # changed whole, and so are both its neighbours


def versions(regions=REGIONS) -> tuple[bytes, bytes]:
    old = content(SIZE, 60)
    new = bytearray(old[:INSERT_AT] + content(INSERTED, 61) + old[INSERT_AT:])
    for i, (at, n) in enumerate(regions):
        new[at:at + n] = content(n, 62 + i)
    return old, bytes(new)


def make_manifests(scn, root, base_url: str, setup: str, out) -> None:
    """update.txt and setup.txt in `out`, and the block maps beside the files
    under `root`, by the publisher's tool (the Windows build, under Wine)."""
    tool = scenario.build_dir() / "tools" / "cvmanifest.exe"
    scn.prefix.start_server()
    # Not captured: the prefix's first program also starts its service
    # processes, which would hold a captured pipe open.
    # The blocks these scenarios' changes are laid out against.
    done = winehost.run(scn.prefix, str(tool), ["make", "--root", scn.prefix.win_path(root), "--base-url", base_url,
                                                "--setup", setup, "--out", scn.prefix.win_path(out),
                                                "--block-size", str(BLOCK), "--sub-block-size", str(SUB)],
                        timeout=300)
    assert done.returncode == 0, "cvmanifest make failed (its message is in the output)"


def map_of(scn, data: bytes) -> bytes:
    """The block map the publisher's tool writes for a file of these bytes."""
    work = scn.tmp / "map-of"
    shutil.rmtree(work, ignore_errors=True)
    (work / "game").mkdir(parents=True)
    (work / "game" / NAME).write_bytes(data)
    make_manifests(scn, work / "game", "http://127.0.0.1/", NAME, work)
    return (work / "game" / (NAME + ".cvblocks")).read_bytes()


class Served:
    """The game (the new big.bin and an installer) published by the tool and
    served by nginx; `slow`: big.bin itself (not its map) at that many bytes
    a second."""

    def __init__(self, scn, new: bytes, slow: int = 0):
        self.files = {NAME: new, "Setup.exe": installer_bytes()}
        game = scn.server_root / "game"
        game.mkdir(parents=True, exist_ok=True)
        for rel, data in self.files.items():
            (game / rel).write_bytes(data)
        self.ng = nginx_server.NginxServer(scn.server_root, scn.tmp / "nginx", slow_location=f"= {URI}",
                                           rate=slow).start()
        make_manifests(scn, game, self.ng.url + "/game/", "Setup.exe", scn.server_root)
        self.map = game / (NAME + ".cvblocks")
        assert self.map.stat().st_size == sub_table(len(new)) + 8 * blocks(len(new), SUB)
        scn.write_config(update=self.ng.url + "/update.txt", setup=self.ng.url + "/setup.txt", reg_key="CV_TEST",
                         dir="CorvellaGame")

    def file_requests(self, since: int = 0) -> list[dict]:
        return [r for r in self.ng.requests()[since:] if r["uri"] == URI and r["method"] == "GET"]

    def stop(self) -> None:
        self.ng.stop()


def blocks(length: int, size: int) -> int:
    return (length + size - 1) // size


def put_old(scn, old: bytes) -> None:
    """The player's older copy, where the program downloads the game."""
    p = landed(scn) / NAME
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(old)


def requested(r: dict, length: int) -> tuple[int, int]:
    """The one range [first, end) a request asked for."""
    m = re.fullmatch(r"bytes=(\d+)-(\d*)", r["range"])
    assert m, f"not a request of one range: {r}"
    first = int(m.group(1))
    end = int(m.group(2)) + 1 if m.group(2) else length
    assert first < end <= length, r
    return first, end


def delivered(r: dict, length: int) -> tuple[int, int, bool]:
    """The part [first, end) of the file that nginx sent for a request, and
    whether that was all the request asked for."""
    first, end = requested(r, length)
    if r["status"] == "499":  # closed before the answer began
        return first, first, False
    assert r["status"] == "206", r
    got = int(r["bytes"])
    return first, first + got, got == end - first


def overlap(a: tuple[int, int], b: tuple[int, int]) -> int:
    return max(0, min(a[1], b[1]) - max(a[0], b[0]))


def run_to_the_end(scn, proc) -> None:
    scn.driver("click start")
    assert scn.wait_exit(proc, 180) == 0
    assert scn.driver("msgbox 0")["found"] is False


def test_an_old_copy_becomes_the_new_version_from_the_changed_ranges_alone(scn):
    old, new = versions()
    served = Served(scn, new)
    try:
        put_old(scn, old)
        proc = start_ready(scn)
        run_to_the_end(scn, proc)
        assert_installed(scn, served.files)

        log = served.ng.requests()
        assert [r for r in log if r["uri"] == MAP_URI and r["status"] in ("200", "206")], log
        ours = served.file_requests()
        assert ours, log
        parts = [delivered(r, len(new)) for r in ours]
        assert all(whole for _, _, whole in parts), ours
        fetched = sum(end - first for first, end, _ in parts)
        # Every changed byte is fetched, with what is around it in its blocks; never the file.
        assert CHANGED <= fetched < len(new) // 8, (fetched, CHANGED, ours)
        for i, a in enumerate(parts):
            for b in parts[i + 1:]:
                assert overlap(a[:2], b[:2]) == 0, ("a range fetched twice", a, b)
    finally:
        served.stop()


def wait_quiet_log(ng, quiet: float = 2.0, limit: float = 20.0) -> None:
    """Waits until nginx's log has not grown for `quiet` seconds: the
    requests a closed client left are logged once nginx notices."""
    deadline = time.monotonic() + limit
    seen, since = len(ng.requests()), time.monotonic()
    while time.monotonic() - since < quiet and time.monotonic() < deadline:
        time.sleep(0.2)
        n = len(ng.requests())
        if n != seen:
            seen, since = n, time.monotonic()


# Three long changes: each a range that takes 20 s at the rate below, so that
# the close finds every one of them half-way.
LONG_REGIONS = [(1 * MiB + 777, 640 * 1024), (3 * MiB + 5000, 640 * 1024), (5 * MiB + 1234, 640 * 1024)]
RATE = 32 * 1024
# What a closed transfer may have received but not kept: the read under way
# when the close came (a read that found data streaming asks for up to
# 512 KiB at once and hands it on whole) and the piece it was filling,
# besides what nginx counted as sent that the program had not read yet.
IN_FLIGHT = 512 * 1024 + BLOCK + RATE


def test_a_close_half_way_keeps_what_was_fetched_and_the_next_run_finishes_by_range(scn):
    old, new = versions(LONG_REGIONS)
    served = Served(scn, new, slow=RATE)
    try:
        put_old(scn, old)
        proc = start_ready(scn)
        d = scn.driver
        d("click start")
        deadline = time.monotonic() + 60
        while not [r for r in served.ng.requests() if r["uri"] == MAP_URI]:
            assert time.monotonic() < deadline, "the map was never fetched"
            time.sleep(0.1)
        time.sleep(6)
        d("click close")
        assert d("msgbox 10000")["text"] == "下载未完成,是否仍要关闭?"
        d("answer ok")
        assert scn.wait_exit(proc, 30) == 0
        wait_quiet_log(served.ng)
        first_run = served.file_requests()
        fetched = [delivered(r, len(new)) for r in first_run]
        # What the first run wrote and checked, as its record beside the partial file says.
        record = (landed(scn) / (NAME + ".dlt")).read_text().splitlines()
        assert record[0].startswith("cvdelta 1 "), record
        kept = [(int(a), int(a) + int(n)) for a, n in (line.split() for line in record[1:])]
        assert kept, record
        # The close came when ranges were well under way, not before or after them.
        assert any(not whole and end - first > 2 * (BLOCK + RATE) for first, end, whole in fetched), first_run
        mark = len(served.ng.requests())

        served.ng.restart(rate=0)
        scn.drop_driver()
        proc = scn.start()  # resumes by itself
        assert scn.wait_exit(proc, 180) == 0
        assert scn.driver("msgbox 0")["found"] is False
        assert_installed(scn, served.files)

        second_run = served.file_requests(mark)
        assert second_run, "the second run fetched nothing: the first one was not half-way"
        asked = [requested(r, len(new)) for r in second_run]
        assert sum(b - a for a, b in asked) < len(new) // 2, ("fetched whole", second_run)
        assert all(r["status"] == "206" for r in second_run), second_run
        for first, end, whole in fetched:
            for again in asked:
                allowed = 0 if whole else IN_FLIGHT
                assert overlap((first, end), again) <= allowed, ("fetched again", (first, end, whole), again)
        for piece in kept:
            for again in asked:
                assert overlap(piece, again) == 0, ("kept bytes fetched again", piece, again)
        # Neither run asked for any range twice itself.
        for run in (asked, [(a, b) for a, b, _ in fetched]):
            for i, a in enumerate(run):
                for b in run[i + 1:]:
                    assert overlap(a, b) == 0, ("a range asked for twice", a, b)
    finally:
        served.stop()


def checkpoints_at(size: int) -> int:
    """Where a map of a file of `size` bytes has its MD5 checkpoints."""
    return HEADER + 12 * blocks(size, BLOCK)


def sub_table(size: int) -> int:
    """Where a map of a file of `size` bytes has its sub-block table."""
    return checkpoints_at(size) + 16 * ((size - 1) // CHECKPOINT_INTERVAL)


def flip(data: bytes, at: int) -> bytes:
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


def with_header_of(lying: bytes, true_map: bytes) -> bytes:
    """`lying` with the header (length and MD5) of `true_map`."""
    return true_map[:HEADER] + lying[HEADER:]


# Each map is made from (scn, old, new, the served file's own map).
LIES = {
    # The map of the player's version: its MD5 names other bytes.
    "the_old_versions_map": lambda scn, old, new, own: map_of(scn, old),
    # The blocks of other bytes under the served file's length and MD5: the
    # new file with one of its changes undone, so that the map sends the
    # program to blocks of the old file that the new one does not hold.
    "other_bytes_under_the_right_header": lambda scn, old, new, own: with_header_of(
        map_of(scn, new[:REGIONS[0][0]] + old[REGIONS[0][0] - INSERTED:REGIONS[0][0] - INSERTED + BLOCK]
               + new[REGIONS[0][0] + BLOCK:]), own),
    # A block changed whole, with changed neighbours: fetched as one piece,
    # whose bytes do not have the hash the map gives.
    "a_block_hash_flipped": lambda scn, old, new, own: flip(own, HEADER + 12 * WHOLE_BLOCK + 4),
    # A changed sub-block beside an unchanged part of its block.
    "a_sub_block_hash_flipped": lambda scn, old, new, own: flip(
        own, sub_table(len(new)) + 8 * ((REGIONS[0][0] + BLOCK) // SUB - 1)),
    # Every block as the file has it; the MD5's state after 4 MiB is not.
    "an_md5_checkpoint_flipped": lambda scn, old, new, own: flip(own, checkpoints_at(len(new)) + 16 * 3 + 6),
    "a_map_cut_short": lambda scn, old, new, own: own[:HEADER + 12 * 10],
}


@pytest.mark.parametrize("lie", list(LIES))
def test_a_map_that_does_not_describe_the_file_ends_in_a_whole_download(scn, lie):
    old, new = versions()
    served = Served(scn, new)
    try:
        own = served.map.read_bytes()
        lying = LIES[lie](scn, old, new, own)
        assert lying != own
        served.map.write_bytes(lying)
        put_old(scn, old)
        proc = start_ready(scn)
        run_to_the_end(scn, proc)
        assert_installed(scn, served.files)
        ours = served.file_requests()
        assert sum(int(r["bytes"]) for r in ours) >= len(new), ("not fetched whole", ours)
    finally:
        served.stop()
