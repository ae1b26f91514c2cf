#!/usr/bin/env bash
# Fuzzes the EDF header parser and record decoder for a bounded time.
#
#   tests/fuzz/run.sh [seconds] [extra libFuzzer flags...]     (default 60 seconds)
#
# Builds the harness with clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# replays every file in regressions/, then fuzzes from the seed corpus with the header
# dictionary. Fails on any crash, leak, sanitizer report or input that takes over one second.
# Inputs that fail are kept in build/fuzz/artifacts/ (add them to regressions/ once fixed).
set -euo pipefail

seconds="${1:-60}"
shift || true
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="$root/build/fuzz"
cxx="${CLANGXX:-}"
if [ -z "$cxx" ]; then
  cxx="$(command -v clang++-14 || command -v clang++ || true)"
fi
if [ -z "$cxx" ]; then
  echo "run.sh: clang++ with libFuzzer is needed (Debian: clang-14, libclang-rt-14-dev)" >&2
  exit 2
fi

mkdir -p "$out/artifacts"
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$root/core/src" "$here/edf_fuzz.cpp" "$root/core/src/edf.cpp" -o "$out/edf_fuzz"

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
flags=(-timeout=1 -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/")

shopt -s nullglob
regressions=("$here"/regressions/*)
if [ ${#regressions[@]} -gt 0 ]; then
  "$out/edf_fuzz" "${flags[@]}" "${regressions[@]}"
fi

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
"$out/edf_fuzz" "${flags[@]}" -max_total_time="$seconds" -dict="$here/edf.dict" -print_final_stats=1 \
  "$@" "$corpus" "$here/seeds"
