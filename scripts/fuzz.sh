#!/usr/bin/env bash
# Builds the fuzz targets (build-fuzz/, clang with libFuzzer, address and undefined
# sanitizers) and runs each in turn for SECONDS (default 60), niced, one at a time:
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Each target starts from its seed corpus (tests/fuzz/corpus/<target>, every input of which
# must pass), with the format's tokens from tests/fuzz/<target>.dict where there is one, and
# keeps what it learns in build-fuzz/fuzz-work/<target>/corpus for the next run. A crash,
# leak, hang (5 s) or use of more than 512 MB fails the target; the input is saved beside
# that corpus as crash-*, leak-*, timeout-* or oom-*. Prints executions and coverage per
# target and appends them to build-fuzz/fuzz-work/runs.tsv (the running total).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
shift || true
build=$root/build-fuzz
work=$build/fuzz-work

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DKONDRAL_FUZZ=ON -DKONDRAL_TESTS=OFF >/dev/null
fi
nice -n 19 cmake --build "$build" --target fuzz_all -j "$(nproc)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_zip fuzz_ftp_reply fuzz_ftp_pasv fuzz_http_response fuzz_ntlm fuzz_cp932 fuzz_ini fuzz_tls_client)
fi
# Inputs long enough for the longest lines each parser must refuse.
declare -A maxLen=([fuzz_zip]=16384 [fuzz_ftp_reply]=12288 [fuzz_http_response]=20480)

# The archive target writes files for every input: on a memory file system where there is one.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

failed=0
printf '%-20s %12s %8s %8s  %s\n' target executions cov ft result
for t in "${targets[@]}"; do
  dir=$work/$t
  mkdir -p "$dir/corpus"
  log=$dir/last.log
  status=ok
  dict=()
  [ -f "$root/tests/fuzz/$t.dict" ] && dict=(-dict="$root/tests/fuzz/$t.dict")
  if ! nice -n 19 "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=512 \
      -max_len="${maxLen[$t]:-4096}" -print_final_stats=1 -artifact_prefix="$dir/" "${dict[@]}" \
      "$dir/corpus" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1; then
    status="FAILED (see $log)"
    failed=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED|pulse|NEW|REDUCE)' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  printf '%-20s %12s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$status"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$t" "$seconds" "${execs:-0}" \
    "${cov:-0}" "${status%% *}" >>"$work/runs.tsv"
  if [ "$status" != ok ]; then
    grep -E 'ERROR|SUMMARY|check failed|Test unit written' "$log" | head -5 | sed 's/^/    /'
  fi
done
exit $failed
