"""Test certificates and publisher signatures, made with the openssl command
line at test time in a test's own folder.

- Authority: a test certificate authority (its certificate as PEM and DER)
  that issues server certificates for a DNS name (subjectAltName DNS:name);
  self_signed() makes a certificate that no authority issued.
- PublisherKey: an ECDSA P-256 key in the formats Cv_Download reads: the
  public key as base64 of the 65-byte point 04||X||Y, and "update.txt.sig",
  80 bytes: "CVMSIG01", the signing time (8 bytes big-endian) and r||s over
  SHA-256 of "CVMSIG01" || SHA-256(update.txt) || SHA-256(setup.txt) || time.
"""
from __future__ import annotations

import base64
import hashlib
import struct
import subprocess
from pathlib import Path

OPENSSL = "openssl"


def _run(*args: str, data: bytes | None = None) -> bytes:
    return subprocess.run([OPENSSL, *args], input=data, capture_output=True, check=True, timeout=60).stdout


def _ec_key(path: Path) -> Path:
    _run("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", str(path))
    return path


class Authority:
    def __init__(self, folder: Path, name: str = "Cv test authority"):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.key = _ec_key(self.folder / "ca.key")
        self.cert = self.folder / "ca.pem"
        self.der = self.folder / "ca.der"
        _run("req", "-x509", "-new", "-key", str(self.key), "-sha256", "-days", "30", "-subj", f"/CN={name}",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-out", str(self.cert))
        _run("x509", "-in", str(self.cert), "-outform", "DER", "-out", str(self.der))

    def issue(self, dns: str, stem: str) -> tuple[Path, Path]:
        """A server certificate for DNS:`dns` and its key: (certificate, key)."""
        key = _ec_key(self.folder / f"{stem}.key")
        csr = self.folder / f"{stem}.csr"
        cert = self.folder / f"{stem}.pem"
        ext = self.folder / f"{stem}.ext"
        ext.write_text(f"subjectAltName=DNS:{dns}\nbasicConstraints=CA:FALSE\n"
                       "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        _run("req", "-new", "-key", str(key), "-subj", f"/CN={dns}", "-out", str(csr))
        _run("x509", "-req", "-in", str(csr), "-CA", str(self.cert), "-CAkey", str(self.key), "-CAcreateserial",
             "-days", "30", "-sha256", "-extfile", str(ext), "-out", str(cert))
        return cert, key


def self_signed(folder: Path, dns: str, stem: str = "selfsigned") -> tuple[Path, Path]:
    """A certificate for DNS:`dns` that signs itself: (certificate, key)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    key = _ec_key(folder / f"{stem}.key")
    cert = folder / f"{stem}.pem"
    _run("req", "-x509", "-new", "-key", str(key), "-sha256", "-days", "30", "-subj", f"/CN={dns}",
         "-addext", f"subjectAltName=DNS:{dns}", "-out", str(cert))
    return cert, key


def _der_integer(data: bytes, at: int) -> tuple[int, int]:
    assert data[at] == 0x02, "INTEGER"
    length = data[at + 1]
    start = at + 2
    return int.from_bytes(data[start:start + length], "big"), start + length


class PublisherKey:
    def __init__(self, path: Path):
        self.path = _ec_key(Path(path))
        spki = _run("ec", "-in", str(self.path), "-pubout", "-outform", "DER")
        point = spki[-65:]
        assert point[0] == 0x04, "uncompressed point"
        self.public_base64 = base64.b64encode(point).decode("ascii")

    def signature(self, data: bytes) -> bytes:
        """The raw r||s signature of `data` (openssl gives DER: SEQUENCE of two INTEGERs)."""
        der = _run("dgst", "-sha256", "-sign", str(self.path), data=data)
        assert der[0] == 0x30 and der[1] < 0x80, "short DER SEQUENCE"
        r, at = _der_integer(der, 2)
        s, _ = _der_integer(der, at)
        return r.to_bytes(32, "big") + s.to_bytes(32, "big")

    def sign_manifests(self, root: Path, signed_at: int = 1_700_000_000) -> None:
        """Writes update.txt.sig for the pair of manifests in `root`, signed at
        `signed_at` (seconds since 1970)."""
        root = Path(root)
        time = struct.pack(">Q", signed_at)
        message = (b"CVMSIG01" + hashlib.sha256((root / "update.txt").read_bytes()).digest()
                   + hashlib.sha256((root / "setup.txt").read_bytes()).digest() + time)
        (root / "update.txt.sig").write_bytes(b"CVMSIG01" + time + self.signature(message))
