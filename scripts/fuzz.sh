#!/bin/bash
# Builds the libFuzzer targets of fuzz/ (clang, ASan and UBSan) into build/fuzz
# and runs them, one target at a time, each on its committed seed corpus
# (fuzz/corpus/TARGET, crash inputs of fixed findings included) plus a work
# corpus of its own (build/fuzz/MODE/TARGET/corpus, MODE check or run).
#
#   scripts/fuzz.sh check [SECONDS]            every target for SECONDS (default 10): CI
#   scripts/fuzz.sh run CPU_MINUTES [TARGET..] the long run: every (or each named)
#                                              target until it has used CPU_MINUTES of
#                                              CPU time, at nice 15
#   scripts/fuzz.sh merge [TARGET..]           adds to fuzz/corpus/TARGET the inputs of
#                                              the last long run that reach code the
#                                              committed corpus does not
#
# Prints per target the executions, the coverage (edges and features), the CPU
# seconds used and the findings (crash, leak, timeout and out-of-memory inputs,
# kept in build/fuzz/MODE/TARGET/artifacts). Exits 1 when there is a finding.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)

mode=${1:-check}
case "$mode" in
  check) seconds=${2:-10}; shift $(($# < 2 ? $# : 2)) ;;
  run) [ $# -ge 2 ] || { echo "usage: $0 run CPU_MINUTES [TARGET...]" >&2; exit 2; }
       budget=$(( $2 * 60 )); shift 2 ;;
  merge) shift ;;
  *) echo "usage: $0 check [SECONDS] | run CPU_MINUTES [TARGET...] | merge [TARGET...]" >&2
     exit 2 ;;
esac

./scripts/deps.sh tests
build=build/fuzz
cmake --preset fuzz >/dev/null
if ! cmake --build --preset fuzz -j "$(nproc)" >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  echo "fuzz.sh: building the fuzz targets failed" >&2
  exit 1
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(sed -n '/^set(FUZZ_TARGETS/,/)/p' fuzz/CMakeLists.txt | tr -d '()' | sed 's/set//;s/FUZZ_TARGETS//'))
fi

if [ "$mode" = merge ]; then
  # The targets run in a private root where /tmp is their own and only the
  # source tree is the host's: libFuzzer's control file goes below it.
  mkdir -p "$build/merge-tmp"
  for target in "${targets[@]}"; do
    found=$top/$build/run/$target/corpus
    [ -d "$found" ] || { echo "$target: no long run to merge"; continue; }
    options=()
    [ "$target" = fis ] && options+=(-max_len=65536)
    before=$(ls "fuzz/corpus/$target" | wc -l)
    TMPDIR=$top/$build/merge-tmp "$top/$build/${target}_fuzz" -merge=1 "${options[@]}" \
      "$top/fuzz/corpus/$target" "$found" >"$build/merge-tmp/$target.log" 2>&1 ||
      { cat "$build/merge-tmp/$target.log" >&2; echo "fuzz.sh: merging $target failed" >&2; exit 1; }
    echo "$target: $(( $(ls "fuzz/corpus/$target" | wc -l) - before )) new inputs"
  done
  exit 0
fi

# Runs of their own may go side by side: each has its own times file.
trap 'rm -f "$build/times.$mode.$$"' EXIT

# Sets cpu_now to the CPU seconds (user + system) of the children this shell
# has waited for (times must run in this shell, not in a command substitution).
children_cpu() {
  times >"$build/times.$mode.$$"
  cpu_now=$(tail -n 1 "$build/times.$mode.$$" | awk '{
    total = 0
    for (i = 1; i <= 2; ++i) { split($i, t, "m"); total += t[1] * 60 + t[2] }
    printf "%.1f\n", total }')
}

# One libFuzzer run of target for at most the given seconds of wall time.
# Appends its output to the target's log; returns the fuzzer's status.
fuzz_once() {
  local target=$1 limit=$2 work=$build/$mode/$1
  # The timeout is wall time: on a loaded machine (the long run is niced) a
  # unit that starts programs can take seconds without hanging.
  local options=(-max_total_time="$limit" -timeout=60 -print_final_stats=1
                 -artifact_prefix="$top/$work/artifacts/" -dict="$top/fuzz/dict/$target.dict")
  [ "$target" = fis ] && options+=(-max_len=65536)
  local runner=()
  [ "$mode" = run ] && runner=(nice -n 15)
  "${runner[@]}" "$top/$build/${target}_fuzz" "${options[@]}" \
    "$top/$work/corpus" "$top/fuzz/corpus/$target" >>"$work/log" 2>&1
}

findings=0
failed=0
skipped=0
printf '%-14s %12s %8s %8s %8s %s\n' target executions cov ft cpu_s findings
for target in "${targets[@]}"; do
  work=$build/$mode/$target
  mkdir -p "$work/corpus" "$work/artifacts"
  : >"$work/log"
  rm -f "$work/artifacts"/*
  children_cpu
  start=$cpu_now
  used=0
  status=0
  if [ "$mode" = check ]; then
    fuzz_once "$target" "$seconds" || status=$?
  else
    # Wall time runs ahead of CPU time on a busy machine: go round until the
    # target has had its CPU minutes.
    while [ "$status" -eq 0 ] && awk -v u="$used" -v b="$budget" 'BEGIN { exit !(u < b) }'; do
      fuzz_once "$target" "$(awk -v u="$used" -v b="$budget" 'BEGIN { r = b - u; print (r < 10 ? 10 : int(r)) }')" || status=$?
      children_cpu
      used=$(awk -v s="$start" -v n="$cpu_now" 'BEGIN { printf "%.1f", n - s }')
    done
  fi
  children_cpu
  used=$(awk -v s="$start" -v n="$cpu_now" 'BEGIN { printf "%.1f", n - s }')
  if grep -q 'no private root: SKIP' "$work/log"; then
    printf '%-14s skipped: %s\n' "$target" "$(grep -o 'SKIP:.*' "$work/log" | head -n 1)"
    skipped=$((skipped + 1))
    continue
  fi
  execs=$(awk '/stat::number_of_executed_units/ { s += $2 } END { print s + 0 }' "$work/log")
  cov=$(grep -o 'DONE *cov: [0-9]* ft: [0-9]*' "$work/log" | tail -n 1 | awk '{ print $3, $5 }')
  found=$(find "$work/artifacts" -type f | wc -l)
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then
    found=1  # the fuzzer failed without leaving an input: see the log
  fi
  findings=$((findings + found))
  [ "$found" -eq 0 ] || failed=$((failed + 1))
  printf '%-14s %12s %8s %8s %8s %s\n' "$target" "$execs" ${cov:-? ?} "$used" "$found"
  if [ "$found" -ne 0 ]; then
    echo "  log: $work/log"
    find "$work/artifacts" -type f | sed 's/^/  input: /'
  fi
done
echo "findings: $findings"
echo "fuzz: $((${#targets[@]} - failed - skipped)) passed, $failed failed, $skipped skipped"
[ "$findings" -eq 0 ]
