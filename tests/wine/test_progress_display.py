"""The real Cv_Download.exe shows progress as it is: the percentage never
passes what is on disk of the total, and a stalled transfer reads 0 KB/s."""
import hashlib
import time

import pytest

from test_download import READY, assert_installed, content, installer_bytes, landed

BIG = 2 * 1024 * 1024


def unanswered(*states: dict) -> bool:
    """A control's text could not be read: the window's thread did not answer
    in time (busy, or waiting out the program's last seconds)."""
    return any("text" in st and not st["answered"] for st in states)


def percent(st: dict) -> int | None:
    t = st["text"]
    return int(t[:-1]) if t.endswith("%") and t[:-1].isdigit() else None


# Unrelated bytes fill the first half of big.bin's partial file, with a sidecar
# naming the current digest: the check counts them as present (50%), then the
# transfer starts the file again from byte 0. (Answers without a length never
# restart a partial file: test_hostile_server.py.)
RESTARTS = [
    pytest.param([{"path": "/game/big.bin", "when_range": True, "ignore_range": True, "rate": 400_000}],
                 id="whole_answer_to_a_range"),
]


@pytest.mark.parametrize("faults", RESTARTS)
def test_restart_from_zero_never_shows_more_than_is_on_disk(scn, faults):
    big = content(BIG, 31)
    files = {"big.bin": big, "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    folder = landed(scn)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "big.bin.tmp").write_bytes(content(BIG // 2, 99))
    (folder / "big.bin.des").write_bytes(hashlib.md5(big).hexdigest().encode())
    scn.server.set_faults(faults)
    total = BIG + len(files["Setup.exe"])

    proc = scn.start()
    d = scn.driver
    assert d("find 30000")["found"]
    scn.wait_state("start", READY)
    d("click start")
    partial = folder / "big.bin.tmp"
    seen = []
    deadline = time.monotonic() + 90
    while proc.poll() is None and time.monotonic() < deadline:
        label, status = d("state percent"), d("state status")
        if "text" not in label or "text" not in status:
            break  # the window is gone: the installer has started
        if unanswered(label, status):
            continue
        pct = percent(label)
        try:
            # Read after the label: the file can only have grown since, until it is renamed.
            on_disk = partial.stat().st_size
        except FileNotFoundError:
            on_disk = None
        if on_disk is not None:
            # The installer is fetched at the same time: its partial file, or
            # (read after it, so that a rename in between is not missed) the file.
            for name in ("Setup.exe.tmp", "Setup.exe"):
                try:
                    on_disk += (folder / name).stat().st_size
                    break
                except FileNotFoundError:
                    pass
        if pct is not None and on_disk is not None and status["text"] != "下载完成!":
            seen.append((pct, on_disk))
            assert pct <= on_disk * 100 // total, seen
        time.sleep(0.1)
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    values = [p for p, _ in seen]
    assert values and min(values) < 50, seen  # taken back below the check's share
    assert values == sorted(values), seen


def test_stalled_transfer_shows_zero_speed_then_goes_on(scn):
    files = {"big.bin": content(3 * 1024 * 1024, 32), "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    # After the stall the rest comes paced, so that its speed stays on the
    # label long enough to be seen before the download ends.
    scn.server.set_faults([{"path": "/game/big.bin", "when_range": True, "stall": 8, "stall_after": 1024 * 1024,
                            "rate": 256 * 1024, "once": True}])
    proc = scn.start()
    d = scn.driver
    assert d("find 30000")["found"]
    scn.wait_state("start", READY)
    d("click start")
    scn.wait_state("status", lambda st: st["text"] == "速度:0KB/s", 7 + 30)
    partial = landed(scn) / "big.bin.tmp"
    assert partial.stat().st_size < len(files["big.bin"])
    scn.wait_state("status", lambda st: st["text"].startswith("速度:") and st["text"] != "速度:0KB/s", 60)
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)


def test_slow_transfer_updates_the_window_every_second(scn):
    """At 100 KB/s the percentage and the speed reach the window several times
    a second, not once per large read."""
    files = {"big.bin": content(1024 * 1024, 33), "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    scn.server.set_faults([{"path": "/game/big.bin", "when_range": True, "rate": 100_000}])
    proc = scn.start()
    d = scn.driver
    assert d("find 30000")["found"]
    scn.wait_state("start", READY)
    d("click start")
    changes, speeds = [], []
    last = None
    deadline = time.monotonic() + 60
    while proc.poll() is None and time.monotonic() < deadline:
        label, status = d("state percent"), d("state status")
        if "text" not in label or "text" not in status or status["text"] == "下载完成!":
            break
        if unanswered(label, status):
            continue
        now = time.monotonic()
        if label["text"] != last and percent(label) is not None:
            changes.append(now)
            last = label["text"]
        value = status["text"][3:-4]
        if status["text"].startswith("速度:") and status["text"].endswith("KB/s") and value.isdigit():
            speeds.append(int(value))
        time.sleep(0.05)
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    # About ten seconds of transfer: the percentage moved many times, never
    # still for long, and the speed read about 100 KB/s.
    assert len(changes) >= 10, changes
    gaps = [b - a for a, b in zip(changes, changes[1:])]
    assert max(gaps) <= 2.0, gaps
    assert sorted(gaps)[len(gaps) // 2] <= 1.0, gaps
    assert speeds and 50 <= sorted(speeds)[len(speeds) // 2] <= 200, speeds


def test_phase_texts_are_never_followed_by_a_stale_speed(scn):
    """The window's own refreshes show the speed only while transfers run:
    the pause text stays while parked, the speed comes back after the
    resume, and completion and countdown are followed by no speed."""
    files = {"big.bin": content(2 * 1024 * 1024, 34), "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    scn.server.set_faults([{"path": "/game/big.bin", "when_range": True, "rate": 400_000}])
    proc = scn.start()
    d = scn.driver
    assert d("find 30000")["found"]
    scn.wait_state("start", READY)
    d("click start")
    is_speed = lambda st: st["text"].startswith("速度:") and st["text"] != "速度:0KB/s"  # noqa: E731
    scn.wait_state("status", is_speed, 30)
    d("click start")  # pause
    scn.wait_state("status", lambda st: st["text"] == "下载暂停", 30)
    deadline = time.monotonic() + 1.5
    while time.monotonic() < deadline:
        assert d("state status")["text"] == "下载暂停"
        time.sleep(0.05)
    d("click start")  # resume
    scn.wait_state("status", is_speed, 30)
    after_complete = []
    deadline = time.monotonic() + 60
    while proc.poll() is None and time.monotonic() < deadline:
        status, label = d("state status"), d("state percent")
        if "text" not in status or "text" not in label or status["text"] == label["text"] == "":
            break  # the window is gone: the installer has started
        if unanswered(status, label):
            continue
        if after_complete or status["text"] == "下载完成!" or status["text"].endswith("秒后启动安装程序"):
            after_complete.append((status["text"], label["text"]))
        time.sleep(0.05)
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    assert after_complete, "the completion or the countdown was seen"
    for text, pct in after_complete:
        assert text == "下载完成!" or text.endswith("秒后启动安装程序"), after_complete
        assert pct == "100%", after_complete
