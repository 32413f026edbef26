#!/usr/bin/env bash
# kondral-http put and get (Release build) against nginx on loopback, beside curl -T and
# curl -o in the same run, for 1 MB and 20 MB; prints the
# median wall times, the median of the paired ratios to curl, and the CPU ratio. The two
# tools run in turn (bench/paired_time.py), so that a shared machine's drift hits both alike.
#   bench/http-bench.sh [BUILD_DIR] [RUNS]      default: build-rel 20
# Needs curl and nginx-light. Never run as a test.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_build_dir "${1:-}"
runs=${2:-20}
tool=$build/tools/kondral-http
bench_need "$tool" kondral-http
bench_require curl /usr/bin/python3
bench_servers http -- "$build" "$runs"

bench_work kondral-http-bench
url=http://127.0.0.1:$KONDRAL_NGINX_PORT/dav

row() { printf '%-9s %-4s %10s %10s %6s %6s\n' "$@"; }
row bytes op "ours ms" "curl ms" ratio cpu
for size in 1048576 20971520; do
    head -c "$size" /dev/urandom >"$work/in.zip"
    # Both store the same bytes under their own name, replacing the previous run's file.
    figures=$(bench_compare "$runs" true \
        "$tool put $url/k.zip $work/in.zip" "curl -sf -T $work/in.zip $url/c.zip")
    row "$size" put $figures
    # Both fetch the same file; each writes its own copy.
    figures=$(bench_compare "$runs" true \
        "$tool get $url/k.zip $work/out-k.zip" "curl -sf -o $work/out-c.zip $url/k.zip")
    row "$size" get $figures
    cmp -s "$work/in.zip" "$work/out-k.zip" && cmp -s "$work/in.zip" "$work/out-c.zip" ||
        { echo "a download differs from what was stored" >&2; exit 1; }
done
