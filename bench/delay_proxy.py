#!/usr/bin/python3
"""A TCP proxy on loopback that puts a network's latency in front of a server.

Every new connection is held DELAY ms before it is connected upstream, and
every piece of data a client sends is held DELAY ms before it goes upstream;
so each request (also each further request on a kept-alive connection) reaches
the server DELAY ms late, and a new connection costs DELAY ms more, as a round
trip of DELAY ms would. Answers go back at once, in large reads. At +0 ms,
curl writing a 1 GiB file takes under a tenth longer through the proxy than
from nginx directly on the 2-core development machine (to /dev/null about a
third: the hop's cost, as a C++ proxy of the same design and splice(2)
through a pipe measured the same or worse).

    delay_proxy.py TARGET_PORT DELAY_MS [LISTEN_PORT]

prints "port N" once it listens on 127.0.0.1:N and runs until it is ended.
A connection that moves nothing for IDLE seconds in either direction is closed.
"""
from __future__ import annotations

import select
import socket
import sys
import threading
import time

IDLE = 120.0
CHUNK = 1 << 20
# Large reads keep the calls (and this process's share of the CPU) few.
BUFFER = 4 << 20


def _wait(sock: socket.socket, event: int) -> bool:
    """True when `sock` is ready for `event` within IDLE seconds."""
    p = select.poll()
    p.register(sock, event | select.POLLERR | select.POLLHUP)
    return bool(p.poll(IDLE * 1000))


def _requests(client: socket.socket, up: socket.socket, delay: float) -> None:
    """Client to server: every piece held `delay` seconds."""
    try:
        while _wait(client, select.POLLIN):
            data = client.recv(CHUNK)
            if not data:
                break
            if delay:
                time.sleep(delay)
            view = memoryview(data)
            while view:
                if not _wait(up, select.POLLOUT):
                    return
                view = view[up.send(view):]
    except OSError:
        pass
    finally:
        # Half-close: the server still answers what it was asked.
        try:
            up.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def _answers(up: socket.socket, client: socket.socket) -> None:
    """Server to client, at once, in reads of up to BUFFER bytes."""
    buf = memoryview(bytearray(BUFFER))
    try:
        while _wait(up, select.POLLIN):
            try:
                n = up.recv_into(buf)
            except BlockingIOError:
                continue
            if n == 0:
                break
            out = buf[:n]
            while out:
                if not _wait(client, select.POLLOUT):
                    return
                try:
                    out = out[client.send(out):]
                except BlockingIOError:
                    continue
    except OSError:
        pass
    finally:
        try:
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def _serve(client: socket.socket, target: int, delay: float) -> None:
    try:
        if delay:
            time.sleep(delay)
        up = socket.create_connection(("127.0.0.1", target), timeout=IDLE)
    except OSError:
        client.close()
        return
    for s in (client, up):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
    t = threading.Thread(target=_requests, args=(client, up, delay), daemon=True)
    t.start()
    _answers(up, client)
    # Wakes the other direction should it still wait for the client.
    try:
        client.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    t.join(IDLE)
    client.close()
    up.close()


def main() -> int:
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    target = int(sys.argv[1])
    delay = float(sys.argv[2]) / 1000.0
    listen = int(sys.argv[3]) if len(sys.argv) == 4 else 0
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen))
    server.listen(128)
    print(f"port {server.getsockname()[1]}", flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=_serve, args=(client, target, delay), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
