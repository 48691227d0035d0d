"""The translucent main window with the real Cv_Download.exe under Wine and
Xvfb: the start command's states that the download scenarios do not reach,
real mouse input through xdotool (hover and pressed pictures, a press
released outside, dragging the window by its background), and what the
frames put on the screen."""
import shutil
import time

from test_download import SERVICE_PAGE, content, game_files, installer_bytes, landed, start_ready

START = (612, 434, 146, 75)  # the start button in the window's client area
BACKGROUND_SPOT = (420, 400)  # a point of the background that no control covers
GAME_PAGE = "http://www.kestrom.com/corvella/"


def on_screen(rect, spot):
    return rect["client_left"] + spot[0], rect["client_top"] + spot[1]


def grab_control(scn, place):
    rect = scn.driver("rect")
    x, y = on_screen(rect, place[:2])
    return scn.grab(x, y, place[2], place[3])


def settle():
    time.sleep(0.6)  # a few frame periods


def test_start_press_with_the_folder_gone_resets_it_and_the_next_press_asks_for_one(scn):
    scn.publish(game_files())
    scn.standard_config()
    proc = start_ready(scn)
    d = scn.driver
    shutil.rmtree(landed(scn))
    d("click start")
    box = d("msgbox 10000")
    assert box["found"] and box["text"] == "下载路径不存在!\n请重新选择下载路径!" and box["buttons"] == [1]
    d("answer ok")
    assert scn.wait_state("folder_label", lambda s: s["text"] == "请设置下载路径", 10)
    assert scn.reg_value("CV_TEST") == ""
    assert d("state start")["enabled"] and d("state folder")["enabled"]

    d("click start")
    box = d("msgbox 10000")
    assert box["found"] and box["text"] == "请先选择下载路径" and box["buttons"] == [1, 2]
    d("answer cancel")
    time.sleep(0.5)
    assert d("msgbox 300")["found"] is False  # no folder browser after Cancel
    assert proc.poll() is None
    assert scn.reports() == []  # no download was started
    assert not landed(scn).exists()


def test_press_in_the_complete_state_starts_the_installer_at_once(scn):
    files = {"data\\a.bin": content(50_000, 9), "Setup.exe": installer_bytes()}
    scn.publish(files)
    scn.standard_config()
    root = landed(scn)
    (root / "data").mkdir(parents=True)
    (root / "data" / "a.bin").write_bytes(files["data\\a.bin"])
    (root / "Setup.exe").write_bytes(files["Setup.exe"])
    proc = start_ready(scn)
    d = scn.driver
    st = d("state start")
    assert st["pictures"] == 195  # install pictures
    assert d("state status")["text"] == "下载完成!"
    assert d("state percent")["text"] == "100%" and d("state progress")["pos"] == 100
    d("click start")
    assert scn.wait_exit(proc, 30) == 0
    assert (root / "installer-ran.txt").read_text("utf-8").startswith('"C:\\CorvellaGame\\Setup.exe"')
    assert [r[2] for r in scn.reports()][-1].endswith("I")
    assert not [r for r in scn.server.requests() if "Range:" in r["headers"]]  # no transfer
    assert [p for p in root.rglob("*") if p.suffix in (".tmp", ".des")] == []


