#!/usr/bin/env python3
"""Local stand-ins for the network peers of an image pull.

Modes:
  serve   an OCI distribution registry (/v2/, manifests and blobs by HEAD
          and GET, Range requests; pushes: upload sessions with PATCH and
          Content-Range, PUT ?digest=, POST ?mount=&from=, upload status and
          DELETE, manifest PUT), optionally over TLS and behind
          Bearer token authorization with its own anonymous token server at
          /token; scripted faults; a control listener for seeding and
          inspection.
  proxy   a CONNECT proxy on loopback that maps host:port targets to local
          ports.
  relay   a counting TCP relay to a local port or Unix socket.
  seed    builds a generated image into a seed directory that `serve
          --seed-dir` loads.

Standard library only. Readiness: each server mode writes a JSON port file
({"port": N, "control_port": M, "control_secret": S}, mode 0600) once it
accepts connections.

Control listener (loopback, plain HTTP, JSON answers; not logged, never
faulted; every request carries "X-Control-Secret: S"). serve mode:
  POST /blobs?repo=R[&digest=D]   body = blob bytes   -> {"digest"}
       (with digest=D the bytes are served under D unchecked)
  POST /blobs/file     {"repo","path"[,"digest"]}     -> {"digest","size"}
  POST /blobs/pattern  {"repo","size","seed"}         -> {"digest","size"}
  POST /manifests?repo=R[&tag=T]&media_type=M  body   -> {"digest"}
  POST /tags           {"repo","tag","digest"}
  POST /images         {"repo","tag", recipe...}        -> digests of the image
  POST /faults         a fault rule (see Fault)       POST /faults/clear
  GET  /requests       the request log                POST /requests/clear
  GET  /token/stats    {"count","queries"}
  POST /token/issue    {"scopes":[...]}               -> {"token"}
  GET  /tls/stats      {"connections","resumed"}: TLS handshakes done, and
                       those that resumed an earlier session
  GET  /uploads/stats  {"bytes","mounts","sessions","open"}: upload bytes
                       received, blobs mounted, sessions opened and open
  POST /reset          faults, request log, token and upload counters cleared
proxy mode: POST /map {"host_port","port"}; GET /stats.
relay mode: GET /stats.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import imagegen  # noqa: E402
import tunnel  # noqa: E402

CHUNK = 1 << 20
PATTERN_BLOCK = 65536
API_VERSION = "registry/2.0"

NAME_RE = re.compile(r"^[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*$")
TAG_RE = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$")
DIGEST_RE = re.compile(r"^[a-z0-9]+(?:[+._-][a-z0-9]+)*:[a-zA-Z0-9=_-]+$")
ROUTE_RE = re.compile(r"^/v2/(.+)/(manifests|blobs)/([^/]+)$")
UPLOAD_RE = re.compile(r"^/v2/(.+)/blobs/uploads/([^/]*)$")
MAX_MANIFEST = 4 << 20


# ---------------------------------------------------------------- content

class BytesBlob:
    def __init__(self, data):
        self.data = data
        self.size = len(data)
        self.path = None

    def chunks(self, start, length):
        mv = memoryview(self.data)
        for off in range(start, start + length, CHUNK):
            yield bytes(mv[off:min(off + CHUNK, start + length)])


class FileBlob:
    """Read from its file at every request, so its size is not bounded by memory."""

    def __init__(self, path, size):
        self.path = path
        self.size = size

    def chunks(self, start, length):
        with open(self.path, "rb") as f:
            f.seek(start)
            left = length
            while left > 0:
                data = f.read(min(CHUNK, left))
                if not data:
                    raise IOError("blob file %s is shorter than recorded" % self.path)
                left -= len(data)
                yield data


class PatternBlob:
    """size bytes of a repeated 64 KiB block; piece j is SHA-256("<seed>:<j>")."""

    def __init__(self, size, seed):
        self.size = size
        self.path = None
        block = b"".join(hashlib.sha256(("%d:%d" % (seed, j)).encode()).digest()
                         for j in range(PATTERN_BLOCK // 32))
        self.big = block * (CHUNK // PATTERN_BLOCK)

    def chunks(self, start, length):
        pos, end = start, start + length
        while pos < end:
            off = pos % CHUNK
            n = min(CHUNK - off, end - pos)
            yield self.big[off:off + n]
            pos += n

    def digest(self):
        h = hashlib.sha256()
        for c in self.chunks(0, self.size):
            h.update(c)
        return "sha256:" + h.hexdigest()


class Repo:
    def __init__(self):
        self.blobs = {}       # digest -> blob
        self.manifests = {}   # digest -> (media type, body)
        self.tags = {}        # tag -> digest


class Store:
    def __init__(self, data_dir):
        self.lock = threading.Lock()
        self.repos = {}
        self.data_dir = data_dir
        self.all_blobs = {}  # digest -> blob, for the storage host path

    def repo(self, name, create=False):
        with self.lock:
            r = self.repos.get(name)
            if r is None and create:
                r = self.repos[name] = Repo()
            return r

    def put_blob(self, repo, digest, blob):
        r = self.repo(repo, create=True)
        with self.lock:
            r.blobs[digest] = blob
            self.all_blobs[digest] = blob

    def put_manifest(self, repo, tag, media_type, body, digest=None):
        digest = digest or "sha256:" + hashlib.sha256(body).hexdigest()
        r = self.repo(repo, create=True)
        with self.lock:
            r.manifests[digest] = (media_type, body)
            if tag:
                r.tags[tag] = digest
            self.all_blobs.setdefault(digest, BytesBlob(body))
        return digest

    def tag(self, repo, tag, digest):
        r = self.repo(repo, create=True)
        with self.lock:
            r.tags[tag] = digest

    # The image builder's sink.
    def put_blob_file(self, repo, path, digest, size):
        self.put_blob(repo, digest, FileBlob(path, size))

    def load_seed_dir(self, seed_dir):
        with open(os.path.join(seed_dir, "repositories.json")) as f:
            index = json.load(f)
        for name, content in index.items():
            for digest in content.get("blobs", []):
                path = _seed_blob_path(seed_dir, digest)
                self.put_blob(name, digest, FileBlob(path, os.path.getsize(path)))
            for digest, media_type in content.get("manifests", {}).items():
                with open(_seed_blob_path(seed_dir, digest), "rb") as f:
                    self.put_manifest(name, None, media_type, f.read(), digest)
            for tag, digest in content.get("tags", {}).items():
                self.tag(name, tag, digest)


def _seed_blob_path(seed_dir, digest):
    algo, _, hexpart = digest.partition(":")
    if not DIGEST_RE.match(digest) or "/" in hexpart:
        raise ValueError("bad digest %r in seed directory" % digest)
    return os.path.join(seed_dir, "blobs", algo, hexpart)


class SeedDir:
    """A directory of blobs plus repositories.json, written by `seed`."""

    def __init__(self, path):
        self.path = path
        os.makedirs(os.path.join(path, "blobs", "sha256"), exist_ok=True)
        self.index_path = os.path.join(path, "repositories.json")
        self.index = {}
        if os.path.exists(self.index_path):
            with open(self.index_path) as f:
                self.index = json.load(f)

    def _repo(self, repo):
        return self.index.setdefault(repo, {"blobs": [], "manifests": {}, "tags": {}})

    def put_blob_file(self, repo, path, digest, size):
        os.replace(path, _seed_blob_path(self.path, digest))
        r = self._repo(repo)
        if digest not in r["blobs"]:
            r["blobs"].append(digest)

    def put_manifest(self, repo, tag, media_type, body):
        digest = "sha256:" + hashlib.sha256(body).hexdigest()
        with open(_seed_blob_path(self.path, digest), "wb") as f:
            f.write(body)
        r = self._repo(repo)
        r["manifests"][digest] = media_type
        if tag:
            r["tags"][tag] = digest
        return digest

    def save(self):
        tmp = self.index_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.index, f, indent=1, sort_keys=True)
        os.replace(tmp, self.index_path)


# ---------------------------------------------------------------- faults

class FaultRule:
    def __init__(self, d):
        self.method = d.get("method", "")
        self.path_re = re.compile(d.get("path_regex", "")) if d.get("path_regex") else None
        self.count = int(d.get("count", 1))
        self.status = int(d.get("status", 0))
        self.headers = [(str(k), str(v)) for k, v in d.get("headers", [])]
        self.drop = {h.lower() for h in d.get("drop_headers", [])}
        if "body_b64" in d:
            self.body = base64.b64decode(d["body_b64"])
        else:
            self.body = d.get("body", "").encode()
        self.cut_after = int(d.get("cut_after_bytes", -1))
        self.ignore_range = bool(d.get("ignore_range", False))
        self.content_range = d.get("content_range", "")
        self.gzip = bool(d.get("gzip", False))
        self.stall = float(d.get("stall_seconds", 0))
        self.drip_bytes = int(d.get("drip_bytes", 0))
        self.drip_seconds = float(d.get("drip_seconds", 0))

    def matches(self, method, path):
        if self.method and self.method != method:
            return False
        return self.path_re is None or self.path_re.search(path) is not None


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []

    def add(self, rule):
        with self.lock:
            self.rules.append(rule)

    def clear(self):
        with self.lock:
            self.rules = []

    def take(self, method, path):
        with self.lock:
            for rule in self.rules:
                if rule.count != 0 and rule.matches(method, path):
                    if rule.count > 0:
                        rule.count -= 1
                    return rule
        return None


NO_FAULT = FaultRule({"count": -1})


# ---------------------------------------------------------------- tokens

class Tokens:
    def __init__(self):
        self.lock = threading.Lock()
        self.issued = {}  # token -> (service, set of repositories granted pull)
        self.count = 0
        self.queries = []

    def record(self, query):
        with self.lock:
            self.count += 1
            self.queries.append(query)

    def issue(self, service, grants):
        """grants: repository -> set of actions, or a list of repositories granted pull."""
        if not isinstance(grants, dict):
            grants = {r: {"pull"} for r in grants}
        token = "ctrimg-test-" + secrets.token_hex(16)
        with self.lock:
            self.issued[token] = (service, {r: set(a) for r, a in grants.items()})
        return token

    def lookup(self, token):
        with self.lock:
            return self.issued.get(token)

    def reset_counters(self):
        with self.lock:
            self.count = 0
            self.queries = []


def scope_actions(scopes):
    """Repository name -> actions asked for, of repository scopes."""
    out = {}
    for scope in scopes:
        if not scope.startswith("repository:"):
            continue
        name, _, actions = scope[len("repository:"):].rpartition(":")
        if name:
            out.setdefault(name, set()).update(a for a in actions.split(",") if a)
    return out


def pull_repos(scopes):
    """Repository names for which the scopes ask pull access."""
    out = []
    for scope in scopes:
        if not scope.startswith("repository:"):
            continue
        name, _, actions = scope[len("repository:"):].rpartition(":")
        if name and "pull" in actions.split(","):
            out.append(name)
    return out


# ---------------------------------------------------------------- responses

def error_doc(code, message, detail=None):
    entry = {"code": code, "message": message}
    if detail is not None:
        entry["detail"] = detail
    return json.dumps({"errors": [entry]}).encode()


class Response:
    def __init__(self, status, headers=None, body=None, blob=None, start=0, length=None):
        self.status = status
        self.headers = list(headers or [])
        self.blob = blob if blob is not None else BytesBlob(body or b"")
        self.start = start
        self.length = self.blob.size - start if length is None else length

    @staticmethod
    def error(status, code, message, detail=None, headers=None):
        body = error_doc(code, message, detail)
        return Response(status, [("Content-Type", "application/json; charset=utf-8")]
                        + list(headers or []), body)


class ClientGone(Exception):
    pass


class Upload:
    def __init__(self, repo, path):
        self.uuid = secrets.token_hex(16)
        self.repo = repo
        self.path = path
        self.size = 0
        self.state = secrets.token_hex(8)

    def add(self, n):
        self.size += n


class Uploads:
    """Open upload sessions; each answer moves the session to a new state."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sessions = {}
        self.bytes = 0
        self.mounts = 0
        self.opened = 0

    def open(self, repo, data_dir):
        fd, path = tempfile.mkstemp(prefix="upload-", dir=data_dir)
        os.close(fd)
        up = Upload(repo, path)
        with self.lock:
            self.sessions[up.uuid] = up
            self.opened += 1
        return up

    def get(self, uuid):
        with self.lock:
            return self.sessions.get(uuid)

    def location(self, up):
        with self.lock:
            up.state = secrets.token_hex(8)
        return "/v2/%s/blobs/uploads/%s?_state=%s" % (up.repo, up.uuid, up.state)

    def drop(self, up, keep_file=False):
        with self.lock:
            self.sessions.pop(up.uuid, None)
        if not keep_file:
            try:
                os.unlink(up.path)
            except OSError:
                pass

    def count_bytes(self, n):
        with self.lock:
            self.bytes += n

    def count_mount(self):
        with self.lock:
            self.mounts += 1

    def stats(self):
        with self.lock:
            return {"bytes": self.bytes, "mounts": self.mounts, "sessions": self.opened,
                    "open": len(self.sessions)}

    def reset(self):
        with self.lock:
            self.bytes = self.mounts = self.opened = 0


class RegistryServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, addr, state, tls_context=None):
        if ":" in addr[0]:
            self.address_family = socket.AF_INET6
        super().__init__(addr, RegistryHandler)
        self.state = state
        self.tls_context = tls_context

    def finish_request(self, request, client_address):
        # TLS is set up on the connection's own thread: a slow handshake must
        # not hold up accepting others.
        if self.tls_context is None:
            self.RequestHandlerClass(request, client_address, self)
            return
        try:
            request.settimeout(15)
            conn = self.tls_context.wrap_socket(request, server_side=True)
            conn.settimeout(None)
            self.state.count_tls(conn.session_reused)
        except (ssl.SSLError, OSError):
            request.close()
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            conn.close()

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, ClientGone, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)


class State:
    def __init__(self, args, data_dir):
        self.args = args
        self.store = Store(data_dir)
        self.faults = Faults()
        self.tokens = Tokens()
        self.uploads = Uploads()
        self.log_lock = threading.Lock()
        self.log = []
        self.tls_connections = 0
        self.tls_resumed = 0
        self.stop = threading.Event()
        self.realm = args.token_realm
        self.data_dir = data_dir

    def record(self, entry):
        with self.log_lock:
            self.log.append(entry)

    def count_tls(self, resumed):
        with self.log_lock:
            self.tls_connections += 1
            self.tls_resumed += int(bool(resumed))

    def tls_stats(self):
        with self.log_lock:
            return {"connections": self.tls_connections, "resumed": self.tls_resumed}


class RegistryHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ctrimg-test-registry"
    sys_version = ""
    timeout = 300  # an idle keep-alive connection is dropped after this

    def log_message(self, fmt, *args):
        pass

    def version_string(self):
        return self.server_version

    def do_GET(self):
        self.serve()

    do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_GET

    # ---- dispatch

    def serve(self):
        self.sent_headers = False
        try:
            self.serve_one()
        except ClientGone:
            raise
        except Exception:
            # A fault in this server shows in its log and as a 500, never as
            # a silently dropped connection that looks like a network fault.
            traceback.print_exc()
            if not self.sent_headers:
                self.close_connection = True
                self.send_response(500)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
            raise ClientGone()

    def serve_one(self):
        st = self.server.state
        # Absolute-form targets (from a forwarding proxy) name the same path.
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path or "/", url.query
        rule = st.faults.take(self.command, path) or NO_FAULT
        # An upload's body is streamed into its session by the route; any
        # other body is read first (kept up to a manifest's size).
        self.body_done = False
        streamed = self.command in ("POST", "PATCH", "PUT") and UPLOAD_RE.match(path) and not rule.status
        if not streamed:
            self.discard_request_body()
        if path == "/token":
            st.tokens.record(query if self.command != "POST" else self.request_body.decode("latin-1"))
        if rule.status:
            resp = Response(rule.status, [], rule.body)
        else:
            resp = self.route(path, query, rule)
        if resp is None:  # the route cut the connection
            return
        if not self.body_done:
            self.discard_request_body()
        headers = self.final_headers(resp, rule)
        st.record({"method": self.command, "path": path, "query": query,
                   "headers": [[k, v] for k, v in self.headers.items()],
                   "status": resp.status})
        self.send(resp, headers, rule)

    def discard_request_body(self):
        # Kept up to a manifest's size: the token server reads POSTed forms,
        # a manifest PUT its document.
        self.request_body = b""
        kept = []
        size = 0
        for data in self.body_pieces():
            if size <= MAX_MANIFEST:
                kept.append(data)
                size += len(data)
        self.request_body = b"".join(kept)

    def body_pieces(self):
        """The request body, by Content-Length or chunked, in pieces."""
        if self.body_done:
            return
        self.body_done = True
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    raise ClientGone()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return
                while size > 0:
                    data = self.rfile.read(min(size, CHUNK))
                    if not data:
                        raise ClientGone()
                    size -= len(data)
                    yield data
                self.rfile.readline(3)
            return
        n = int(self.headers.get("Content-Length") or 0)
        while n > 0:
            data = self.rfile.read(min(n, CHUNK))
            if not data:
                raise ClientGone()
            n -= len(data)
            yield data

    def route(self, path, query, rule):
        st = self.server.state
        if path == "/token":
            return self.token(query)
        if path.startswith("/_redirect/"):
            return self.redirect(path, query)
        if path.startswith("/_storage/"):
            blob = st.store.all_blobs.get(path[len("/_storage/"):])
            if blob is None or self.command not in ("GET", "HEAD"):
                return Response.error(404, "BLOB_UNKNOWN", "blob unknown to registry")
            return self.content(blob, "application/octet-stream", path[len("/_storage/"):], rule)
        if path in ("/v2", "/v2/"):
            denied = self.authorize(None)
            if denied:
                return denied
            return Response(200, [("Content-Type", "application/json")], b"{}")
        up = UPLOAD_RE.match(path)
        if up:
            return self.uploads(up.group(1), up.group(2), query, rule)
        m = ROUTE_RE.match(path)
        if not m:
            return Response(404, [("Content-Type", "text/plain; charset=utf-8")],
                            b"404 page not found\n")
        name, kind, ref = m.groups()
        if not NAME_RE.match(name):
            return Response.error(400, "NAME_INVALID", "invalid repository name", name)
        if kind == "manifests" and self.command == "PUT":
            denied = self.authorize(name, "push")
            return denied or self.put_manifest(name, ref)
        if self.command not in ("GET", "HEAD"):
            return Response.error(405, "UNSUPPORTED", "The operation is unsupported.")
        denied = self.authorize(name)
        if denied:
            return denied
        repo = st.store.repo(name)
        if repo is None:
            return Response.error(404, "NAME_UNKNOWN", "repository name not known to registry",
                                  {"name": name})
        if kind == "manifests":
            return self.manifest(repo, ref, rule)
        return self.blob(repo, ref, rule)

    def manifest(self, repo, ref, rule):
        st = self.server.state
        if ":" not in ref and not TAG_RE.match(ref):
            return Response.error(400, "TAG_INVALID", "manifest tag did not match URI", ref)
        if ":" in ref and not DIGEST_RE.match(ref):
            return Response.error(400, "DIGEST_INVALID", "provided digest did not match uploaded content", ref)
        with st.store.lock:
            digest = ref if ":" in ref else repo.tags.get(ref)
            found = repo.manifests.get(digest) if digest else None
        if found is None:
            detail = {"Tag": ref} if ":" not in ref else {"Digest": ref}
            return Response.error(404, "MANIFEST_UNKNOWN", "manifest unknown", detail)
        media_type, body = found
        return self.content(BytesBlob(body), media_type, digest, rule)

    def blob(self, repo, digest, rule):
        st = self.server.state
        if not DIGEST_RE.match(digest):
            return Response.error(400, "DIGEST_INVALID", "provided digest did not match uploaded content", digest)
        with st.store.lock:
            blob = repo.blobs.get(digest)
            if blob is None and digest in repo.manifests:
                # Manifests are blobs of their repository as well.
                blob = BytesBlob(repo.manifests[digest][1])
        if blob is None:
            return Response.error(404, "BLOB_UNKNOWN", "blob unknown to registry", digest)
        return self.content(blob, "application/octet-stream", digest, rule)

    # ---- pushes

    def location(self, path):
        if self.server.state.args.absolute_locations:
            st = self.server.state
            scheme = "https" if self.server.tls_context else "http"
            return "%s://%s%s" % (scheme, self.headers.get("Host", ""), path)
        return path

    def upload_answer(self, status, up):
        size = up.size
        st = self.server.state
        return Response(status, [("Location", self.location(st.uploads.location(up))),
                                 ("Range", "0-%d" % (size - 1 if size > 0 else 0)),
                                 ("Docker-Upload-UUID", up.uuid)], b"")

    def blob_created(self, name, digest):
        return Response(201, [("Location", self.location("/v2/%s/blobs/%s" % (name, digest))),
                              ("Docker-Content-Digest", digest)], b"")

    def uploads(self, name, uuid, query, rule):
        st = self.server.state
        if not NAME_RE.match(name):
            return Response.error(400, "NAME_INVALID", "invalid repository name", name)
        if st.args.read_only:
            return Response.error(405, "UNSUPPORTED", "The operation is unsupported.")
        denied = self.authorize(name, "push")
        if denied:
            return denied
        q = {k: v[0] for k, v in urllib.parse.parse_qs(query, keep_blank_values=True).items()}
        if uuid == "":
            if self.command != "POST":
                return Response.error(405, "UNSUPPORTED", "The operation is unsupported.")
            mount, source = q.get("mount"), q.get("from")
            if mount and source:
                if self.mountable(source, mount):
                    with st.store.lock:
                        blob = st.store.repos[source].blobs[mount]
                    st.store.put_blob(name, mount, blob)
                    st.uploads.count_mount()
                    return self.blob_created(name, mount)
            up = st.uploads.open(name, st.data_dir)
            if q.get("digest"):
                return self.finish_upload(name, up, q["digest"], rule)
            return self.upload_answer(202, up)
        up = st.uploads.get(uuid)
        if up is None or up.repo != name:
            return Response.error(404, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry", uuid)
        if self.command == "GET":
            return self.upload_answer(204, up)
        if self.command == "DELETE":
            st.uploads.drop(up)
            return Response(204, [], b"")
        if self.command not in ("PATCH", "PUT"):
            return Response.error(405, "UNSUPPORTED", "The operation is unsupported.")
        if q.get("_state") != up.state:
            # Registries keep the session in its URL: only the latest one counts.
            return Response.error(400, "BLOB_UPLOAD_INVALID", "blob upload invalid",
                                  "stale upload state; continue at the latest Location")
        cr = self.headers.get("Content-Range")
        if cr:
            m = re.fullmatch(r"(?:bytes[ =])?(\d+)-(\d+)(?:/\d+|/\*)?", cr.strip())
            if not m or int(m.group(1)) != up.size:
                return Response(416, [("Location", self.location(st.uploads.location(up))),
                                      ("Range", "0-%d" % (up.size - 1 if up.size > 0 else 0)),
                                      ("Content-Type", "application/json; charset=utf-8")],
                                error_doc("BLOB_UPLOAD_INVALID", "invalid content range"))
        if self.command == "PATCH":
            if not self.receive(up, rule):
                return None
            return self.upload_answer(202, up)
        if not q.get("digest"):
            return Response.error(400, "DIGEST_INVALID", "provided digest did not match uploaded content")
        return self.finish_upload(name, up, q["digest"], rule)

    def mountable(self, source, digest):
        st = self.server.state
        with st.store.lock:
            repo = st.store.repos.get(source)
            if repo is None or digest not in repo.blobs:
                return False
        if not st.args.token_auth:
            return True
        grant = st.tokens.lookup(self.headers.get("Authorization", "")[len("Bearer "):])
        return grant is not None and "pull" in grant[1].get(source, set())

    def receive(self, up, rule):
        """Appends the body to the session; False when a fault cut it."""
        st = self.server.state
        got = 0
        with open(up.path, "ab") as f:
            for data in self.body_pieces():
                if rule.cut_after >= 0 and got + len(data) >= rule.cut_after:
                    data = data[:rule.cut_after - got]
                    f.write(data)
                    up.add(len(data))
                    st.uploads.count_bytes(len(data))
                    f.flush()
                    if rule.stall:
                        st.stop.wait(rule.stall)
                    self.abort()
                    return False
                if rule.stall and got == 0:
                    st.stop.wait(rule.stall)
                f.write(data)
                got += len(data)
                up.add(len(data))
                st.uploads.count_bytes(len(data))
        return True

    def finish_upload(self, name, up, digest, rule):
        st = self.server.state
        if not self.receive(up, rule):
            return None
        h = hashlib.sha256()
        with open(up.path, "rb") as f:
            for data in iter(lambda: f.read(CHUNK), b""):
                h.update(data)
        if "sha256:" + h.hexdigest() != digest:
            st.uploads.drop(up)
            return Response.error(400, "DIGEST_INVALID", "provided digest did not match uploaded content",
                                  digest)
        st.uploads.drop(up, keep_file=True)
        st.store.put_blob(name, digest, FileBlob(up.path, up.size))
        return self.blob_created(name, digest)

    def put_manifest(self, name, ref):
        st = self.server.state
        body = self.request_body
        if len(body) > MAX_MANIFEST:
            return Response.error(413, "SIZE_INVALID", "manifest too large")
        media_type = (self.headers.get("Content-Type") or "").split(";")[0].strip()
        digest = "sha256:" + hashlib.sha256(body).hexdigest()
        if ":" in ref and ref != digest:
            return Response.error(400, "DIGEST_INVALID", "provided digest did not match uploaded content", ref)
        if ":" not in ref and not TAG_RE.match(ref):
            return Response.error(400, "TAG_INVALID", "manifest tag did not match URI", ref)
        try:
            doc = json.loads(body)
        except ValueError:
            return Response.error(400, "MANIFEST_INVALID", "manifest invalid", "not JSON")
        repo = st.store.repo(name, create=True)
        with st.store.lock:
            for child in doc.get("manifests") or []:
                if child.get("digest") not in repo.manifests:
                    return Response.error(400, "MANIFEST_UNKNOWN", "manifest unknown", child.get("digest"))
            blobs = ([doc["config"]] if isinstance(doc.get("config"), dict) else []) + (doc.get("layers") or [])
            for b in blobs:
                if b.get("digest") not in repo.blobs:
                    return Response.error(400, "MANIFEST_BLOB_UNKNOWN", "blob unknown to registry",
                                          b.get("digest"))
        st.store.put_manifest(name, None if ":" in ref else ref, media_type, body, digest)
        return Response(201, [("Location", self.location("/v2/%s/manifests/%s" % (name, digest))),
                              ("Docker-Content-Digest", digest)], b"")

    def content(self, blob, media_type, digest, rule):
        headers = [("Content-Type", media_type), ("Docker-Content-Digest", digest),
                   ("ETag", '"%s"' % digest), ("Accept-Ranges", "bytes")]
        rng = self.headers.get("Range")
        if rng is None or rule.ignore_range:
            return Response(200, headers, blob=blob)
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng.strip())
        if not m:
            return Response(200, headers, blob=blob)  # unparsed ranges are ignored, as RFC 9110 allows
        first = int(m.group(1))
        last = int(m.group(2)) if m.group(2) else blob.size - 1
        last = min(last, blob.size - 1)
        if first >= blob.size or last < first:
            return Response(416, [("Content-Range", "bytes */%d" % blob.size)]
                            + [("Content-Type", "application/json; charset=utf-8")],
                            error_doc("RANGE_INVALID", "invalid content range"))
        headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, blob.size)))
        return Response(206, headers, blob=blob, start=first, length=last - first + 1)

    def redirect(self, path, query):
        # /_redirect/<n>/<path>: n redirects in a row, then <path>.
        m = re.fullmatch(r"/_redirect/(\d+)(/.*)", path)
        if not m:
            return Response(404, [], b"")
        n, rest = int(m.group(1)), m.group(2)
        target = rest if n <= 1 else "/_redirect/%d%s" % (n - 1, rest)
        if query:
            target += "?" + query
        return Response(307, [("Location", target)], b"")

    # ---- authorization

    def challenge(self, repo, error=None, action="pull"):
        st = self.server.state
        value = 'Bearer realm="%s",service="%s"' % (st.realm, st.args.token_service)
        actions = "pull,push" if action == "push" else "pull"
        if repo:
            value += ',scope="repository:%s:%s"' % (repo, actions)
        if error:
            value += ',error="%s"' % error
        detail = [{"Type": "repository", "Class": "", "Name": repo, "Action": action}] if repo else None
        return Response.error(401, "UNAUTHORIZED", "authentication required", detail,
                              [("WWW-Authenticate", value)])

    def authorize(self, repo, action="pull"):
        st = self.server.state
        if st.args.basic_auth:
            expected = "Basic " + base64.b64encode(st.args.login.encode()).decode()
            if self.headers.get("Authorization", "") != expected:
                return Response.error(401, "UNAUTHORIZED", "authentication required", None,
                                      [("WWW-Authenticate", 'Basic realm="ctrimg-test"')])
            return None
        if not st.args.token_auth:
            return None
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return self.challenge(repo, None, action)
        grant = st.tokens.lookup(auth[len("Bearer "):])
        if grant is None or grant[0] != st.args.token_service:
            return self.challenge(repo, "invalid_token", action)
        if repo and action not in grant[1].get(repo, set()):
            return self.challenge(repo, "insufficient_scope", action)
        return None

    def token(self, query):
        st = self.server.state
        if self.command not in ("GET", "POST"):
            return Response.error(405, "UNSUPPORTED", "The operation is unsupported.")
        form = self.command == "POST"
        if form and not st.args.refresh_token:
            return Response.error(405, "UNSUPPORTED", "The operation is unsupported.")
        params = urllib.parse.parse_qs(self.request_body.decode("latin-1") if form else query,
                                       keep_blank_values=True)
        service = (params.get("service") or [""])[0]
        scopes = []
        for s in params.get("scope", []):
            scopes.extend(s.split(" "))
        # Anonymous pull is granted where there is something to pull, as a
        # public registry does; other repositories get a token without access.
        # With a login every repository is private: only the login (or the
        # refresh token) is granted pull, and a wrong one is refused.
        authenticated = False
        if form:
            if ((params.get("grant_type") or [""])[0] != "refresh_token" or
                    (params.get("refresh_token") or [""])[0] != st.args.refresh_token):
                return Response.error(401, "UNAUTHORIZED", "invalid refresh token")
            authenticated = True
        elif st.args.login:
            auth = self.headers.get("Authorization", "")
            if auth:
                if auth != "Basic " + base64.b64encode(st.args.login.encode()).decode():
                    return Response.error(401, "UNAUTHORIZED", "invalid username or password")
                authenticated = True
        with st.store.lock:
            pull = [r for r in pull_repos(scopes) if r in st.store.repos]
        if (st.args.login or st.args.refresh_token) and not authenticated:
            pull = []
        granted = {r: {"pull"} for r in pull}
        # Push (with pull, as a pusher reads what it writes) goes to the
        # login, or to anyone with --anonymous-push; never with --deny-push.
        may_push = not st.args.deny_push and (
            authenticated or (st.args.anonymous_push and not st.args.login and not st.args.refresh_token))
        if may_push:
            for r, actions in scope_actions(scopes).items():
                if "push" in actions:
                    granted[r] = {"pull", "push"}
        token = st.tokens.issue(service, granted)
        body = json.dumps({"token": token, "access_token": token, "expires_in": 300,
                           "issued_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())})
        return Response(200, [("Content-Type", "application/json")], body.encode())

    # ---- sending

    def final_headers(self, resp, rule):
        headers = [("Docker-Distribution-Api-Version", API_VERSION)] + resp.headers
        headers.append(("Content-Length", str(resp.length)))
        use_gzip = (rule.gzip and self.command == "GET" and
                    "gzip" in self.headers.get("Accept-Encoding", "").lower())
        if use_gzip:
            headers = [(k, v) for k, v in headers if k.lower() != "content-length"]
            headers.append(("Content-Encoding", "gzip"))
        replaced = {k.lower() for k, _ in rule.headers}
        headers = [(k, v) for k, v in headers if k.lower() not in replaced] + rule.headers
        if rule.content_range:
            headers = [(k, v) for k, v in headers if k.lower() != "content-range"]
            headers.append(("Content-Range", rule.content_range))
        headers = [(k, v) for k, v in headers if k.lower() not in rule.drop]
        names = {k.lower() for k, _ in headers}
        if (self.command != "HEAD" and resp.status not in (204, 304) and
                "content-length" not in names and "transfer-encoding" not in names and
                "transfer-encoding" not in rule.drop):
            headers.append(("Transfer-Encoding", "chunked"))
        return headers

    def send(self, resp, headers, rule):
        self.sent_headers = True
        self.send_response(resp.status)
        for k, v in headers:
            self.send_header(k, v)
        names = {k.lower() for k, _ in headers}
        if "content-length" not in names and "transfer-encoding" not in names:
            # Neither length nor chunks: the body ends with the connection.
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD" or resp.status in (204, 304):
            if rule.stall:
                self.server.state.stop.wait(rule.stall)
            return
        chunked = any(k.lower() == "transfer-encoding" and "chunked" in v.lower()
                      for k, v in headers)
        pieces = resp.blob.chunks(resp.start, resp.length)
        if any(k.lower() == "content-encoding" and v == "gzip" for k, v in headers):
            pieces = gzip_stream(pieces)
        if (not chunked and rule.cut_after < 0 and not rule.stall and not rule.drip_bytes and
                resp.blob.path and self.server.tls_context is None):
            with open(resp.blob.path, "rb") as f:
                self.connection.sendfile(f, resp.start, resp.length)
            return
        self.write_body(pieces, chunked, rule)

    def drip(self, pieces, emit, rule):
        """The body in pieces of rule.drip_bytes, rule.drip_seconds apart."""
        for data in pieces:
            while data:
                emit(data[:rule.drip_bytes])
                data = data[rule.drip_bytes:]
                self.wfile.flush()
                if self.server.state.stop.wait(rule.drip_seconds):
                    return

    def write_body(self, pieces, chunked, rule):
        out = self.wfile
        stop_at = rule.cut_after if rule.cut_after >= 0 else (0 if rule.stall else None)
        sent = 0

        def emit(data):
            if not data:
                return
            if chunked:
                out.write(b"%x\r\n" % len(data) + data + b"\r\n")
            else:
                out.write(data)

        def pause():
            if rule.stall:
                self.server.state.stop.wait(rule.stall)
            if rule.cut_after >= 0:
                self.abort()
                return False
            return True

        try:
            if rule.drip_bytes > 0:
                self.drip(pieces, emit, rule)
                if chunked:
                    out.write(b"0\r\n\r\n")
                return
            if stop_at == 0 and not pause():
                return
            for data in pieces:
                if stop_at is not None and sent < stop_at:
                    n = min(len(data), stop_at - sent)
                    emit(data[:n])
                    sent += n
                    data = data[n:]
                    if sent == stop_at and not pause():
                        return
                emit(data)
                sent += len(data)
            if chunked:
                out.write(b"0\r\n\r\n")
        except (ConnectionError, ssl.SSLError, TimeoutError) as e:
            raise ClientGone() from e

    def abort(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def gzip_stream(pieces):
    z = zlib.compressobj(6, zlib.DEFLATED, 31)  # wbits 31: gzip framing
    for data in pieces:
        out = z.compress(data)
        if out:
            yield out
    yield z.flush()


# ---------------------------------------------------------------- control

class ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, routes):
        super().__init__(("127.0.0.1", 0), ControlHandler)
        self.routes = routes
        # Control requests can read any file this process may read, so only
        # the holder of the port file (mode 0600) may send them.
        self.secret = secrets.token_hex(16)


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        fn = self.server.routes.get((self.command, url.path))
        n = int(self.headers.get("Content-Length") or 0)
        try:
            given = self.headers.get("X-Control-Secret", "")
            if not secrets.compare_digest(given, self.server.secret):
                raise PermissionError("control requests need the secret of the port file")
            if fn is None:
                raise LookupError("no control route %s %s" % (self.command, url.path))
            result = fn(query, self.rfile, n)
            status, body = 200, json.dumps(result if result is not None else {}).encode()
        except Exception as e:  # the fixture shows the reason to the test
            status, body = 400, json.dumps({"error": "%s: %s" % (type(e).__name__, e)}).encode()
        self.close_connection = True
        self.send_response(status)
        self.send_header("Connection", "close")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_GET


def read_json(rfile, n):
    return json.loads(rfile.read(n) or b"{}")


def registry_routes(st):
    store = st.store

    def new_file():
        fd, path = tempfile.mkstemp(prefix="blob-", dir=st.data_dir)
        return os.fdopen(fd, "wb"), path

    def put_blob(q, rfile, n):
        f, path = new_file()
        h = hashlib.sha256()
        with f:
            while n > 0:
                data = rfile.read(min(n, CHUNK))
                if not data:
                    raise IOError("blob body ended early")
                h.update(data)
                f.write(data)
                n -= len(data)
        digest = q.get("digest") or "sha256:" + h.hexdigest()
        store.put_blob(q["repo"], digest, FileBlob(path, os.path.getsize(path)))
        return {"digest": digest}

    def put_blob_file(q, rfile, n):
        d = read_json(rfile, n)
        path = d["path"]
        size = os.path.getsize(path)
        digest = d.get("digest")
        if not digest:
            h = hashlib.sha256()
            with open(path, "rb") as f:
                for data in iter(lambda: f.read(CHUNK), b""):
                    h.update(data)
            digest = "sha256:" + h.hexdigest()
        store.put_blob(d["repo"], digest, FileBlob(path, size))
        return {"digest": digest, "size": size}

    def put_pattern(q, rfile, n):
        d = read_json(rfile, n)
        blob = PatternBlob(int(d["size"]), int(d.get("seed", 1)))
        digest = blob.digest()
        store.put_blob(d["repo"], digest, blob)
        return {"digest": digest, "size": blob.size}

    def put_manifest(q, rfile, n):
        body = rfile.read(n)
        return {"digest": store.put_manifest(q["repo"], q.get("tag"), q["media_type"], body)}

    def tag(q, rfile, n):
        d = read_json(rfile, n)
        store.tag(d["repo"], d["tag"], d["digest"])

    def image(q, rfile, n):
        d = read_json(rfile, n)
        repo, tag = d.pop("repo"), d.pop("tag")
        return imagegen.build_image(store, st.data_dir, repo, tag, d)

    def add_fault(q, rfile, n):
        st.faults.add(FaultRule(read_json(rfile, n)))

    def requests(q, rfile, n):
        with st.log_lock:
            return list(st.log)

    def clear_requests(q, rfile, n):
        with st.log_lock:
            st.log = []

    def token_stats(q, rfile, n):
        with st.tokens.lock:
            return {"count": st.tokens.count, "queries": list(st.tokens.queries)}

    def token_issue(q, rfile, n):
        d = read_json(rfile, n)
        return {"token": st.tokens.issue(st.args.token_service, scope_actions(d.get("scopes", [])))}

    def reset(q, rfile, n):
        st.faults.clear()
        clear_requests(q, rfile, 0)
        st.tokens.reset_counters()
        st.uploads.reset()

    return {
        ("POST", "/blobs"): put_blob, ("POST", "/blobs/file"): put_blob_file,
        ("POST", "/blobs/pattern"): put_pattern, ("POST", "/manifests"): put_manifest,
        ("POST", "/tags"): tag, ("POST", "/images"): image,
        ("POST", "/faults"): add_fault, ("POST", "/faults/clear"): lambda q, r, n: st.faults.clear(),
        ("GET", "/requests"): requests, ("POST", "/requests/clear"): clear_requests,
        ("GET", "/token/stats"): token_stats, ("POST", "/token/issue"): token_issue,
        ("GET", "/tls/stats"): lambda q, r, n: st.tls_stats(),
        ("POST", "/reset"): reset,
        ("GET", "/uploads/stats"): lambda q, r, n: st.uploads.stats(),
    }


# ---------------------------------------------------------------- modes

def write_port_file(path, ports):
    if not path:
        return
    tmp = path + ".tmp"
    with os.fdopen(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump(ports, f)
    os.replace(tmp, path)  # readers never see a half-written file


def start_control(routes):
    control = ControlServer(routes)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    return control


def run_serve(args):
    data_dir = args.data_dir or tempfile.mkdtemp(prefix="ctrimg-registry-")
    os.makedirs(data_dir, exist_ok=True)
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
        tls.set_alpn_protocols(["http/1.1"])
        if args.tls_client_ca:
            tls.verify_mode = ssl.CERT_REQUIRED
            tls.load_verify_locations(args.tls_client_ca)
    st = State(args, data_dir)
    if args.seed_dir:
        st.store.load_seed_dir(args.seed_dir)
    server = RegistryServer((args.listen, args.port), st, tls)
    port = server.server_address[1]
    if not st.realm:
        host = args.listen if ":" not in args.listen else "[%s]" % args.listen
        st.realm = "%s://%s:%d/token" % ("https" if tls else "http", host, port)
    control = start_control(registry_routes(st))
    write_port_file(args.port_file, {"port": port, "control_port": control.server_address[1],
                                     "control_secret": control.secret})
    print("registry: serving %s on %s:%d (control %d)" % (
        "https" if tls else "http", args.listen, port, control.server_address[1]),
        file=sys.stderr, flush=True)

    def stop(*_):
        # Nothing is kept that needs flushing: stalled answers are woken and
        # the process ends at once instead of waiting for open connections.
        st.stop.set()
        if not args.data_dir:
            shutil.rmtree(data_dir, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.serve_forever()


def run_tunnel(args, handler, routes):
    listener = tunnel.Listener(args.listen, args.port, handler.handle)
    control = start_control(routes)
    write_port_file(args.port_file, {"port": listener.port,
                                     "control_port": control.server_address[1],
                                     "control_secret": control.secret})
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    listener.serve_forever()


def run_proxy(args):
    proxy = tunnel.Proxy(args.default_target_port)
    for m in args.map:
        host_port, _, port = m.rpartition("=")
        proxy.map_host(host_port, int(port))

    def map_route(q, rfile, n):
        d = read_json(rfile, n)
        proxy.map_host(d["host_port"], d["port"])

    run_tunnel(args, proxy, {("POST", "/map"): map_route,
                             ("GET", "/stats"): lambda q, r, n: proxy.stats()})


def run_relay(args):
    relay = tunnel.Relay(args.target_port, args.target_unix, args.rate_mib * (1 << 20), args.rtt_ms / 1000.0)
    run_tunnel(args, relay, {("GET", "/stats"): lambda q, r, n: relay.stats()})


def run_seed(args):
    recipe = {
        "layers": args.layers, "files_per_layer": args.files_per_layer,
        "bytes_per_file": args.bytes_per_file, "compressible": args.compressible,
        "layer_dirs": args.layer_dir or [], "platforms": args.platform or None,
        "docker_media_types": args.docker, "index": not args.no_index,
        "gzip_layers": not args.uncompressed, "gzip_level": args.gzip_level,
        "seed": args.seed,
    }
    out = SeedDir(args.seed_dir)
    work = tempfile.mkdtemp(prefix="seed-", dir=args.seed_dir)
    try:
        result = imagegen.build_image(out, work, args.repo, args.tag, recipe)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    out.save()
    json.dump(result, sys.stdout, indent=1)
    print()


def main(argv=None):
    p = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="Run `%(prog)s MODE --help` for the flags of a mode.")
    sub = p.add_subparsers(dest="mode", required=True)

    def listen_flags(sp):
        sp.add_argument("--listen", default="127.0.0.1", help="listen address (default 127.0.0.1)")
        sp.add_argument("--port", type=int, default=0, help="listen port; 0 picks a free one (default)")
        sp.add_argument("--port-file", help='write {"port":N,"control_port":M} here once ready')

    s = sub.add_parser("serve", help="the registry and its token server")
    listen_flags(s)
    s.add_argument("--tls-cert", help="PEM certificate: serve HTTPS instead of HTTP")
    s.add_argument("--tls-key", help="PEM key of --tls-cert")
    s.add_argument("--token-auth", action="store_true",
                   help="require Bearer tokens from the token server at /token")
    s.add_argument("--token-service", default="registry.test", help="service named in challenges")
    s.add_argument("--token-realm", default="",
                   help="realm named in challenges (default: this server's /token)")
    s.add_argument("--tls-client-ca", help="require client certificates issued by this CA (PEM)")
    s.add_argument("--login", default="", metavar="USER:PASSWORD",
                   help="the token server grants pull to this login alone (every repository is private)")
    s.add_argument("--refresh-token", default="",
                   help="the token server also grants pull to a refresh-token POST with this token")
    s.add_argument("--basic-auth", action="store_true",
                   help="require Basic authorization with --login on /v2/ instead of tokens")
    s.add_argument("--anonymous-push", action="store_true",
                   help="with --token-auth and no login: anonymous tokens grant push too")
    s.add_argument("--deny-push", action="store_true",
                   help="the token server grants pull at most, never push")
    s.add_argument("--read-only", action="store_true", help="refuse uploads with 405, as a pull-only mirror")
    s.add_argument("--absolute-locations", action="store_true",
                   help="absolute URLs in Location headers of uploads (relative by default)")
    s.add_argument("--seed-dir", help="load the content written by `seed` from this directory")
    s.add_argument("--data-dir", help="where pushed blobs are kept (default: a temporary directory)")

    pr = sub.add_parser("proxy", help="a CONNECT proxy to local ports")
    listen_flags(pr)
    pr.add_argument("--default-target-port", type=int, required=True,
                    help="local port for targets without a mapping")
    pr.add_argument("--map", action="append", default=[], metavar="HOST:PORT=LOCALPORT",
                    help="tunnel this target to this local port (repeatable)")

    r = sub.add_parser("relay", help="a TCP relay that counts connections")
    listen_flags(r)
    g = r.add_mutually_exclusive_group(required=True)
    g.add_argument("--target-port", type=int, help="local TCP port to relay to")
    g.add_argument("--target-unix", help="Unix socket path to relay to")
    r.add_argument("--rate-mib", type=float, default=0,
                   help="MiB/s each connection carries each way (0: unlimited)")
    r.add_argument("--rtt-ms", type=float, default=0, help="milliseconds added to each round trip")

    sd = sub.add_parser("seed", help="build a generated image into a seed directory")
    sd.add_argument("--seed-dir", required=True, help="directory to write (merged if it exists)")
    sd.add_argument("--repo", required=True, help="repository, e.g. library/alpine")
    sd.add_argument("--tag", required=True, help="tag, e.g. 3.20.3")
    sd.add_argument("--layer-dir", action="append", metavar="DIR",
                    help="a layer made of this directory (repeatable, in order); "
                         "without it layers are generated")
    sd.add_argument("--layers", type=int, default=2, help="generated layers (default 2)")
    sd.add_argument("--files-per-layer", type=int, default=4, help="generated files per layer")
    sd.add_argument("--bytes-per-file", type=int, default=1024, help="size of each generated file")
    sd.add_argument("--compressible", action="store_true", help="text instead of random bytes")
    sd.add_argument("--platform", action="append", metavar="OS/ARCH",
                    help="platforms (repeatable; default linux/amd64 and linux/arm64)")
    sd.add_argument("--docker", action="store_true", help="Docker schema 2 media types")
    sd.add_argument("--no-index", action="store_true", help="tag the first manifest, no index")
    sd.add_argument("--uncompressed", action="store_true", help="plain tar layers")
    sd.add_argument("--gzip-level", type=int, default=1, choices=range(10), metavar="0-9",
                    help="zlib level of gzip layers (default 1; 0 stores uncompressed)")
    sd.add_argument("--seed", type=int, default=1, help="content seed")

    args = p.parse_args(argv)
    if args.mode == "serve" and bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    if args.mode == "serve" and args.basic_auth and not args.login:
        p.error("--basic-auth needs --login")
    {"serve": run_serve, "proxy": run_proxy, "relay": run_relay, "seed": run_seed}[args.mode](args)


if __name__ == "__main__":
    main()
