#!/usr/bin/python3
"""A stand-in for the publisher's web server, for tests and benchmarks.

Serves the files of one folder over HTTP/1.1 on 127.0.0.1, with byte ranges,
and lets a test inject faults at run time.

    publisher_server.py --root DIR [--port N] [--log FILE]

Port 0 picks a free port; the first line on standard output is "PORT <n>".

URL paths are percent-decoded to bytes and name the file with exactly those
bytes under the root (so files named in code page 936 are served as they
are). Paths that leave the root are refused with 403.

Control endpoints (never logged):
  PUT    /__cv/faults   JSON list of rules, replacing the current ones
  GET    /__cv/faults   the current rules
  DELETE /__cv/faults   removes every rule
  GET    /__cv/log      JSON list of the requests so far:
                        {"method", "path" (raw), "headers" (the header lines
                        exactly as received, each ending in CRLF), "conn" (the
                        number of the TCP connection it came on, as text,
                        counted from 1 since the server started)}
  DELETE /__cv/log      clears the log

A rule applies to the first request that matches it; the first matching rule
wins. Keys:
  path              decoded path ("/a/b.bin") or raw path, or "*" for any
  method            only requests with this method ("HEAD", "GET"); e.g.
                    {"path": "*", "method": "HEAD", "status": 405} refuses HEAD
  when_range        true: only requests with a Range header; false: only without
  skip              let this many matching requests pass untouched first
  once              remove the rule after it has fired
  latency           seconds to wait before answering
  await_request     hold the answer until the server has received another
                    request (one that came after this one, on another
                    connection), at most this many seconds
  status            answer with this status: an error page for 4xx/5xx; 206
                    serves the whole file as one range
  body              with an error status: the error page's text
  ignore_range      answer 200 with the whole file even when a Range was asked for
  wrong_range_start answer 206 starting at this byte instead of the asked one
  chunked           send the body chunked, without Content-Length
  no_last_chunk     with chunked: close the connection instead of sending
                    the last (empty) chunk
  content_length    send this text as the Content-Length header (body as usual,
                    connection closed after it)
  content_encoding  send this text as the Content-Encoding header (body as usual)
  set_cookie        send this text as a Set-Cookie header (body as usual)
  drop_after        close the connection after this many body bytes (chunked:
                    in the middle of a chunk)
  stall             seconds to wait before the first body byte
  stall_after       with stall: send this many body bytes first, then wait
  rate              send the body at no more than this many bytes a second,
                    evenly (pieces of about a twentieth of a second)
  drip              send the body one byte every this many seconds (after
                    `drip_after` bytes sent at once)
  endless           after the body, keep sending bytes until the client goes
  no_length         send no Content-Length (and no chunking): the body ends
                    when the connection closes
  content_range     send this text as the Content-Range header of a 206
  redirect          answer `redirect_status` (302 unless given) with this
                    text as the Location header and a short body
  retry_after       with an error status: send this text as Retry-After
  date              with an error status: send this text as the Date header
                    (otherwise the server sends none)

Python use: PublisherServer(root).start(); .url; .set_faults([...]);
.requests(); .clear_log(); .stop().
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

CONTROL_PREFIX = "/__cv/"
COPY_BLOCK = 1 << 20
MAX_HEAD = 64 * 1024


class _Stop(Exception):
    pass


class _Handler(socketserver.StreamRequestHandler):
    rbufsize = 64 * 1024
    wbufsize = 0
    server: "_Server"

    def setup(self) -> None:
        super().setup()
        self.conn_id = self.server.owner._next_conn()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connection.settimeout(self.server.owner.idle_timeout)

    def handle(self) -> None:
        try:
            while not self.server.owner.stopping.is_set():
                if not self._one_request():
                    break
        except (OSError, _Stop, ValueError):
            pass

    # --- request parsing -------------------------------------------------
    def _one_request(self) -> bool:
        line = self.rfile.readline(MAX_HEAD)
        if not line:
            return False
        parts = line.decode("latin-1").rstrip("\r\n").split(" ")
        if len(parts) != 3:
            self._simple(400, "bad request line", close=True)
            return False
        method, target, version = parts
        raw_lines = []
        headers = {}
        total = 0
        while True:
            h = self.rfile.readline(MAX_HEAD)
            total += len(h)
            if not h or total > MAX_HEAD:
                return False
            if h in (b"\r\n", b"\n"):
                break
            raw_lines.append(h)
            text = h.decode("latin-1")
            if ":" in text:
                name, value = text.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        self.keep_alive = version == "HTTP/1.1" and headers.get("connection", "").lower() != "close"

        path = target.split("?", 1)[0].split("#", 1)[0]
        if path.startswith(CONTROL_PREFIX):
            self._control(method, path, body)
            return self.keep_alive
        seen = self.server.owner._record(method, target, b"".join(raw_lines).decode("latin-1"), self.conn_id)
        if method not in ("GET", "HEAD"):
            self._simple(405, "method not allowed")
            return self.keep_alive
        self._serve(method, path, headers, seen)
        return self.keep_alive

    # --- responses -------------------------------------------------------
    def _send_head(self, status: int, reason: str, headers: list[tuple[str, str]]) -> None:
        lines = [f"HTTP/1.1 {status} {reason}\r\n", "Server: cv-publisher\r\n"]
        lines += [f"{k}: {v}\r\n" for k, v in headers]
        if not self.keep_alive:
            lines.append("Connection: close\r\n")
        lines.append("\r\n")
        self.wfile.write("".join(lines).encode("latin-1"))

    def _simple(self, status: int, text: str, *, close: bool = False, ctype: str = "text/plain",
                extra: list[tuple[str, str]] | None = None, head_only: bool = False) -> None:
        if close:
            self.keep_alive = False
        body = text.encode("utf-8")
        reasons = {200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found", 303: "See Other",
                   307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request", 429: "Too Many Requests",
                   503: "Service Unavailable", 403: "Forbidden", 404: "Not Found",
                   405: "Method Not Allowed", 416: "Range Not Satisfiable", 500: "Internal Server Error"}
        hdrs = [("Content-Type", ctype), ("Content-Length", str(len(body)))] + (extra or [])
        self._send_head(status, reasons.get(status, "Status"), hdrs)
        if not head_only:
            self.wfile.write(body)

    def _control(self, method: str, path: str, body: bytes) -> None:
        owner = self.server.owner
        if path == "/__cv/faults":
            if method == "PUT":
                try:
                    rules = json.loads(body.decode("utf-8") or "[]")
                    if not isinstance(rules, list):
                        raise ValueError("a list of rules is expected")
                except ValueError as e:
                    self._simple(400, str(e))
                    return
                owner.set_faults(rules)
                self._simple(204, "")
                return
            if method == "DELETE":
                owner.set_faults([])
                self._simple(204, "")
                return
            if method == "GET":
                self._simple(200, json.dumps(owner.faults()), ctype="application/json")
                return
        elif path == "/__cv/log":
            if method == "GET":
                self._simple(200, json.dumps(owner.requests()), ctype="application/json")
                return
            if method == "DELETE":
                owner.clear_log()
                self._simple(204, "")
                return
        self._simple(404, "unknown control endpoint")

    def _resolve(self, path: str) -> bytes | None:
        decoded = urllib.parse.unquote_to_bytes(path)
        if b"\0" in decoded:
            return None
        root = self.server.owner.root_bytes
        full = os.path.normpath(os.path.join(root, decoded.lstrip(b"/")))
        if full != root and not full.startswith(root.rstrip(b"/") + b"/"):
            return None
        return full

    def _serve(self, method: str, path: str, headers: dict, seen: int = 0) -> None:
        owner = self.server.owner
        rule = owner._match(path, "range" in headers, method)
        rule = rule or {}
        if rule.get("latency"):
            self._sleep(float(rule["latency"]))
        if rule.get("await_request"):
            owner._await_request_after(seen, float(rule["await_request"]))
        head_only = method == "HEAD"
        status = int(rule.get("status", 0) or 0)
        if "redirect" in rule:
            code = int(rule.get("redirect_status", 302))
            self._simple(code, "moved\n", head_only=head_only, extra=[("Location", str(rule["redirect"]))])
            return
        if status and status != 206 and status != 200:
            extra = [("Retry-After", str(rule["retry_after"]))] if "retry_after" in rule else []
            if "date" in rule:
                extra.append(("Date", str(rule["date"])))
            self._simple(status, str(rule.get("body", f"error {status}\n")), head_only=head_only, extra=extra)
            return

        full = self._resolve(path)
        if full is None:
            self._simple(403, "forbidden\n", head_only=head_only)
            return
        try:
            f = open(full, "rb")
        except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
            self._simple(404, "not found\n", head_only=head_only)
            return
        except OSError:
            self._simple(403, "forbidden\n", head_only=head_only)
            return
        with f:
            size = os.fstat(f.fileno()).st_size
            start, end, code = 0, size - 1, 200
            rng = headers.get("range")
            if rng and not rule.get("ignore_range"):
                parsed = _parse_range(rng)
                if parsed is not None:
                    s, e = parsed
                    if s >= size:
                        self._simple(416, "range not satisfiable\n", extra=[("Content-Range", f"bytes */{size}")],
                                     head_only=head_only)
                        return
                    if e is None or e >= size:
                        e = size - 1  # an end past the last byte names the last byte
                    if e >= s:
                        start, end, code = s, e, 206
            if status == 206 and code == 200:
                code = 206
            if "wrong_range_start" in rule:
                start = min(int(rule["wrong_range_start"]), max(size - 1, 0))
                end = max(end, start)
                code = 206
            count = max(end - start + 1, 0)
            hdrs = [("Content-Type", "application/octet-stream"), ("Accept-Ranges", "bytes")]
            if code == 206:
                hdrs.append(("Content-Range", str(rule.get("content_range", f"bytes {start}-{end}/{size}"))))
            if "content_encoding" in rule:
                hdrs.append(("Content-Encoding", str(rule["content_encoding"])))
            if "set_cookie" in rule:
                hdrs.append(("Set-Cookie", str(rule["set_cookie"])))
            chunked = bool(rule.get("chunked")) and not rule.get("no_length")
            if rule.get("no_length"):
                self.keep_alive = False
            elif chunked:
                hdrs.append(("Transfer-Encoding", "chunked"))
            elif "content_length" in rule:
                hdrs.append(("Content-Length", str(rule["content_length"])))
                self.keep_alive = False
            else:
                hdrs.append(("Content-Length", str(count)))
            drop_after = rule.get("drop_after")
            if drop_after is not None:
                self.keep_alive = False
            self._send_head(code, "Partial Content" if code == 206 else "OK", hdrs)
            if head_only:
                return
            limit = count if drop_after is None else min(count, int(drop_after))
            stall = float(rule.get("stall", 0) or 0)
            stall_after = int(rule.get("stall_after", 0) or 0)
            if stall and stall_after == 0:
                self._sleep(stall)
            sent = 0
            if stall and stall_after > 0:
                n = min(stall_after, limit)
                self._copy(f, start, n, chunked)
                sent = n
                self._sleep(stall)
            drip = float(rule.get("drip", 0) or 0)
            if drip:
                first = min(int(rule.get("drip_after", 0) or 0), limit - sent)
                self._copy(f, start + sent, first, chunked)
                sent += first
                while sent < limit:
                    self._sleep(drip)
                    self._copy(f, start + sent, 1, chunked)
                    sent += 1
            if chunked and drop_after is not None and limit < count:
                # Cut in the middle of a chunk: its size line names the whole rest.
                f.seek(start + sent)
                self.wfile.write(b"%x\r\n" % (count - sent) + f.read(limit - sent))
                sent = limit
            self._copy(f, start + sent, limit - sent, chunked, float(rule.get("rate", 0) or 0))
            if rule.get("endless"):
                self._endless(chunked)
            if drop_after is not None and limit < count:
                self._abort()
                raise _Stop()
            if chunked and rule.get("no_last_chunk"):
                self.keep_alive = False
                self._abort()
                raise _Stop()
            if chunked:
                self.wfile.write(b"0\r\n\r\n")

    def _copy(self, f, offset: int, count: int, chunked: bool, rate: float = 0.0) -> None:
        if count <= 0:
            return
        if rate > 0:
            # Paced in small pieces, each one sent when the rate allows it.
            began = time.monotonic()
            done = 0
            piece = int(min(64 * 1024, max(1024, rate / 20)))
            while done < count:
                n = min(count - done, piece)
                self._copy(f, offset + done, n, chunked)
                done += n
                ahead = done / rate - (time.monotonic() - began)
                if ahead > 0:
                    self._sleep(ahead)
            return
        if not chunked:
            sock = self.connection
            try:
                sock.settimeout(None)
                done = 0
                while done < count:
                    n = os.sendfile(sock.fileno(), f.fileno(), offset + done, min(count - done, 1 << 30))
                    if n == 0:
                        raise _Stop()
                    done += n
                return
            finally:
                sock.settimeout(self.server.owner.idle_timeout)
        f.seek(offset)
        left = count
        while left > 0:
            block = f.read(min(left, COPY_BLOCK))
            if not block:
                raise _Stop()
            self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
            left -= len(block)

    def _endless(self, chunked: bool) -> None:
        """Sends filler until the client closes the connection or the server stops."""
        block = bytes(range(256)) * 256
        piece = b"%x\r\n" % len(block) + block + b"\r\n" if chunked else block
        self.keep_alive = False
        while not self.server.owner.stopping.is_set():
            self.wfile.write(piece)

    def _abort(self) -> None:
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _sleep(self, seconds: float) -> None:
        if self.server.owner.stopping.wait(seconds):
            raise _Stop()


def _parse_range(value: str):
    value = value.strip()
    if not value.lower().startswith("bytes="):
        return None
    ranges = value[6:].strip()
    if "," in ranges or "-" not in ranges:
        return None
    s, e = ranges.split("-", 1)
    s, e = s.strip(), e.strip()
    if not s.isdigit() or (e and not e.isdigit()):
        return None
    return int(s), (int(e) if e else None)


class _Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64
    owner: "PublisherServer"


class PublisherServer:
    def __init__(self, root: str | os.PathLike, port: int = 0, log: str | None = None,
                 idle_timeout: float = 120.0):
        self.root_bytes = os.path.normpath(os.fsencode(os.path.abspath(root)))
        self.requested_port = port
        self.log_file = log
        self.idle_timeout = idle_timeout
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._rules: list[dict] = []
        self._hits: list[int] = []
        self._log: list[dict] = []
        self._conns = 0
        self._seen = 0  # requests recorded since the start
        self._seen_changed = threading.Condition(self._lock)
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None

    # --- life ------------------------------------------------------------
    def start(self) -> "PublisherServer":
        self._server = _Server(("127.0.0.1", self.requested_port), _Handler)
        self._server.owner = self
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self.stopping.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        if self._thread is not None:
            self._thread.join(10)
            self._thread = None

    def __enter__(self) -> "PublisherServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        assert self._server is not None
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    # --- faults ----------------------------------------------------------
    def set_faults(self, rules: list[dict]) -> None:
        with self._lock:
            self._rules = [dict(r) for r in rules]
            self._hits = [0] * len(self._rules)

    def faults(self) -> list[dict]:
        with self._lock:
            return [dict(r) for r in self._rules]

    def _match(self, path: str, has_range: bool, method: str = "GET") -> dict | None:
        decoded = urllib.parse.unquote_to_bytes(path).decode("utf-8", "surrogateescape")
        with self._lock:
            for i, r in enumerate(self._rules):
                want = r.get("path", "*")
                if want != "*" and want not in (path, decoded):
                    continue
                if "when_range" in r and bool(r["when_range"]) != has_range:
                    continue
                if "method" in r and str(r["method"]).upper() != method:
                    continue
                self._hits[i] += 1
                if self._hits[i] <= int(r.get("skip", 0) or 0):
                    continue
                if r.get("once"):
                    del self._rules[i]
                    del self._hits[i]
                return dict(r)
        return None

    # --- log -------------------------------------------------------------
    def _next_conn(self) -> int:
        with self._lock:
            self._conns += 1
            return self._conns

    def _record(self, method: str, target: str, headers: str, conn: int = 0) -> int:
        """Logs a request; returns how many have been recorded with it."""
        entry = {"method": method, "path": target, "headers": headers, "conn": str(conn)}
        with self._lock:
            self._log.append(entry)
            if self.log_file:
                with open(self.log_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")
            self._seen += 1
            self._seen_changed.notify_all()
            return self._seen

    def _await_request_after(self, seen: int, seconds: float) -> None:
        """Waits until a request after the `seen`th is recorded, or `seconds` pass."""
        with self._lock:
            self._seen_changed.wait_for(lambda: self._seen > seen or self.stopping.is_set(), seconds)

    def requests(self) -> list[dict]:
        with self._lock:
            return [dict(e) for e in self._log]

    def clear_log(self) -> None:
        with self._lock:
            self._log.clear()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log")
    args = ap.parse_args()
    server = PublisherServer(args.root, args.port, args.log).start()
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    print(f"PORT {server.port}", flush=True)
    while not done.wait(0.5):
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
