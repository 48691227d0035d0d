"""The real Cv_Download.exe under Wine against nginx over TLS, with a test
certificate authority in the prefix's trusted roots, and signed manifests:
a signed set downloads, resumes and installs over https; a manifest changed
after signing, a missing signature or another key's signature, a pair mixed
from two signed sets, an older signed set served after a newer one was
accepted (also in a later run, from Wine's registry), and a server whose
certificate does not verify, each end with the failed-fetch message before
anything is written or started."""
import hashlib

import pytest

import nginx_server
import trust
from test_download import (READY, assert_installed, close_half_way, content, installer_bytes, landed,
                           next_run_resumes_and_installs)

pytestmark = pytest.mark.skipif(not nginx_server.available(), reason="nginx is not installed")

FAILED = "读取配置文件失败!\n请检查网络连接!"


def game():
    return {"data\\a.pak": content(200_000, 31), "readme.txt": b"Corvella\r\n" * 100, "Setup.exe": installer_bytes()}


class Https:
    """nginx over TLS serving the scenario's published folder, with an
    authority the prefix trusts and a publisher key."""

    def __init__(self, scn, cert_name="localhost", self_signed=False, **nginx):
        self.scn = scn
        self.authority = trust.Authority(scn.tmp / "pki")
        scn.trust_authority(self.authority.der)
        if self_signed:
            tls = trust.self_signed(scn.tmp / "pki", "localhost")
        else:
            tls = self.authority.issue(cert_name, "server")
        self.key = trust.PublisherKey(scn.tmp / "publisher.pem")
        self.ng = nginx_server.NginxServer(scn.server_root, scn.tmp / "nginx", tls=tls, **nginx).start()

    def publish(self, files, sign=True, pubkey=True, signed_at=1_700_000_000, setup="Setup.exe"):
        """Publishes `files` with an https base URL, signs the manifests and
        writes config.ini (with the public key when `pubkey`)."""
        scn = self.scn
        scn.publish(files, setup=setup)
        update = scn.server_root / "update.txt"
        update.write_bytes(update.read_bytes().replace(scn.server.url.encode(), self.ng.url.encode()))
        if sign:
            self.key.sign_manifests(scn.server_root, signed_at)
        settings = dict(update=self.ng.url + "/update.txt", setup=self.ng.url + "/setup.txt", reg_key="CV_TEST",
                        dir="CorvellaGame")
        if pubkey:
            settings["pubkey"] = self.key.public_base64
        scn.write_config(**settings)

    def game_requests(self):
        return [r for r in self.ng.requests() if r["uri"].startswith("/game/")]

    def stop(self):
        self.ng.stop()


@pytest.fixture
def https(scn):
    servers = []

    def make(**options):
        servers.append(Https(scn, **options))
        return servers[-1]

    yield make
    for s in servers:
        s.stop()


def ends_with_failed_fetch(scn, site):
    """The failed-fetch message, the end with "C" and exit code 0; no game file
    asked for, nothing left in the download folder, no installer started."""
    proc = scn.start()
    box = scn.driver("msgbox 60000")
    assert box["found"] and box["text"] == FAILED
    scn.driver("answer ok")
    assert scn.wait_exit(proc, 30) == 0
    assert [r[2] for r in scn.reports()] == ["C"]
    assert site.game_requests() == []
    folder = landed(scn)
    assert not folder.exists() or [p for p in folder.rglob("*") if p.is_file()] == []


def test_signed_set_over_https_downloads_closes_resumes_by_range_and_installs(scn, https):
    big = content(3 * 1024 * 1024, 32)
    files = {"big.bin": big, **game()}
    # Slow enough to close the program half-way through big.bin.
    site = https(slow_location="/game/", rate=256 * 1024)
    site.publish(files)
    assert site.ng.url.startswith("https://localhost:")

    partial = close_half_way(scn)
    kept = partial.read_bytes()
    assert 0 < len(kept) < len(big) and kept == big[:len(kept)]

    # The next run at full speed restores the folder and continues by itself.
    site.ng.restart(rate=0)
    next_run_resumes_and_installs(scn, files)

    asked = [r["uri"] for r in site.ng.requests() if r["agent"] == "Cv_Download"]
    assert "/update.txt.sig" in asked and "/setup.txt.sig" not in asked
    resumed = [r for r in site.game_requests()
               if r["uri"] == "/game/big.bin" and r["range"] == f"bytes={len(kept)}-"]
    assert resumed and resumed[-1]["status"] == "206"
    assert int(resumed[-1]["bytes"]) == len(big) - len(kept)
    # The signature is not left in the folder; the signing time is remembered.
    assert not [p for p in landed(scn).rglob("*.sig")]
    assert scn.reg_value("CV_TEST_signed") == "1700000000"


def test_unsigned_set_over_https_installs_without_a_key(scn, https):
    files = game()
    site = https()
    site.publish(files, sign=False, pubkey=False)
    proc = scn.start()
    assert scn.driver("find 30000")["found"]
    scn.wait_state("start", READY)
    scn.driver("click start")
    assert scn.wait_exit(proc, 120) == 0
    assert_installed(scn, files)
    assert [r[2] for r in scn.reports()] == ["S", "D", "SDI"]
    assert "/update.txt.sig" not in [r["uri"] for r in site.ng.requests()]


