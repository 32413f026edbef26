#!/usr/bin/env bash
# kondral-http put and get (Release build) against nginx on loopback, beside curl -T and
# curl -o in the same run, for the typical archive (0.7 MB) and a 20 MB file; prints the
# median wall times, the median of the paired ratios to curl, and the CPU ratio. The two
# tools run in turn (bench/paired_time.py), so that a shared machine's drift hits both alike.
#   bench/http-bench.sh [BUILD_DIR] [RUNS]      default: build-rel 20
# Needs curl and nginx-light. Never run as a test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build-rel}
mkdir -p "$build"
build=$(cd "$build" && pwd)
runs=${2:-20}
tool=$build/tools/kondral-http
if [ ! -x "$tool" ]; then
    echo "building kondral-http (Release) in $build" >&2
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKONDRAL_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 --target kondral-http >/dev/null
fi
for t in curl /usr/bin/python3; do
    command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done
if [ -z "${KONDRAL_NGINX_PORT:-}" ]; then
    exec /usr/bin/python3 "$root/tests/servers/with_http_servers.py" -- bash "$0" "$build" "$runs"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kondral-http-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
url=http://127.0.0.1:$KONDRAL_NGINX_PORT/dav
ms() { /usr/bin/python3 -c 'import sys; print(f"{float(sys.argv[1]) * 1000:.1f}")' "$1"; }
two() { /usr/bin/python3 -c 'import sys; print(f"{float(sys.argv[1]):.2f}")' "$1"; }

row() { printf '%-9s %-4s %10s %10s %6s %6s\n' "$@"; }
row bytes op "ours ms" "curl ms" ratio cpu
for size in 700000 20971520; do
    head -c "$size" /dev/urandom >"$work/in.zip"
    # Both store the same bytes under their own name, replacing the previous run's file.
    read -r o p r oc pc rc < <(/usr/bin/python3 "$here/paired_time.py" "$runs" true \
        "$tool put $url/k.zip $work/in.zip" "curl -sf -T $work/in.zip $url/c.zip")
    row "$size" put "$(ms "$o")" "$(ms "$p")" "$(two "$r")" "$(two "$rc")"
    # Both fetch the same file; each writes its own copy.
    read -r o p r oc pc rc < <(/usr/bin/python3 "$here/paired_time.py" "$runs" true \
        "$tool get $url/k.zip $work/out-k.zip" "curl -sf -o $work/out-c.zip $url/k.zip")
    row "$size" get "$(ms "$o")" "$(ms "$p")" "$(two "$r")" "$(two "$rc")"
    cmp -s "$work/in.zip" "$work/out-k.zip" && cmp -s "$work/in.zip" "$work/out-c.zip" ||
        { echo "a download differs from what was stored" >&2; exit 1; }
done
