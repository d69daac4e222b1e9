#!/usr/bin/env bash
# Builds the fuzz flavour (build-fuzz/: clang, libFuzzer, AddressSanitizer
# and UBSan) and runs each fuzz target for a bounded time.
#   scripts/fuzz.sh [--seconds N] [--jobs N] [TARGET...]
# --seconds: how long each target runs (default 30); --jobs: how many run at
# once (default: the number of cores); TARGET: the targets to run (default:
# every fuzz/*_fuzz.cc). Inputs that a target found new stay in
# build-fuzz/fuzz-work/TARGET for the next run; logs are in
# build-fuzz/fuzz-logs/. A target that crashes, breaks its property, leaks
# or times out fails the run, and the input that did it is copied into
# fuzz/regressions/TARGET/, where the ordinary build's ctest replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
jobs=$(nproc)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --seconds=*) seconds=${1#*=}; shift ;;
    --jobs) jobs=$2; shift 2 ;;
    --jobs=*) jobs=${1#*=}; shift ;;
    -*) echo "scripts/fuzz.sh: opção desconhecida: $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cc; do
    name=$(basename "$src" .cc)
    targets+=("${name%_fuzz}")
  done
fi

scripts/build.sh --fuzz

out=build-fuzz
mkdir -p "$out/fuzz-logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target and notes the fuzzer's exit status beside its log.
fuzzOne() {
  local t=$1 rc
  local work="$out/fuzz-work/$t" artifacts="$out/fuzz-artifacts/$t"
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts"
  local corpora=("$work" "fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && corpora+=("fuzz/regressions/$t")
  "$out/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${corpora[@]}" \
    >"$out/fuzz-logs/$t.log" 2>&1 && rc=0 || rc=$?
  echo "$rc" >"$out/fuzz-logs/$t.status"
}

running=0
for t in "${targets[@]}"; do
  if [ ! -x "$out/fuzz/${t}_fuzz" ]; then
    echo "scripts/fuzz.sh: alvo desconhecido: $t" >&2
    exit 2
  fi
done
echo "Fuzzing ${#targets[@]} alvos, ${seconds} s cada, ${jobs} por vez" >&2
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$out/fuzz-logs/$t.status"
  fuzzOne "$t" &
  running=$((running + 1))
done
wait

failed=0
printf '%-20s %12s %8s  %s\n' alvo execuções entradas resultado
for t in "${targets[@]}"; do
  rc=$(cat "$out/fuzz-logs/$t.status" 2>/dev/null || echo "?")
  log="$out/fuzz-logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  units=$(sed -n 's/.*INITED.* corp: \([0-9]*\).*/\1/p;s/.*DONE.* corp: \([0-9]*\).*/\1/p' "$log" | tail -1)
  result=ok
  if [ "$rc" != 0 ]; then
    failed=1
    result="FALHOU (status $rc)"
    mkdir -p "fuzz/regressions/$t"
    for f in "$out/fuzz-artifacts/$t"/*; do
      [ -e "$f" ] || continue
      name=$(basename "$f")
      case "$name" in
        crash-*|leak-*|timeout-*|oom-*) ;;
        *) continue ;;
      esac
      cp "$f" "fuzz/regressions/$t/$name"
      result="$result, entrada em fuzz/regressions/$t/$name"
    done
  fi
  printf '%-20s %12s %8s  %s\n' "$t" "${execs:-?}" "${units:-?}" "$result"
done

if [ "$failed" -ne 0 ]; then
  for t in "${targets[@]}"; do
    log="$out/fuzz-logs/$t.log"
    if grep -qE '^==[0-9]+==|^SUMMARY|property violated|ERROR: libFuzzer' "$log"; then
      echo "--- $t: fim de $log" >&2
      tail -n 60 "$log" >&2
      for f in "fuzz/regressions/$t"/crash-* "fuzz/regressions/$t"/leak-* \
               "fuzz/regressions/$t"/timeout-* "fuzz/regressions/$t"/oom-*; do
        [ -f "$f" ] || continue
        # The input itself, so that a CI log is enough to keep it.
        echo "--- $f (base64):" >&2
        head -c 65536 "$f" | base64 >&2
      done
    fi
  done
  exit 1
fi
