#!/usr/bin/env bash
# kondral-ftp put and get (Release build) against pyftpdlib on loopback, beside curl -T and
# curl -o in the same run, for 1 MB and 20 MB, in passive mode (curl's default); prints the
# median wall times, the median of the paired ratios to curl, and the CPU ratio. The two tools
# run in turn (bench/paired_time.py), so that a shared machine's drift hits both alike.
#   bench/ftp-bench.sh [BUILD_DIR] [RUNS]      default: build-rel 20
# Needs curl and python3-pyftpdlib. Never run as a test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build-rel}
mkdir -p "$build"
build=$(cd "$build" && pwd)
runs=${2:-20}
tool=$build/tools/kondral-ftp
if [ ! -x "$tool" ]; then
    echo "building kondral-ftp (Release) in $build" >&2
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKONDRAL_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 --target kondral-ftp >/dev/null
fi
for t in curl /usr/bin/python3; do
    command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done
if [ -z "${KONDRAL_FTP_SERVERS:-}" ]; then
    exec /usr/bin/python3 "$root/tests/servers/ftp_servers.py" --only pyftpdlib -- \
        bash "$0" "$build" "$runs"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kondral-ftp-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
IFS='|' read -r _ server user password _ folder <<<"${KONDRAL_FTP_SERVERS%%;*}"
ours="$tool --server $server --user $user --password '$password' --path $folder --passive"
url="ftp://$server$folder"
creds="$user:$password"
ms() { /usr/bin/python3 -c 'import sys; print(f"{float(sys.argv[1]) * 1000:.1f}")' "$1"; }
two() { /usr/bin/python3 -c 'import sys; print(f"{float(sys.argv[1]):.2f}")' "$1"; }

row() { printf '%-9s %-4s %10s %10s %6s %6s\n' "$@"; }
row bytes op "ours ms" "curl ms" ratio cpu
for size in 1048576 20971520; do
    head -c "$size" /dev/urandom >"$work/in.zip"
    # Both store the same bytes; ours as D2IzeVuve.zip, curl under its own name.
    read -r o p r oc pc rc < <(/usr/bin/python3 "$here/paired_time.py" "$runs" true \
        "$ours put $work/in.zip" "curl -sf --user '$creds' -T $work/in.zip $url/c.zip")
    row "$size" put "$(ms "$o")" "$(ms "$p")" "$(two "$r")" "$(two "$rc")"
    # Both fetch the same file; each writes its own copy.
    read -r o p r oc pc rc < <(/usr/bin/python3 "$here/paired_time.py" "$runs" true \
        "$ours get $work/out-k.zip" "curl -sf --user '$creds' -o $work/out-c.zip $url/D2IzeVuve.zip")
    row "$size" get "$(ms "$o")" "$(ms "$p")" "$(two "$r")" "$(two "$rc")"
    cmp -s "$work/in.zip" "$work/out-k.zip" && cmp -s "$work/in.zip" "$work/out-c.zip" ||
        { echo "a download differs from what was stored" >&2; exit 1; }
done
