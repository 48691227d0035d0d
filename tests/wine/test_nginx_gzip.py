"""The real Cv_Download.exe against nginx that compresses every type: the
transfer asks for the files' own bytes, keeps them across a close, resumes
them by range and installs."""

import pytest

import nginx_server
from test_download import close_half_way, content, installer_bytes, next_run_resumes_and_installs

pytestmark = pytest.mark.skipif(not nginx_server.available(), reason="nginx is not installed")


def serve_through(scn, ng):
    """Points the published manifest and the configuration at nginx."""
    update = scn.server_root / "update.txt"
    update.write_bytes(update.read_bytes().replace(scn.server.url.encode(), ng.url.encode()))
    scn.write_config(update=ng.url + "/update.txt", setup=ng.url + "/setup.txt", reg_key="CV_TEST",
                     dir="CorvellaGame")


def test_gzip_for_every_type_downloads_closes_resumes_by_range_and_installs(scn):
    big = content(3 * 1024 * 1024, 21)
    files = {"big.bin": big, "readme.txt": b"Corvella\r\n" * 500, "Setup.exe": installer_bytes()}
    scn.publish(files)
    # Slow enough to close the program half-way through big.bin.
    ng = nginx_server.NginxServer(scn.server_root, scn.tmp / "nginx", gzip_all=True, slow_location="/game/",
                                  rate=256 * 1024).start()
    try:
        serve_through(scn, ng)
        asked = ng.head("/game/big.bin", {"Accept-Encoding": "gzip, deflate", "Range": "bytes=1000-2000"})
        assert (asked.status, asked.getheader("Content-Encoding")) == (200, "gzip"), "nginx compresses"

        partial = close_half_way(scn)
        kept = partial.read_bytes()
        assert 0 < len(kept) < len(big)
        assert kept == big[:len(kept)], "the partial file holds the file's own bytes"

        # The next run at full speed: it restores the folder and continues by itself.
        ng.restart(rate=0)
        next_run_resumes_and_installs(scn, files)

        ours = [r for r in ng.requests() if r["agent"] == "Cv_Download" and r["uri"].startswith("/game/")]
        for r in ours:  # size queries name no encoding; transfers ask for the identity
            assert r["accept_encoding"] in ("", "identity"), r
            assert r["content_encoding"] == "", r
        transfers = [r for r in ours if r["range"]]
        assert transfers, ng.requests()
        assert all(r["accept_encoding"] == "identity" and r["status"] == "206" for r in transfers), transfers
        resumed = [r for r in transfers if r["uri"] == "/game/big.bin" and r["range"] == f"bytes={len(kept)}-"]
        assert resumed, transfers
        assert int(resumed[-1]["bytes"]) == len(big) - len(kept)
    finally:
        ng.stop()
