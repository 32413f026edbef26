# What the bench scripts share; sourced by them (". bench/lib.sh"), never run.
# Sets bench_dir (this folder) and bench_root (the source tree).
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench_root=$(cd "$bench_dir/.." && pwd)

# bench_build_dir [DIR]: sets build to DIR (default build-rel in the source tree), made and
# absolute.
bench_build_dir() {
    build=${1:-$bench_root/build-rel}
    mkdir -p "$build"
    build=$(cd "$build" && pwd)
}

# bench_sizes [SIZES...]: sets the array sizes to the books' sizes in files, by default 50,
# 1,000 and 20,000.
bench_sizes() {
    sizes=("$@")
    [ ${#sizes[@]} -gt 0 ] || sizes=(50 1000 20000)
}

# bench_need FILE TARGET...: builds the targets (Release, without the tests) when FILE is
# missing.
bench_need() {
    local file=$1
    shift
    if [ ! -e "$file" ]; then
        echo "building $* (Release) in $build" >&2
        cmake -S "$bench_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DKONDRAL_TESTS=OFF >/dev/null
        cmake --build "$build" -j2 --target "$@" >/dev/null
    fi
}

# bench_require COMMAND...: stops when one is missing.
bench_require() {
    local t
    for t in "$@"; do
        command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
    done
}

# bench_servers ftp|http... -- ARG...: runs the calling script again, with ARG..., under the
# loopback servers it does not have yet: pyftpdlib (KONDRAL_FTP_SERVERS, see
# tests/servers/ftp_servers.py), vsftpd with TLS (KONDRAL_FTPS_SERVER, ftp_servers.py --tls)
# and nginx with WebDAV PUT, clear and TLS (KONDRAL_NGINX_PORT, KONDRAL_NGINX_TLS_PORT, see
# tests/servers/with_http_servers.py). Returns when it has them all.
bench_servers() {
    local wrap=()
    while [ "$1" != -- ]; do
        case $1 in
            ftp) [ -n "${KONDRAL_FTP_SERVERS:-}" ] || wrap+=(/usr/bin/python3
                    "$bench_root/tests/servers/ftp_servers.py" --only pyftpdlib --) ;;
            http) [ -n "${KONDRAL_NGINX_PORT:-}" ] || wrap+=(/usr/bin/python3
                    "$bench_root/tests/servers/with_http_servers.py" --) ;;
            ftps) [ -n "${KONDRAL_FTPS_SERVER:-}" ] || wrap+=(/usr/bin/python3
                    "$bench_root/tests/servers/ftp_servers.py" --only vsftpd --tls --) ;;
        esac
        shift
    done
    shift
    if [ ${#wrap[@]} -gt 0 ]; then
        exec "${wrap[@]}" bash "$0" "$@"
    fi
}

# bench_work NAME: sets work to a new temporary folder, removed when the script ends.
bench_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    trap 'rm -rf "$work"' EXIT
}

# bench_compare RUNS PREPARE OURS PEER (shell strings): the two in turn, each after PREPARE
# (bench/paired_time.py); prints the median wall milliseconds of ours and of the peer, the
# median of the pairs' ratios and the median CPU ratio.
bench_compare() {
    /usr/bin/python3 "$bench_dir/paired_time.py" "$@" | /usr/bin/python3 -c '
o, p, r, oc, pc, rc = map(float, input().split())
print(f"{o * 1000:.1f} {p * 1000:.1f} {r:.2f} {rc:.2f}")'
}
