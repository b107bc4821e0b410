#!/usr/bin/env bash
# The offline demonstration: the unmodified program, end to end, against the
# stand-in daemon and the local registry, with no network and without
# touching a real daemon.
#
# It runs in private mount and network namespaces: a tmpfs covers /run, so
# the machine's /run/containerd is never seen or changed, and only loopback
# exists. The local registry serves over HTTPS as registry-1.docker.io (the
# default registry's API host) and auth.docker.io (its token host), reached
# through the test proxy with a test certificate authority. The stand-in's
# state lives in BUILD_DIR/demo-state, so a second run shows the re-pull.
#
# Usage: testenv/demo.sh [BUILD_DIR]
#        testenv/demo.sh --preflight   (only checks that the demonstration can
#                                       run here; make demo does it before building)
set -euo pipefail

# Root, and the right to make the namespaces; each failure says why.
preflight() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: needs root to create private mount and network namespaces (run: sudo make demo)" >&2
    return 1
  fi
  if ! command -v unshare >/dev/null; then
    echo "demo: unshare (util-linux) is missing; run scripts/setup.sh" >&2
    return 1
  fi
  local why
  if ! why=$(unshare --mount --net --propagation private true 2>&1); then
    echo "demo: cannot create private mount and network namespaces here: ${why:-unshare failed}" >&2
    echo "demo: (a container without CAP_SYS_ADMIN, for example); nothing was started" >&2
    return 1
  fi
}

if [ "${1:-}" = "--preflight" ]; then
  preflight
  exit
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
registry_py="$root/testenv/registry/registry.py"
daemon_bin="$build/testenv/daemon/ctrimg-standin-daemon"
program="$build/driver/ctrimg-demo"
state="$build/demo-state"
lock="$build/demo-state.lock"

if [ -z "${CTRIMG_DEMO_INSIDE:-}" ]; then
  for f in "$daemon_bin" "$program"; do
    [ -x "$f" ] || { echo "demo: $f is missing; build first (make demo builds it)" >&2; exit 1; }
  done
  preflight
  # One demonstration at a time per state directory: the lock is held on fd
  # 9 until this run and everything it started have ended.
  exec 9>>"$lock"
  if ! flock -n 9; then
    echo "demo: another demonstration is running with $state; wait for it to end and try again" >&2
    exit 1
  fi
  exec unshare --mount --net --propagation private \
    env CTRIMG_DEMO_INSIDE=1 bash "$0" "$build"
fi

# --- inside the private namespaces ---------------------------------------
ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/containerd

mkdir -p "$state"
work=$(mktemp -d /tmp/ctrimg-demo.XXXXXX)
pids=()
cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  # Under sudo, the state belongs to the user whose build tree holds it.
  if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then
    chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$state" "$lock" 2>/dev/null || true
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "demo: interrupted" >&2; exit 130' INT TERM

say() { printf '\n== %s\n' "$*"; }

# Waits for a server's port file and prints the port it chose.
port_of() {
  local file=$1 pid=$2
  for _ in $(seq 1 200); do
    if [ -s "$file" ]; then
      python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$file"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || { echo "demo: a server ended before it was ready" >&2; return 1; }
    sleep 0.05
  done
  echo "demo: a server did not become ready" >&2
  return 1
}

say "test certificate authority and the registry's certificate"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=ctrimg demo CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=registry-1.docker.io" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:registry-1.docker.io,DNS:auth.docker.io,DNS:localhost,IP:127.0.0.1\n' \
  > "$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
mkdir -p "$work/empty-certs"
echo "CA: $work/ca.pem (trusted only by the program run below)"

say "a generated multi-platform image for library/alpine:3.20.3"
mk() { mkdir -p "$(dirname "$1")"; printf '%s\n' "$2" > "$1"; }
l1="$work/layers/1"; l2="$work/layers/2"; l3="$work/layers/3"
mk "$l1/etc/os-release" 'NAME="ctrimg local test image"'
mk "$l1/etc/motd" 'This file is removed by the top layer.'
mk "$l1/bin/hello" '#!/bin/sh
echo "hello from a local test image"'
chmod 0755 "$l1/bin/hello"
mk "$l2/usr/share/demo/README" 'Served by the local test registry; not the real alpine image.'
mk "$l2/etc/hostname" 'demo'
mk "$l3/etc/.wh.motd" ''
mk "$l3/usr/share/demo/version" '3.20.3-local'
python3 "$registry_py" seed --seed-dir "$work/seed" --repo library/alpine --tag 3.20.3 \
  --layer-dir "$l1" --layer-dir "$l2" --layer-dir "$l3" \
  --platform linux/amd64 --platform linux/arm64 >/dev/null
echo "layers: 3 (real files, one whiteout), platforms: linux/amd64, linux/arm64"

say "starting the stand-in daemon on /run/containerd/containerd.sock (state: $state)"
"$daemon_bin" --socket /run/containerd/containerd.sock --state "$state" 9>&- &
pids+=($!)
for _ in $(seq 1 200); do [ -S /run/containerd/containerd.sock ] && break; sleep 0.05; done
[ -S /run/containerd/containerd.sock ] || { echo "demo: the stand-in daemon did not start" >&2; exit 1; }

say "starting the local registry (HTTPS, token auth) and the proxy"
python3 "$registry_py" serve --port-file "$work/registry.json" \
  --tls-cert "$work/server.pem" --tls-key "$work/server.key" \
  --token-auth --token-service registry.docker.io \
  --token-realm https://auth.docker.io/token --seed-dir "$work/seed" 9>&- &
pids+=($!)
registry_port=$(port_of "$work/registry.json" "${pids[-1]}")
python3 "$registry_py" proxy --port-file "$work/proxy.json" \
  --default-target-port "$registry_port" 9>&- &
pids+=($!)
proxy_port=$(port_of "$work/proxy.json" "${pids[-1]}")
echo "registry-1.docker.io:443 and auth.docker.io:443 -> 127.0.0.1:$registry_port via http://127.0.0.1:$proxy_port"

say "running $program"
set +e
HTTPS_PROXY="http://127.0.0.1:$proxy_port" SSL_CERT_FILE="$work/ca.pem" \
  SSL_CERT_DIR="$work/empty-certs" "$program"
status=$?
set -e
echo "exit status: $status"

say "what the stand-in daemon now holds"
kill "${pids[0]}" 2>/dev/null || true
wait "${pids[0]}" 2>/dev/null || true
"$daemon_bin" --state "$state" --inspect || echo "demo: inspection failed" >&2
exit "$status"