def _change_digest(root):
    update = root / "update.txt"
    text = update.read_bytes()
    digest = hashlib.md5(content(200_000, 31)).hexdigest().encode()
    update.write_bytes(text.replace(digest, hashlib.md5(b"another file").hexdigest().encode()))
    assert update.read_bytes() != text


def _change_setup(root):
    (root / "setup.txt").write_bytes(b"readme.txt")


def _remove_signature(root):
    (root / "update.txt.sig").unlink()


def _mix_pairs(site):
    """update.txt of the signed set published now beside setup.txt of another
    signed set, with the other set's signature file."""
    def mix(root):
        update = (root / "update.txt").read_bytes()
        (root / "setup.txt").write_bytes(b"Setup.exe /S")
        (root / "update.txt").write_bytes(update.replace(b"\r\nreadme.txt,", b"\r\nreadme2.txt,"))
        site.key.sign_manifests(root, 1_700_000_100)
        (root / "update.txt").write_bytes(update)
    return mix


REFUSED = {
    "mixed-pair": None,  # set in the test
    "digest-changed-after-signing": _change_digest,
    "setup-changed-after-signing": _change_setup,
    "update-signature-missing": _remove_signature,
    "signed-by-another-key": None,  # set in the test
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_manifest_whose_signature_does_not_verify_is_a_failed_fetch(scn, https, case):
    site = https()
    site.publish(game())
    if case == "signed-by-another-key":
        trust.PublisherKey(scn.tmp / "other.pem").sign_manifests(scn.server_root)
    elif case == "mixed-pair":
        _mix_pairs(site)(scn.server_root)
    else:
        REFUSED[case](scn.server_root)
    ends_with_failed_fetch(scn, site)


def test_signed_set_whose_installer_line_has_no_usable_digest_never_starts_the_installer(scn, https):
    """One signature vouches for every line: an installer line whose digest
    is not 32 lowercase hexadecimal digits refuses the signed pair as a whole,
    before any game file is asked for, and no installer runs."""
    site = https()
    site.publish(game(), sign=False)
    update = scn.server_root / "update.txt"
    lines = update.read_bytes().split(b"\r\n")
    lines = [b"Setup.exe,0123abcd" if line.startswith(b"Setup.exe,") else line for line in lines]
    update.write_bytes(b"\r\n".join(lines))
    site.key.sign_manifests(scn.server_root)
    ends_with_failed_fetch(scn, site)
    assert not (landed(scn) / "installer-ran.txt").exists()


def test_older_signed_set_is_refused_after_a_newer_one_even_in_a_later_run(scn, https):
    """A run accepts a set signed at T2 and remembers T2 in Wine's registry;
    the next run of the program, served the older set signed at T1 < T2 (an
    older installer), refuses it before anything is asked or written."""
    site = https()
    newer = game()
    site.publish(newer, signed_at=1_760_000_000, setup="Setup.exe /S")
    proc = scn.start()
    assert scn.driver("find 30000")["found"]
    scn.wait_state("start", READY)
    assert scn.reg_value("CV_TEST_signed") == "1760000000"
    scn.driver("click close")
    assert scn.driver("msgbox 10000")["found"]
    scn.driver("answer ok")
    assert scn.wait_exit(proc, 30) == 0
    scn.drop_driver()

    older = {**game(), "readme.txt": b"an older readme\r\n"}
    site.publish(older, signed_at=1_700_000_000)
    before = len(site.game_requests())
    proc = scn.start()
    box = scn.driver("msgbox 60000")
    assert box["found"] and box["text"] == FAILED
    scn.driver("answer ok")
    assert scn.wait_exit(proc, 30) == 0
    assert len(site.game_requests()) == before
    assert scn.reg_value("CV_TEST_signed") == "1760000000"
    folder = landed(scn)
    assert not folder.exists() or [p for p in folder.rglob("*") if p.is_file()] == []


@pytest.mark.parametrize("server", ["self-signed", "names-another-host"])
def test_server_certificate_that_does_not_verify_is_a_failed_fetch(scn, https, server):
    if server == "self-signed":
        site = https(self_signed=True)
    else:
        site = https(cert_name="downloads.example.com")
    site.publish(game(), sign=False, pubkey=False)
    ends_with_failed_fetch(scn, site)
    # The connection was refused before any request was made.
    assert [r for r in site.ng.requests() if r["agent"] == "Cv_Download"] == []


def test_redirect_from_https_to_http_is_a_failed_fetch(scn, https):
    # The plain server holds a valid manifest; the https one sends the
    # program there.
    plain = scn.server.url
    site = https(extra=f"location = /update.txt {{ return 302 {plain}/update.txt; }}")
    site.publish(game(), sign=False, pubkey=False)
    # The program follows redirects itself and never from https to http:
    # nothing is asked of the plain server.
    ends_with_failed_fetch(scn, site)
