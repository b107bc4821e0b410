#!/usr/bin/env bash
# Installs what the project needs to build, test and run its demonstration.
# Idempotent: packages already present are left alone, and the package index
# is refreshed at most once per run, only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libarchive-dev libzstd-dev zlib1g-dev
  clang libclang-rt-14-dev
  libcli11-dev libtomlplusplus-dev libisal-dev
  # At run time: the system's CA bundle for real registries.
  ca-certificates
  # The test registry, proxy and certificates; the demonstration's namespaces
  # (unshare, flock) and loopback (ip); the benchmarks' download limit (curl).
  nghttp2-proxy python3 openssl util-linux iproute2 curl
  # The archive tests' peer producer and judge.
  skopeo
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: run as root (or install them yourself) to continue" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
