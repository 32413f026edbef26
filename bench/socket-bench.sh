#!/usr/bin/env bash
# Loopback throughput of TAsyncSocket against a plain blocking-socket copy in the same run: MB
# sent to a plain echo peer and received back (default 100 MB), runs in turn; wall-clock MB/s
# and CPU seconds of each, their medians over the runs, and the ratios. Then the CPU time of
# an idle loop with open sockets, half of them with unread data waiting (near zero when
# nothing busy-waits).
#   bench/socket-bench.sh [BUILD_DIR] [MB] [RUNS]      defaults: build-rel 100 3
# A native build directory is configured (Release) and built as needed; a Windows build
# directory (with bench/socket-bench.exe built) is run under Wine. Never run as a test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build-rel}
mb=${2:-100}
runs=${3:-3}
mkdir -p "$build"
build=$(cd "$build" && pwd)
if [ -f "$build/bench/socket-bench.exe" ]; then
    command=(wine "$build/bench/socket-bench.exe")
else
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKONDRAL_TESTS=OFF >/dev/null
    fi
    cmake --build "$build" -j2 --target socket-bench >/dev/null
    command=("$build/bench/socket-bench")
fi

/usr/bin/python3 - "$mb" "$runs" "${command[@]}" <<'PY'
import resource, subprocess, sys, time
mb, runs, command = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

def run(args):
    """Runs the bench with args; its output line, wall seconds and CPU seconds (all threads)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    out = subprocess.run(command + args, check=True, capture_output=True, text=True).stdout.split()
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return out, wall, cpu

import statistics
rates = {"async": [], "plain": []}
cpus = {"async": [], "plain": []}
print(f"{'mode':6} {'run':>3} {'MB/s':>8} {'CPU s':>7}")
for r in range(1, runs + 1):
    for mode in ("async", "plain"):
        out, _, cpu = run([mode, mb])
        rates[mode].append(float(out[3]))
        cpus[mode].append(cpu)
        print(f"{mode:6} {r:>3} {rates[mode][-1]:8.1f} {cpu:7.3f}")
# Medians: one run disturbed by the rest of the machine moves neither figure much.
a, p = statistics.median(rates["async"]), statistics.median(rates["plain"])
ac, pc = statistics.median(cpus["async"]), statistics.median(cpus["plain"])
print(f"median of {runs}: TAsyncSocket {a:.1f} MB/s ({ac:.3f} CPU s), plain copy {p:.1f} MB/s "
      f"({pc:.3f} CPU s); throughput ratio {a / p:.2f} (target >= 0.5), CPU ratio {ac / pc:.2f}")

out, wall, cpu = run(["idle", "5", "32"])
print(f"idle: {out[1]} sockets ({' '.join(out[3:])}), CPU {cpu * 1000:.0f} ms in {wall:.1f} s "
      f"wall ({100 * cpu / wall:.2f}% of one core)")
PY
