#!/usr/bin/env bash
# Fuzzes the EDF header parser and record decoder for a bounded time.
#
#   tests/fuzz/run.sh [seconds] [extra libFuzzer flags...]     (default 60 seconds)
#
# Builds the harness with clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# replays every file in regressions/, then fuzzes from the seed corpus with the header
# dictionary. Fails on any crash, leak, sanitizer report or input that takes over one second.
# Inputs that fail are kept in build/fuzz/artifacts/ (add them to regressions/ once fixed);
# VANTELIS_FUZZ_BUILD names another build folder than build/fuzz.
set -euo pipefail

seconds="${1:-60}"
shift || true
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${VANTELIS_FUZZ_BUILD:-$root/build/fuzz}"
cxx="${CLANGXX:-}"
if [ -z "$cxx" ]; then
  cxx="$(command -v clang++-14 || command -v clang++ || true)"
fi
if [ -z "$cxx" ]; then
  echo "run.sh: clang++ with libFuzzer is needed (Debian: clang-14, libclang-rt-14-dev)" >&2
  exit 2
fi

# The harness is a target of the project's one CMake tree, configured here for Clang and built
# alone; the Debug build type adds only -g, the harness sets its own optimisation.
mkdir -p "$out/artifacts"
log="$out/build.log"
if ! { cmake -S "$root" -B "$out" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug -DVANTELIS_BUILD_FUZZ=ON &&
       cmake --build "$out" --target edf_fuzz; } > "$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "run.sh: building the harness failed (the whole log: $log)" >&2
  exit 2
fi

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
flags=(-timeout=1 -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/")

shopt -s nullglob
regressions=("$here"/regressions/*)
if [ ${#regressions[@]} -gt 0 ]; then
  "$out/tests/fuzz/edf_fuzz" "${flags[@]}" "${regressions[@]}"
fi

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
"$out/tests/fuzz/edf_fuzz" "${flags[@]}" -max_total_time="$seconds" -dict="$here/edf.dict" -print_final_stats=1 \
  "$@" "$corpus" "$here/seeds"
