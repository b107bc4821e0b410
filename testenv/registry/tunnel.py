"""TCP tunnels of the test environment: a CONNECT proxy and a counting relay.

Proxy: a CONNECT request for host:port is tunnelled to 127.0.0.1:<mapped
port> (the port given for that host:port, else the default port). A plain
request in absolute form ("GET http://host:port/path HTTP/1.1") is sent to the
mapped port the same way, with "Connection: close" so that each forwarded
request has a connection of its own.

Relay: every accepted connection is joined to a fixed target (a TCP port on
loopback or a Unix socket path), and counted. With a rate and a delay it is
a slow link: each direction of each connection carries at most `rate` bytes
a second, and every byte arrives `delay` seconds after it was sent (half the
round trip each way), as a proxy or a long link makes it.
"""

import collections
import os
import socket
import threading
import time

_HEAD_LIMIT = 64 * 1024
_BUF = 256 * 1024


def _copy(src, dst):
    while True:
        data = src.recv(_BUF)
        if not data:
            return
        dst.sendall(data)


def _splice(src, dst):
    # Kernel-side copy through a pipe: the relay must not be what limits a
    # benchmark's throughput.
    r, w = os.pipe()
    try:
        while True:
            n = os.splice(src.fileno(), w, _BUF)
            if n == 0:
                return
            while n > 0:
                n -= os.splice(r, dst.fileno(), n)
    finally:
        os.close(r)
        os.close(w)


def _shutdown(sock, how):
    try:
        sock.shutdown(how)
    except OSError:
        pass


def _pump(src, dst):
    try:
        if hasattr(os, "splice"):
            _splice(src, dst)
        else:
            _copy(src, dst)
    except OSError:
        pass
    finally:
        # Pass the end on to the peer, but keep reading the other direction.
        _shutdown(dst, socket.SHUT_WR)


# Bytes a shaped direction holds in flight (sent by one side, not yet
# delivered to the other) before it stops reading: TCP's back-pressure.
_SHAPED_WINDOW = 4 << 20
_SHAPED_CHUNK = 64 * 1024


def _shaped_pump(src, dst, rate, delay):
    """Copies src to dst at most `rate` bytes/s, each chunk `delay` s late."""
    queue = collections.deque()
    cond = threading.Condition()
    state = {"held": 0, "ended": False}

    def reader():
        try:
            while True:
                data = src.recv(_SHAPED_CHUNK)
                with cond:
                    if not data:
                        break
                    while state["held"] >= _SHAPED_WINDOW:
                        cond.wait()
                    queue.append((time.monotonic() + delay, data))
                    state["held"] += len(data)
                    cond.notify_all()
        except OSError:
            pass
        with cond:
            state["ended"] = True
            cond.notify_all()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    next_free = time.monotonic()
    try:
        while True:
            with cond:
                while not queue and not state["ended"]:
                    cond.wait()
                if not queue:
                    break
                due, data = queue.popleft()
                state["held"] -= len(data)
                cond.notify_all()
            now = time.monotonic()
            start = max(due, next_free)
            if start > now:
                time.sleep(start - now)
            dst.sendall(data)
            next_free = max(start, time.monotonic() - 0.002) + len(data) / rate
    except OSError:
        pass
    finally:
        _shutdown(dst, socket.SHUT_WR)
        # Unblock the reader if the other side went away first.
        _shutdown(src, socket.SHUT_RD)
        with cond:
            state["held"] = 0
            queue.clear()
            cond.notify_all()
        t.join()


def join_shaped(a, b, rate, delay):
    """As join, through a slow link both ways."""
    t = threading.Thread(target=_shaped_pump, args=(b, a, rate, delay), daemon=True)
    t.start()
    _shaped_pump(a, b, rate, delay)
    t.join()
    a.close()
    b.close()


def join(a, b, first=b""):
    """Copies bytes both ways until both sides have ended; closes both."""
    try:
        if first:
            b.sendall(first)
    except OSError:
        a.close()
        b.close()
        return
    t = threading.Thread(target=_pump, args=(b, a), daemon=True)
    t.start()
    _pump(a, b)
    t.join()
    a.close()
    b.close()


class Listener:
    """Accepts on a loopback port and runs handle(conn) on a thread per connection."""

    def __init__(self, host, port, handle):
        self.sock = socket.create_server((host, port), backlog=128)
        self.port = self.sock.getsockname()[1]
        self._handle = handle

    def serve_forever(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self._handle(conn)
        except Exception:  # a broken client must not end the listener
            conn.close()


class Proxy:
    def __init__(self, default_port):
        self.default_port = default_port
        self.lock = threading.Lock()
        self.mapping = {}
        self.connects = 0
        self.targets = []
        self.forwarded = []

    def stats(self):
        with self.lock:
            return {"connects": self.connects, "targets": list(self.targets),
                    "forwarded": list(self.forwarded)}

    def map_host(self, host_port, port):
        with self.lock:
            self.mapping[host_port.lower()] = int(port)

    def _port_for(self, host_port):
        with self.lock:
            return self.mapping.get(host_port.lower(), self.default_port)

    def handle(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            if len(head) > _HEAD_LIMIT:
                conn.close()
                return
            data = conn.recv(65536)
            if not data:
                conn.close()
                return
            head += data
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            self._refuse(conn, 400, "Bad Request")
            return
        method, target, version = parts
        if method == "CONNECT":
            with self.lock:
                self.connects += 1
                self.targets.append(target)
            up = self._dial(target)
            if up is None:
                self._refuse(conn, 502, "Bad Gateway")
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            join(conn, up, rest)
            return
        if not target.startswith("http://"):
            self._refuse(conn, 400, "Bad Request")
            return
        authority = target[len("http://"):].split("/", 1)[0]
        host_port = authority if ":" in authority.rsplit("]", 1)[-1] else authority + ":80"
        with self.lock:
            self.forwarded.append(target)
        up = self._dial(host_port)
        if up is None:
            self._refuse(conn, 502, "Bad Gateway")
            return
        kept = [l for l in lines[1:]
                if l.split(":", 1)[0].strip().lower() not in ("connection", "proxy-connection")]
        out = "\r\n".join([lines[0]] + kept + ["Connection: close", "", ""]).encode("latin-1")
        join(conn, up, out + rest)

    def _dial(self, host_port):
        try:
            up = socket.create_connection(("127.0.0.1", self._port_for(host_port)), timeout=10)
        except OSError:
            return None
        up.settimeout(None)
        return up

    @staticmethod
    def _refuse(conn, code, text):
        try:
            conn.sendall(("HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                          % (code, text)).encode())
        except OSError:
            pass
        conn.close()


class Relay:
    def __init__(self, target_port=None, target_unix=None, rate=0, rtt=0.0):
        self.target_port = target_port
        self.target_unix = target_unix
        self.rate = rate  # bytes/s per connection and direction; 0: unlimited
        self.rtt = rtt    # seconds added to each round trip
        self.lock = threading.Lock()
        self.connections = 0

    def stats(self):
        with self.lock:
            return {"connections": self.connections}

    def handle(self, conn):
        with self.lock:
            self.connections += 1
        try:
            if self.target_unix:
                up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                up.connect(self.target_unix)
            else:
                up = socket.create_connection(("127.0.0.1", self.target_port))
        except OSError:
            conn.close()
            return
        if self.rate > 0 or self.rtt > 0:
            up.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            join_shaped(conn, up, self.rate if self.rate > 0 else float(1 << 40), self.rtt / 2)
            return
        join(conn, up)
