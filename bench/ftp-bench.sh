#!/usr/bin/env bash
# kondral-ftp put and get (Release build) against pyftpdlib on loopback, beside curl -T and
# curl -o in the same run, for 1 MB and 20 MB, in passive mode (curl's default); prints the
# median wall times, the median of the paired ratios to curl, and the CPU ratio. The two tools
# run in turn (bench/paired_time.py), so that a shared machine's drift hits both alike.
#   bench/ftp-bench.sh [BUILD_DIR] [RUNS]      default: build-rel 20
# Needs curl and python3-pyftpdlib. Never run as a test.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_build_dir "${1:-}"
runs=${2:-20}
tool=$build/tools/kondral-ftp
bench_need "$tool" kondral-ftp
bench_require curl /usr/bin/python3
bench_servers ftp -- "$build" "$runs"

bench_work kondral-ftp-bench
IFS='|' read -r _ server user password _ folder <<<"${KONDRAL_FTP_SERVERS%%;*}"
ours="$tool --server $server --user $user --password '$password' --path $folder --passive"
url="ftp://$server$folder"
creds="$user:$password"

row() { printf '%-9s %-4s %10s %10s %6s %6s\n' "$@"; }
row bytes op "ours ms" "curl ms" ratio cpu
for size in 1048576 20971520; do
    head -c "$size" /dev/urandom >"$work/in.zip"
    # Both store the same bytes; ours as D2IzeVuve.zip, curl under its own name.
    figures=$(bench_compare "$runs" true \
        "$ours put $work/in.zip" "curl -sf --user '$creds' -T $work/in.zip $url/c.zip")
    row "$size" put $figures
    # Both fetch the same file; each writes its own copy.
    figures=$(bench_compare "$runs" true \
        "$ours get $work/out-k.zip" "curl -sf --user '$creds' -o $work/out-c.zip $url/D2IzeVuve.zip")
    row "$size" get $figures
    cmp -s "$work/in.zip" "$work/out-k.zip" && cmp -s "$work/in.zip" "$work/out-c.zip" ||
        { echo "a download differs from what was stored" >&2; exit 1; }
done
