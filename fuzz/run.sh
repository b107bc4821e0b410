#!/usr/bin/env bash
# Configures a clang build with the fuzz targets into BUILD_DIR, builds them
# and runs each for SECONDS, starting from the seeds in fuzz/seeds. Inputs
# that fail a target are written to BUILD_DIR/fuzz/artifacts/TARGET-crash-*
# (or -leak-, -timeout-, -oom-); turn one into a seed in fuzz/seeds/TARGET
# once it is fixed.
# CTRIMG_WERROR=ON in the environment makes the project's warnings errors.
#   fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$1
seconds=$2
src=$(cd "$(dirname "$0")/.." && pwd)

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCTRIMG_FUZZ=ON -DCTRIMG_SANITIZE=address,undefined \
  -DCTRIMG_WERROR="${CTRIMG_WERROR:-OFF}" >/dev/null
cmake --build "$build" --target fuzz_targets
mapfile -t targets < "$build/fuzz/targets.txt"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
# What a run finds (crash-*, leak-*, timeout-*, oom-*, slow-unit-*) goes into
# the build tree beside the corpus, never into the directory the run was
# started from, which is usually the source tree. New corpus units go into
# the first corpus directory only, so the seeds stay as committed.
artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"
for t in "${targets[@]}"; do
  corpus="$build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  echo "fuzz: $t for ${seconds}s" >&2
  "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    "$corpus" "$src/fuzz/seeds/$t"
done
