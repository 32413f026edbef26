#!/usr/bin/env bash
# 20 MB over TLS (Release build): kondral-ftp --tls against vsftpd (explicit TLS, the data
# connections resuming the session) beside curl --ssl-reqd, and kondral-http against nginx's
# https beside curl, all trusting the test CA of the run; put and get, paired in turn
# (bench/paired_time.py). Prints the median wall times, the median of the paired ratios to
# curl, and the CPU ratio.
#   bench/tls-bench.sh [BUILD_DIR] [RUNS]      default: build-rel 20
# Needs curl, vsftpd and nginx-light. Never run as a test.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_build_dir "${1:-}"
runs=${2:-20}
ftp=$build/tools/kondral-ftp
http=$build/tools/kondral-http
bench_need "$ftp" kondral-ftp kondral-http
bench_need "$http" kondral-ftp kondral-http
bench_require curl /usr/bin/python3
bench_servers ftps http -- "$build" "$runs"

bench_work kondral-tls-bench
ca=$KONDRAL_TLS_CA
IFS='|' read -r _ address user password _ folder <<<"$KONDRAL_FTPS_SERVER"
port=${address##*:}
login=(--server "localhost:$port" --user "$user" --password "$password" --path "$folder"
    --passive --tls --ca-file "$ca")
# vsftpd, run as the launching user, cannot chroot: the folder is a path from the root.
ftpurl=ftp://localhost:$port/%2F${folder#/}
https=https://localhost:$KONDRAL_NGINX_TLS_PORT/dav

row() { printf '%-9s %-10s %10s %10s %6s %6s\n' "$@"; }
row bytes op "ours ms" "curl ms" ratio cpu
size=20971520
head -c "$size" /dev/urandom >"$work/in.zip"
figures=$(bench_compare "$runs" true "$ftp ${login[*]} put $work/in.zip" \
    "curl -sf --ssl-reqd --cacert $ca -u $user:$password -T $work/in.zip $ftpurl/c.zip")
row "$size" "ftps put" $figures
figures=$(bench_compare "$runs" true "$ftp ${login[*]} get $work/out-k.zip" \
    "curl -sf --ssl-reqd --cacert $ca -u $user:$password -o $work/out-c.zip $ftpurl/D2IzeVuve.zip")
row "$size" "ftps get" $figures
cmp -s "$work/in.zip" "$work/out-k.zip" && cmp -s "$work/in.zip" "$work/out-c.zip" ||
    { echo "an FTP download differs from what was stored" >&2; exit 1; }
figures=$(bench_compare "$runs" true "$http --ca-file $ca put $https/k.zip $work/in.zip" \
    "curl -sf --cacert $ca -T $work/in.zip $https/c.zip")
row "$size" "https put" $figures
figures=$(bench_compare "$runs" true "$http --ca-file $ca get $https/k.zip $work/out-k.zip" \
    "curl -sf --cacert $ca -o $work/out-c.zip $https/k.zip")
row "$size" "https get" $figures
cmp -s "$work/in.zip" "$work/out-k.zip" && cmp -s "$work/in.zip" "$work/out-c.zip" ||
    { echo "an HTTPS download differs from what was stored" >&2; exit 1; }
