"""A TCP proxy on loopback that cuts long connections, as a flaky link does.

CuttingProxy listens on a free loopback port and forwards every connection to
a target port. Once it has forwarded `cut_after` bytes (plus a random spread
of up to `spread` bytes, drawn per connection) from the server to the client
on one connection, it closes both sides of that connection, whatever is
under way: a client then sees its answer end early, in the middle of a body.
Bytes the client sends are forwarded untouched; a connection that moves
nothing for `idle` seconds is closed.

All connections are served by one thread (a selector loop), so stop() leaves
no thread behind: it wakes the loop, waits for it within a bound and closes
every socket. The counts (bytes from the servers, connections, cuts) are
read under a lock while the proxy runs.
"""
from __future__ import annotations

import random
import selectors
import socket
import threading
import time

CHUNK = 1 << 20


class _Link:
    """One client connection and its connection to the server."""

    def __init__(self, client: socket.socket, up: socket.socket, allowance: int):
        self.client = client
        self.up = up
        self.allowance = allowance  # bytes still to forward to the client before the cut
        self.to_client = b""
        self.to_up = b""
        self.client_done = False  # the client sent its last byte
        self.up_done = False  # the server sent its last byte
        self.last = time.monotonic()

    def close(self) -> None:
        for s in (self.client, self.up):
            try:
                s.close()
            except OSError:
                pass


