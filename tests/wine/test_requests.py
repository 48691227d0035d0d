"""The requests the real Cv_Download.exe sends for each game file under Wine,
as nginx's access log shows them. A fresh install from a manifest that gives
each file's size sends one GET per file and nothing else (none for a file of
0 bytes); from a manifest without sizes, the check asks each size with HEAD,
and the download sends one GET per file."""
import urllib.parse

import pytest

import nginx_server
from test_download import assert_installed, content, installer_bytes, start_ready
from test_nginx_gzip import serve_through

pytestmark = pytest.mark.skipif(not nginx_server.available(), reason="nginx is not installed")


def uri(rel: str) -> str:
    """The address path the program asks for a manifest path: its GBK bytes, percent-encoded."""
    return "/game/" + urllib.parse.quote(rel.encode("gbk").replace(b"\\", b"/"))


@pytest.mark.parametrize("sizes", [True, False], ids=["sizes_in_the_manifest", "sizes_asked_of_the_server"])
def test_a_fresh_install_sends_one_get_per_file(scn, sizes):
    files = {"data\\a.pak": content(600_000, 1), "中文\\图标.txt": content(1000, 2), "empty.bin": b"",
             "readme.txt": b"Corvella\r\n", "Setup.exe": installer_bytes()}
    scn.publish(files, sizes=sizes)
    ng = nginx_server.NginxServer(scn.server_root, scn.tmp / "nginx").start()
    try:
        serve_through(scn, ng)
        proc = start_ready(scn)
        scn.driver("click start")
        assert scn.wait_exit(proc, 120) == 0
        assert_installed(scn, files)

        asked = {}
        for r in ng.requests():
            if r["uri"].startswith("/game/"):
                asked.setdefault(r["uri"], []).append(r)
        expected = {}
        for rel, data in files.items():
            methods = ([] if sizes else ["HEAD"]) + (["GET"] if data else [])
            if methods:
                expected[uri(rel)] = methods
        assert {u: [r["method"] for r in rs] for u, rs in asked.items()} == expected, ng.requests()
        for rel, data in files.items():
            for r in asked.get(uri(rel), []):
                if r["method"] == "GET":
                    assert (r["range"], r["status"], int(r["bytes"])) == ("bytes=0-", "206", len(data)), r
    finally:
        ng.stop()
