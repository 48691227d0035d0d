#!/usr/bin/python3
"""The demo: a local publisher server with a sample game, and Cv_Download.exe
under Wine downloading and "installing" it.

    tools/demo.py [--nginx] [--keep] [--rate MB_PER_S]

Makes a sample game (nested folders, a Chinese file name, one file larger
than 100 MiB, and a small test installer Setup.exe that records that it ran),
writes its manifests with the publisher's tool, serves it on loopback (the
project's test server, or nginx with --nginx), writes config.ini and runs the
downloader under Wine: on your display when there is one, otherwise under
Xvfb, saving screenshots of the run. Prints where the files landed, the
status log that was reported, and whether the installer ran.
"""
from __future__ import annotations

import argparse
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "harness"))
sys.path.insert(0, str(ROOT / "tools"))

import winehost  # noqa: E402
from publisher_server import PublisherServer  # noqa: E402

BIG = 101 * 1024 * 1024


def win_build() -> Path:
    arch = winehost.preferred_arch()
    return ROOT / "build" / ("win32" if arch == "i686" else "win64")


def make_game(game: Path) -> None:
    if game.exists():
        shutil.rmtree(game)
    files = {
        "Setup.exe": (win_build() / "tests" / "harness" / "test_installer.exe").read_bytes(),
        "readme.txt": "Corvella — 欢迎来到科维拉大陆\r\n".encode("utf-8"),
        "中文资料/说明.txt": "这是一个中文文件名的示例文件。\r\n".encode("utf-8"),
    }
    for i in range(24):
        files[f"data/maps/zone{i:02d}.map"] = hashlib.shake_256(b"zone%d" % i).digest(20_000 + 3_000 * i)
    for i in range(8):
        files[f"data/sound/bgm{i}.ogg"] = hashlib.shake_256(b"bgm%d" % i).digest(200_000 + 10_000 * i)
    for rel, data in files.items():
        p = game / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    # One file larger than 100 MiB, written in blocks.
    block = hashlib.shake_256(b"pack").digest(1024 * 1024)
    with open(game / "data" / "pack0.pak", "wb") as f:
        for i in range(BIG // len(block)):
            f.write(block[i % 7:] + block[:i % 7])


def serve_copy(game: Path, served: Path) -> None:
    """The served tree: the same files under their names in code page 936,
    as a publisher's server for Chinese Windows stores them (hard links)."""
    for p in sorted(game.rglob("*")):
        rel = p.relative_to(game)
        target = Path(os.fsdecode(os.path.join(os.fsencode(str(served)),
                                               *[part.encode("gbk") for part in rel.parts])))
        if p.is_dir():
            target.mkdir(parents=True, exist_ok=True)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            os.link(p, target)


def write_manifests(game: Path, base_url: str, www: Path) -> None:
    """update.txt and setup.txt with the publisher's tool (GBK names, CR LF)."""
    tool = ROOT / "build" / "native" / "tools" / "cvmanifest"
    if tool.exists():
        subprocess.run([str(tool), "make", "--root", str(game), "--base-url", base_url, "--setup", "Setup.exe",
                        "--out", str(www)], check=True)
        return
    # Without the tool: the same format written here.
    lines = ["1", base_url]
    for p in sorted(q for q in game.rglob("*") if q.is_file()):
        rel = p.relative_to(game).as_posix().replace("/", "\\")
        lines.append(f"{rel},{hashlib.md5(p.read_bytes()).hexdigest()}")
    (www / "update.txt").write_bytes(("\r\n".join(lines) + "\r\n").encode("gbk"))
    (www / "setup.txt").write_bytes(b"Setup.exe")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, www: Path, work: Path, rate: int):
        self.port = free_port()
        self.work = work
        conf = work / "nginx.conf"
        conf.write_text(f"""
daemon off;
worker_processes 1;
error_log {work}/error.log;
pid {work}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log {work}/access.log;
  client_body_temp_path {work}/tmp;
  proxy_temp_path {work}/tmp;
  fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp;
  scgi_temp_path {work}/tmp;
  sendfile on;
  server {{
    listen 127.0.0.1:{self.port};
    root {www};
    types {{ }}
    default_type application/octet-stream;
    {f"limit_rate {rate};" if rate else ""}
  }}
}}
""")
        (work / "tmp").mkdir(exist_ok=True)
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-c", str(conf), "-p", str(work)],
                                     start_new_session=True)
        time.sleep(0.5)
        self.url = f"http://127.0.0.1:{self.port}"

    def stop(self) -> None:
        winehost.kill_tree(self.proc)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nginx", action="store_true", help="serve the sample through nginx instead")
    ap.add_argument("--keep", action="store_true", help="leave the window open until you close it")
    ap.add_argument("--rate", type=float, default=8.0,
                    help="serve at most this many MB a second, so that the download can be watched (0: no limit)")
    args = ap.parse_args()
    if os.environ.get("CV_DEMO_NGINX"):
        args.nginx = True

    demo = ROOT / "build" / "demo"
    www = demo / "www"
    if demo.exists():
        shutil.rmtree(demo)
    (demo / "shots").mkdir(parents=True)
    www.mkdir()
    print("demo: making the sample game ...", flush=True)
    source = demo / "game"
    make_game(source)
    serve_copy(source, www / "game")

    server = nginx = None
    if args.nginx:
        nginx = Nginx(www, demo, int(args.rate * 1e6))
        url = nginx.url
        print(f"demo: serving through nginx at {url}")
    else:
        server = PublisherServer(str(www)).start()
        if args.rate:
            # Paced transfers, and a little latency on the size queries of
            # the check, so that the check can be seen too.
            server.set_faults([{"path": "*", "when_range": False, "latency": 0.1, "rate": args.rate * 1e6},
                               {"path": "*", "rate": args.rate * 1e6}])
        url = server.url
        print(f"demo: serving through the publisher test server at {url}")
    write_manifests(source, url + "/game/", www)

    work = demo / "player"
    work.mkdir()
    build = win_build()
    shutil.copy2(build / "src" / "app" / "Cv_Download.exe", work / "Cv_Download.exe")
    shutil.copy2(build / "tests" / "harness" / "Qolt.dll", work / "Qolt.dll")
    (work / "sysinfo.ini").write_bytes(b"[machine]\r\nname=demo\r\n")
    (work / "config.ini").write_bytes((f"[settings]\r\nupdate={url}/update.txt\r\nsetup={url}/setup.txt\r\n"
                                       "reg_key=CV_DEMO\r\ndir=CorvellaDemo\r\n").encode("gbk"))
    prefix = winehost.default_prefix(build).clone(demo / "prefix")
    qolt_log = demo / "reports.txt"

    headless = not os.environ.get("DISPLAY")
    with winehost.Display(want_compositor=headless) as display:
        where = "Xvfb " + display.name if headless else "your display " + display.name
        print(f"demo: starting Cv_Download.exe under Wine on {where}", flush=True)
        prefix.start_server()
        proc = winehost.start(prefix, str(work / "Cv_Download.exe"), [], display=display.name, cwd=str(work),
                              extra_env={"CV_QOLT_LOG": prefix.win_path(qolt_log)})
        sys.path.insert(0, str(ROOT / "tests" / "harness"))
        import scenario
        os.environ.setdefault("CV_BUILD_DIR", str(build))
        driver = scenario.Driver(prefix, display.name)
        shots = 0

        def shot(name: str) -> None:
            nonlocal shots
            if not headless:
                return
            time.sleep(0.25)  # a change shows with the next frame, at most 100 ms later
            shots += 1
            crop = []
            try:
                r = driver("rect", timeout=10)
                # The window with a margin of the desktop around its outline.
                left, top = max(r["left"] - 10, 0), max(r["top"] - 10, 0)
                crop = ["-crop", f"{r['right'] + 10 - left}x{r['bottom'] + 10 - top}+{left}+{top}", "+repage"]
            except (RuntimeError, TimeoutError, KeyError):
                pass
            subprocess.run(["import", "-display", display.name, "-window", "root", *crop,
                            str(demo / "shots" / f"{shots:02d}-{name}.png")], stderr=subprocess.DEVNULL)

        try:
            driver("find 60000")
            for _ in range(100):
                if driver("state status").get("text") or driver("state start").get("visible"):
                    break
                time.sleep(0.05)
            shot("checking")
            deadline = time.monotonic() + 300
            while True:
                st = driver("state start")
                if st.get("visible") and st.get("enabled"):
                    break
                if proc.poll() is not None or time.monotonic() > deadline:
                    break
                time.sleep(0.3)
            shot("ready")
            if proc.poll() is None and not args.keep:
                driver("click start")
                print("demo: download started", flush=True)
                last = 0.0
                paused_once = False
                pct_seen = ""
                while proc.poll() is None and time.monotonic() < deadline + 600:
                    box = driver("msgbox 10")
                    if box.get("found"):
                        shot("message")
                        print("demo: the downloader says: " + box["text"].replace("\n", " "), flush=True)
                        break
                    if time.monotonic() - last > 3 or (time.monotonic() - last > 0.8 and pct_seen == "100%"):
                        status = driver("state status").get("text", "")
                        pct = driver("state percent").get("text", "")
                        pct_seen = pct
                        print(f"demo:   {status} {pct}", flush=True)
                        shot("downloading" if "秒后" not in status else "complete")
                        last = time.monotonic()
                        if not paused_once and pct.endswith("%") and 20 <= int(pct[:-1] or 0) < 90:
                            # Show the pause: one press parks the download, the next resumes it.
                            paused_once = True
                            driver("click start")
                            for _ in range(100):
                                if driver("state status").get("text") == "下载暂停":
                                    break
                                time.sleep(0.1)
                            print("demo:   下载暂停 (paused for two seconds)", flush=True)
                            time.sleep(0.5)
                            shot("parked")
                            time.sleep(1.5)
                            driver("click start")
                    time.sleep(0.2)
            code = proc.wait(None if args.keep else 60)
        finally:
            driver.close()
            winehost.kill_tree(proc)
            prefix.stop_server()
            if server:
                server.stop()
            if nginx:
                nginx.stop()

    landed = prefix.drive_c / "CorvellaDemo"
    print(f"\ndemo: exit code {code}")
    print(f"demo: files landed in {landed} (C:\\CorvellaDemo\\ in the Wine prefix)")
    count = sum(1 for p in landed.rglob("*") if p.is_file()) if landed.exists() else 0
    print(f"demo: {count} files there")
    reports = qolt_log.read_text("utf-8").splitlines() if qolt_log.exists() else []
    print("demo: reports sent to the machine-information library: " +
          ", ".join(r.split("\t")[2] for r in reports))
    ran = landed / "installer-ran.txt"
    print("demo: installer ran: " + (ran.read_text("utf-8") if ran.exists() else "NO"))
    if headless:
        print(f"demo: screenshots in {demo / 'shots'}")
    return 0 if ran.exists() and code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
