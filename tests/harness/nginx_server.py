"""nginx from the distribution as the publisher's web server in scenarios.

NginxServer serves one folder on a free loopback port, over plain http or,
given a certificate and its key (PEM files), over TLS as
https://localhost:port (the name the certificate must carry), optionally compressing
every type (gzip on for all types, from the first byte) and slowing the
files under one location, and logs every request as a JSON line that
requests() returns. It runs in the foreground of its own session and is
stopped by process id.
"""
from __future__ import annotations

import http.client
import json
import os
import socket
import ssl
import subprocess
import time
from pathlib import Path

import winehost

NGINX = "/usr/sbin/nginx"


def available() -> bool:
    return os.access(NGINX, os.X_OK)


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NginxServer:
    def __init__(self, root: Path, work: Path, *, gzip_all: bool = False, slow_location: str = "",
                 rate: int = 0, tls: tuple[Path, Path] | None = None, extra: str = ""):
        """`rate`: bytes a second for each answer under `slow_location` (0: no limit).
        `tls`: (certificate chain, private key), PEM files: serve https.
        `extra`: more directives for the server block (a location, say)."""
        self.extra = extra
        self.root = Path(root)
        self.tls = tls
        self.work = Path(work)
        self.gzip_all = gzip_all
        self.slow_location = slow_location
        self.rate = rate
        self.port = 0
        self.proc: subprocess.Popen | None = None
        self.work.mkdir(parents=True, exist_ok=True)
        (self.work / "tmp").mkdir(exist_ok=True)

    @property
    def url(self) -> str:
        if self.tls:
            return f"https://localhost:{self.port}"
        return f"http://127.0.0.1:{self.port}"

    @property
    def access_log(self) -> Path:
        return self.work / "access.log"

    def _config(self) -> str:
        w = self.work
        user = "user root;\n" if os.geteuid() == 0 else ""
        gzip = "gzip on;\n    gzip_types *;\n    gzip_min_length 1;" if self.gzip_all else "gzip off;"
        slow = ""
        if self.slow_location and self.rate:
            slow = f"location {self.slow_location} {{ limit_rate {self.rate}; }}"
        fields = {"method": "$request_method", "uri": "$request_uri", "status": "$status", "range": "$http_range",
                  "accept_encoding": "$http_accept_encoding",
                  "content_encoding": "$sent_http_content_encoding", "bytes": "$body_bytes_sent", "sent": "$bytes_sent",
                  "agent": "$http_user_agent",
                  "msec": "$msec", "rt": "$request_time", "conn": "$connection"}
        if self.tls:
            cert, key = self.tls
            listen = (f"listen 127.0.0.1:{self.port} ssl;\n    ssl_certificate {cert};\n"
                      f"    ssl_certificate_key {key};")
        else:
            listen = f"listen 127.0.0.1:{self.port};"
        fmt = "{" + ",".join(f'"{k}":"{v}"' for k, v in fields.items()) + "}"
        return f"""daemon off;
master_process off;
worker_processes 1;
{user}pid {w}/nginx.pid;
error_log {w}/error.log warn;
events {{ worker_connections 64; }}
http {{
  types {{ }}
  default_type application/octet-stream;
  log_format cv escape=json '{fmt}';
  access_log {w}/access.log cv;
  client_body_temp_path {w}/tmp;
  proxy_temp_path {w}/tmp;
  fastcgi_temp_path {w}/tmp;
  uwsgi_temp_path {w}/tmp;
  scgi_temp_path {w}/tmp;
  server {{
    {listen}
    root {self.root};
    sendfile on;
    {gzip}
    {slow}
    {self.extra}
  }}
}}
"""

    def start(self) -> "NginxServer":
        """Starts on a new free port, or on the port it had before (restart)."""
        keep = self.port != 0
        for _ in range(5):
            if not keep:
                self.port = _free_port()
            conf = self.work / "nginx.conf"
            conf.write_text(self._config())
            self.proc = subprocess.Popen([NGINX, "-c", str(conf), "-p", str(self.work), "-e",
                                          str(self.work / "error.log")],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                if self._answers():
                    return self
                time.sleep(0.05)
            self.stop()
        log = (self.work / "error.log").read_text(errors="replace") if (self.work / "error.log").exists() else ""
        raise RuntimeError("nginx did not come up\n" + log)

    def restart(self, **changes) -> "NginxServer":
        """Stops, takes the changed settings (gzip_all, slow_location, rate, tls) and starts on the same port."""
        self.stop()
        for k, v in changes.items():
            setattr(self, k, v)
        return self.start()

    def _connection(self, timeout: float) -> http.client.HTTPConnection:
        if self.tls:
            # The test's own look at the server, not a check of its certificate.
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout, context=context)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def _answers(self) -> bool:
        try:
            c = self._connection(2)
            c.request("HEAD", "/")
            c.getresponse().read()
            c.close()
            return True
        except OSError:
            return False

    def head(self, path: str, headers: dict | None = None) -> http.client.HTTPResponse:
        """One GET whose body is not read: status and headers."""
        c = self._connection(10)
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        c.close()
        return r

    def requests(self) -> list[dict]:
        if not self.access_log.exists():
            return []
        return [json.loads(line) for line in self.access_log.read_text("utf-8").splitlines() if line.strip()]

    def stop(self) -> None:
        if self.proc is not None:
            winehost.kill_tree(self.proc)
            self.proc = None

    def __enter__(self) -> "NginxServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