class CuttingProxy:
    def __init__(self, target_port: int, cut_after: int, *, spread: int = 0, seed: int = 0,
                 idle: float = 120.0, reset: bool = False, upstream_buffer: int = 64 * 1024):
        """`reset`: cut with a TCP reset instead of an orderly close.
        `upstream_buffer`: the receive buffer towards the server. Small, so
        that little more than the allowance leaves the server before a cut:
        a server counts as sent what its kernel accepted, and large loopback
        buffers would add megabytes to every cut connection's count."""
        if cut_after <= 0:
            raise ValueError("cut_after must be positive")
        self.target_port = target_port
        self.cut_after = cut_after
        self.spread = spread
        self.idle = idle
        self.reset = reset
        self.upstream_buffer = upstream_buffer
        self._rng = random.Random(seed)
        self._lock = threading.Lock()
        self._bytes_to_clients = 0
        self._bytes_to_servers = 0
        self._connections = 0
        self._cuts = 0
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._listener: socket.socket | None = None
        self._wake_r: socket.socket | None = None
        self._wake_w: socket.socket | None = None
        self._failure: BaseException | None = None
        self.port = 0

    # -- the counts -----------------------------------------------------------
    @property
    def bytes_to_clients(self) -> int:
        """Bytes forwarded from the server to the clients, on every connection."""
        with self._lock:
            return self._bytes_to_clients

    @property
    def bytes_to_servers(self) -> int:
        with self._lock:
            return self._bytes_to_servers

    @property
    def connections(self) -> int:
        with self._lock:
            return self._connections

    @property
    def cuts(self) -> int:
        """Connections closed by the proxy on reaching their allowance."""
        with self._lock:
            return self._cuts

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    # -- life -------------------------------------------------------------
    def start(self) -> "CuttingProxy":
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        listener.setblocking(False)
        self._listener = listener
        self.port = listener.getsockname()[1]
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._thread = threading.Thread(target=self._run, name="cutting-proxy", daemon=True)
        self._thread.start()
        return self

    def stop(self, timeout: float = 10.0) -> None:
        """Closes every connection and the listener; returns once the serving
        thread has ended (within `timeout` seconds, else raises)."""
        if self._thread is None:
            return
        self._stop.set()
        try:
            assert self._wake_w is not None
            self._wake_w.send(b"x")
        except OSError:
            pass
        self._thread.join(timeout)
        alive = self._thread.is_alive()
        self._thread = None
        for s in (self._wake_w, self._wake_r):
            if s is not None:
                s.close()
        self._wake_w = self._wake_r = None
        if alive:
            raise RuntimeError("the cutting proxy's thread did not end")
        if self._failure is not None:
            raise RuntimeError("the cutting proxy failed") from self._failure

    def __enter__(self) -> "CuttingProxy":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- the loop -----------------------------------------------------------
    def _allowance(self) -> int:
        return self.cut_after + (self._rng.randint(0, self.spread) if self.spread > 0 else 0)

    def _run(self) -> None:
        sel = selectors.DefaultSelector()
        links: dict[socket.socket, _Link] = {}
        assert self._listener is not None and self._wake_r is not None
        sel.register(self._listener, selectors.EVENT_READ, "accept")
        sel.register(self._wake_r, selectors.EVENT_READ, "wake")
        try:
            while not self._stop.is_set():
                for key, events in sel.select(timeout=1.0):
                    if key.data == "accept":
                        self._accept(sel, links)
                    elif key.data == "wake":
                        pass
                    else:
                        link = key.data
                        if link.client.fileno() >= 0:
                            self._step(sel, links, link, key.fileobj, events)
                now = time.monotonic()
                for link in {id(v): v for v in links.values()}.values():
                    if now - link.last > self.idle:
                        self._drop(sel, links, link)
        except BaseException as e:  # noqa: BLE001 - reported by stop()
            self._failure = e
        finally:
            for link in {id(v): v for v in links.values()}.values():
                self._drop(sel, links, link)
            sel.close()
            self._listener.close()

    def _accept(self, sel: selectors.BaseSelector, links: dict) -> None:
        assert self._listener is not None
        while True:
            try:
                client, _ = self._listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            up = socket.socket()
            try:
                # Set before connecting, so the window offered to the server
                # stays this small.
                up.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.upstream_buffer)
                up.settimeout(10)
                up.connect(("127.0.0.1", self.target_port))
            except OSError:
                up.close()
                client.close()
                continue
            link = _Link(client, up, self._allowance())
            for s in (client, up):
                s.setblocking(False)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            links[client] = links[up] = link
            with self._lock:
                self._connections += 1
            self._watch(sel, link)

    def _watch(self, sel: selectors.BaseSelector, link: _Link) -> None:
        """Registers each socket for what its link needs next: reading while
        nothing of its direction waits to be sent, writing while something does."""
        for s, pending_out, reading in ((link.client, link.to_client, not link.client_done and not link.to_up),
                                        (link.up, link.to_up, not link.up_done and not link.to_client)):
            events = (selectors.EVENT_READ if reading else 0) | (selectors.EVENT_WRITE if pending_out else 0)
            try:
                sel.get_key(s)
                registered = True
            except KeyError:
                registered = False
            if events and registered:
                sel.modify(s, events, link)
            elif events:
                sel.register(s, events, link)
            elif registered:
                sel.unregister(s)

    def _drop(self, sel: selectors.BaseSelector, links: dict, link: _Link) -> None:
        for s in (link.client, link.up):
            links.pop(s, None)
            try:
                sel.unregister(s)
            except (KeyError, ValueError):
                pass
        link.close()

    def _cut(self, sel: selectors.BaseSelector, links: dict, link: _Link) -> None:
        with self._lock:
            self._cuts += 1
        if self.reset:
            for s in (link.client, link.up):
                try:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                except OSError:
                    pass
        self._drop(sel, links, link)

    def _step(self, sel: selectors.BaseSelector, links: dict, link: _Link, sock, events: int) -> None:
        try:
            if events & selectors.EVENT_WRITE:
                if sock is link.client and link.to_client:
                    n = link.client.send(link.to_client)
                    link.to_client = link.to_client[n:]
                elif sock is link.up and link.to_up:
                    n = link.up.send(link.to_up)
                    link.to_up = link.to_up[n:]
                link.last = time.monotonic()
            if events & selectors.EVENT_READ:
                if sock is link.up and not link.to_client:
                    data = link.up.recv(min(CHUNK, link.allowance))
                    if not data:
                        link.up_done = True
                    else:
                        link.allowance -= len(data)
                        link.to_client = data
                        with self._lock:
                            self._bytes_to_clients += len(data)
                elif sock is link.client and not link.to_up:
                    data = link.client.recv(CHUNK)
                    if not data:
                        link.client_done = True
                        link.up.shutdown(socket.SHUT_WR)
                    else:
                        link.to_up = data
                        with self._lock:
                            self._bytes_to_servers += len(data)
                link.last = time.monotonic()
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self._drop(sel, links, link)
            return
        if link.allowance <= 0 and not link.to_client:
            # Everything allowed reached the client: the link drops here.
            self._cut(sel, links, link)
        elif link.up_done and not link.to_client:
            # The server ended the connection: so does the client's side.
            self._drop(sel, links, link)
        else:
            self._watch(sel, link)
