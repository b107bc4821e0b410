"""TCP tunnels of the test environment: a CONNECT proxy and a counting relay.

Proxy: a CONNECT request for host:port is tunnelled to 127.0.0.1:<mapped
port> (the port given for that host:port, else the default port). A plain
request in absolute form ("GET http://host:port/path HTTP/1.1") is sent to the
mapped port the same way, with "Connection: close" so that each forwarded
request has a connection of its own.

Relay: every accepted connection is joined to a fixed target (a TCP port on
loopback or a Unix socket path), and counted.
"""

import os
import socket
import threading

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
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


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
    def __init__(self, target_port=None, target_unix=None):
        self.target_port = target_port
        self.target_unix = target_unix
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
        join(conn, up)
