#!/usr/bin/env bash
# kondral-http put and get (Release build) against nginx on loopback, beside curl -T and
# curl -o in the same run, for the typical archive (0.7 MB) and a 20 MB file; prints the
# mean times and the ratios to curl.
#   bench/http-bench.sh [BUILD_DIR]      default: build-rel
# Needs hyperfine, curl and nginx-light. Never run as a test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build-rel}
mkdir -p "$build"
build=$(cd "$build" && pwd)
tool=$build/tools/kondral-http
if [ ! -x "$tool" ]; then
    echo "building kondral-http (Release) in $build" >&2
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKONDRAL_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 --target kondral-http >/dev/null
fi
for t in hyperfine curl; do
    command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done
if [ -z "${KONDRAL_NGINX_PORT:-}" ]; then
    exec /usr/bin/python3 "$root/tests/servers/with_http_servers.py" -- bash "$0" "$build"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kondral-http-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
url=http://127.0.0.1:$KONDRAL_NGINX_PORT/dav
mean() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"; }

printf '%-10s %-4s %12s %12s %8s\n' size op kondral-s curl-s ratio
for size in 700000 20971520; do
    head -c "$size" /dev/urandom >"$work/in.zip"
    for op in put get; do
        if [ "$op" = put ]; then
            ours="$tool put $url/k.zip $work/in.zip"
            peer="curl -sf -T $work/in.zip $url/c.zip"
        else
            "$tool" put "$url/k.zip" "$work/in.zip"
            ours="$tool get $url/k.zip $work/out-k.zip"
            peer="curl -sf -o $work/out-c.zip $url/k.zip"
        fi
        hyperfine -N -w 3 -r 20 --export-json "$work/ours.json" "$ours" >/dev/null
        hyperfine -N -w 3 -r 20 --export-json "$work/peer.json" "$peer" >/dev/null
        a=$(mean "$work/ours.json")
        b=$(mean "$work/peer.json")
        printf '%-10s %-4s %12.4f %12.4f %8.2f\n' "$size" "$op" "$a" "$b" \
            "$(/usr/bin/python3 -c "print($a/$b)")"
    done
done
