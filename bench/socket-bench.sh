#!/usr/bin/env bash
# Loopback throughput of TAsyncSocket against a plain blocking-socket copy in the same run: MB
# sent to a plain echo peer and received back (default 100 MB), runs in turn, best of each,
# MB/s and the ratio; then the CPU time of an idle loop with open sockets, half of them with
# unread data waiting (near zero when nothing busy-waits).
#   bench/socket-bench.sh [BUILD_DIR] [MB] [RUNS]      defaults: build-rel 100 3
# Needs only a C++ build (Release). Never run as a test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build-rel}
mb=${2:-100}
runs=${3:-3}
mkdir -p "$build"
build=$(cd "$build" && pwd)
bench=$build/bench/socket-bench
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKONDRAL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 --target socket-bench >/dev/null

best_async=0
best_plain=0
better() { /usr/bin/python3 -c "import sys; print(max(float(sys.argv[1]), float(sys.argv[2])))" "$1" "$2"; }
printf '%-6s %4s %10s %10s\n' mode run seconds MB/s
for run in $(seq "$runs"); do
    for mode in async plain; do
        read -r _ _ seconds rate < <("$bench" "$mode" "$mb")
        printf '%-6s %4s %10s %10s\n' "$mode" "$run" "$seconds" "$rate"
        if [ "$mode" = async ]; then best_async=$(better "$best_async" "$rate"); else best_plain=$(better "$best_plain" "$rate"); fi
    done
done
/usr/bin/python3 -c "import sys; a,p=float(sys.argv[1]),float(sys.argv[2]); print(f'best: TAsyncSocket {a:.1f} MB/s, plain copy {p:.1f} MB/s, ratio {a/p:.2f} (target >= 0.5)')" \
    "$best_async" "$best_plain"

# The idle loop: CPU time of the whole process (poller thread included) over its wall time.
idle_seconds=5
sockets=32
/usr/bin/python3 - "$bench" "$idle_seconds" "$sockets" <<'PY'
import resource, subprocess, sys, time
bench, seconds, sockets = sys.argv[1], sys.argv[2], sys.argv[3]
start = time.monotonic()
out = subprocess.run([bench, "idle", seconds, sockets], check=True, capture_output=True, text=True).stdout.strip()
wall = time.monotonic() - start
r = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = r.ru_utime + r.ru_stime
print(f"idle: {out}; CPU {cpu * 1000:.0f} ms in {wall:.1f} s wall ({100 * cpu / wall:.2f}% of one core)")
PY