def test_hover_and_pressed_pictures_follow_the_mouse_and_a_release_outside_clicks_nothing(scn):
    scn.publish(game_files())
    scn.standard_config()
    proc = start_ready(scn)
    d = scn.driver
    rect = d("rect")
    cx, cy = on_screen(rect, (START[0] + START[2] // 2, START[1] + START[3] // 2))

    scn.xdo("mousemove", "5", "5")
    settle()
    normal = grab_control(scn, START)
    scn.xdo("mousemove", str(cx), str(cy))
    scn.xdo("mousemove", str(cx + 2), str(cy + 1))
    settle()
    hover = grab_control(scn, START)
    assert hover != normal, "no hover picture"

    scn.xdo("mousedown", "1")
    settle()
    pressed = grab_control(scn, START)
    assert pressed != hover  # the start set's pressed picture is its normal one
    assert pressed == normal

    scn.xdo("mousemove", "5", "5")
    settle()
    scn.xdo("mouseup", "1")
    settle()
    assert grab_control(scn, START) == normal
    time.sleep(1)
    assert scn.reports() == []  # released outside: no click, no start
    assert d("state start")["pictures"] == 186 and d("state status")["text"] == ""
    assert proc.poll() is None

    # A real click on it starts the download.
    scn.xdo("mousemove", str(cx), str(cy), "click", "1")
    scn.wait_state("start", lambda s: s["pictures"] in (148, 195), 30)
    assert scn.wait_exit(proc, 120) == 0
    assert [r[2] for r in scn.reports()][0] == "S"


def test_dragging_the_background_moves_the_window_and_its_companion(scn):
    scn.publish(game_files())
    scn.standard_config()
    proc = start_ready(scn)
    d = scn.driver
    before = d("rect")
    assert before["right"] - before["left"] == 800 and before["bottom"] - before["top"] == 590
    x, y = on_screen(before, BACKGROUND_SPOT)
    scn.xdo("mousemove", str(x), str(y), "mousedown", "1")
    for step in range(1, 7):
        time.sleep(0.1)
        scn.xdo("mousemove", str(x + 10 * step), str(y + 6 * step))
    time.sleep(0.2)
    scn.xdo("mouseup", "1")
    time.sleep(0.5)
    after = d("rect")
    assert (after["left"] - before["left"], after["top"] - before["top"]) == (60, 36)
    if after["companion"] is not None:
        assert (after["companion"]["left"] - after["client_left"],
                after["companion"]["top"] - after["client_top"]) == (274, 158)
    assert proc.poll() is None and scn.reports() == []


def test_frames_show_the_shaped_background_and_the_texts(scn, tmp_path):
    scn.publish(game_files())
    scn.standard_config()
    start_ready(scn)
    d = scn.driver
    rect = d("rect")
    # The folder label with its text against the same label with none: the
    # text must put visible pixels into the per-pixel-alpha frame.
    label = (122, 444, 268, 15)
    with_text = grab_control(scn, label)
    assert d("state folder_label")["text"].startswith("保存路径:")
    # A corner of the 800 x 590 window is outside the shaped outline: the
    # desktop shows through it, so it matches what lies outside the window.
    corner = scn.grab(rect["left"], rect["top"], 4, 4)
    outside = scn.grab(max(rect["left"] - 8, 0), max(rect["top"] - 8, 0), 4, 4)
    assert corner == outside
    # The label's picture is one flat-ish bar; with a text drawn on it the
    # crop holds many more distinct colours.
    colours = {with_text[i:i + 3] for i in range(0, len(with_text), 3)}
    assert len(colours) > 20, "no text drawn on the folder label"
    scn.screenshot(tmp_path / "ready.png", rect)


def test_game_page_and_service_buttons_open_their_pages_and_only_service_is_logged(scn):
    scn.publish(game_files())
    scn.standard_config()
    proc = start_ready(scn)
    d = scn.driver

    def opened(n):
        deadline = time.monotonic() + 20
        while len(scn.browser_log()) < n and time.monotonic() < deadline:
            time.sleep(0.1)
        return scn.browser_log()

    d("click game")
    assert opened(1) == [GAME_PAGE]
    d("click service")
    d("click service")
    assert opened(3) == [GAME_PAGE, SERVICE_PAGE, SERVICE_PAGE]
    d("click close")
    assert d("msgbox 10000")["text"] == "下载未完成,是否仍要关闭?"
    d("answer ok")
    assert scn.wait_exit(proc, 30) == 0
    assert [r[2] for r in scn.reports()] == ["KKC"]
