#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) into build-fuzz/ with clang, AddressSanitizer and UBSan, and runs
# each for SECONDS (default 60), one after another.
#   scripts/fuzz.sh [SECONDS]
# Each target's corpus grows in build-fuzz/corpus/<target>/, seeded from fuzz/seeds/<target>/. An input
# that crashes, leaks, hangs or breaks a checked property is kept in build-fuzz/findings/<target>/; at the
# next run it is tried again first and moved to build-fuzz/findings/<target>/fixed/ once it passes.
# Prints per target the executions and the findings still open.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
targets=(xmp_rules metadata nu_matrix reflectance_table session_file xls_workbook)
build=build-fuzz

source scripts/packages.sh
install_missing fuzz clang-14 libclang-rt-14-dev

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRZCAL_FUZZ=ON \
  -DRZCAL_BUILD_TESTS=OFF -DRZCAL_BUILD_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --parallel "${RZCAL_JOBS:-2}" --target fuzzers

# Leaks are findings too; a report names the source lines.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

summary=()
for target in "${targets[@]}"; do
  fuzzer=$build/fuzz/fuzz_$target
  corpus=$build/corpus/$target
  findings=$build/findings/$target
  log=$build/logs/$target.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"

  # Earlier findings first: those that pass now are set aside as fixed.
  for old in "$findings"/*; do
    [ -f "$old" ] || continue
    if "$fuzzer" "$old" >/dev/null 2>&1; then
      mkdir -p "$findings/fixed"
      mv "$old" "$findings/fixed/"
    fi
  done

  # Tokens the inputs are made of, where a target has them; the raw image's XMP is the rules' packet.
  dictionary=fuzz/$target.dict
  [ "$target" = metadata ] && dictionary=fuzz/xmp_rules.dict
  options=()
  [ -f "$dictionary" ] && options+=(-dict="$dictionary")

  echo "fuzz: $target for $seconds s"
  "$fuzzer" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${options[@]}" "$corpus" "fuzz/seeds/$target" >"$log" 2>&1 || true

  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  open=$(find "$findings" -maxdepth 1 -type f | wc -l)
  fixed=0
  [ -d "$findings/fixed" ] && fixed=$(find "$findings/fixed" -type f | wc -l)
  line=$(printf '%-18s executions: %-10s corpus: %-6s findings: %s open' "$target" "${executions:-?}" \
    "$(find "$corpus" -type f | wc -l)" "$open")
  [ "$fixed" -gt 0 ] && line+=" ($fixed fixed earlier)"
  summary+=("$line")
  if [ "$open" -gt 0 ]; then
    summary+=("    see $log and $findings/")
  fi
done

echo
echo "fuzz: $seconds s per target"
printf '%s\n' "${summary[@]}"
