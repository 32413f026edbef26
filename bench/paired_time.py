#!/usr/bin/python3
"""Times two commands in turn - prepare, A, prepare, B, and again - so that a shared
machine's drift hits both alike; prints the median wall seconds of A and of B, the median
of the per-pair ratios A/B, and the same three for CPU seconds (user + system of the command).
    paired_time.py RUNS PREPARE COMMAND_A COMMAND_B   (each a shell string)
Also a module: paired() takes any two timers (callables giving wall and CPU seconds)."""
import resource
import statistics
import subprocess
import sys
import time


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_timed(*commands, cwd=None):
    """Runs the commands one after another (argument lists); wall and CPU seconds of all."""
    start, before = time.perf_counter(), children_cpu()
    for command in commands:
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, cwd=cwd)
    return time.perf_counter() - start, children_cpu() - before


def shell_timer(command):
    # exec: no shell stays between the timer and the command.
    return lambda: run_timed(["sh", "-c", "exec " + command])


def paired(runs, prepare, a, b):
    """prepare() before each run of the timers a() and b(); one warm-up of each, then RUNS
    pairs. Medians: wall A, wall B, ratio A/B, CPU A, CPU B, CPU ratio A/B."""
    prepare()
    a()
    prepare()
    b()
    ta, tb, ca, cb = [], [], [], []
    for _ in range(runs):
        prepare()
        wall, cpu = a()
        ta.append(wall)
        ca.append(cpu)
        prepare()
        wall, cpu = b()
        tb.append(wall)
        cb.append(cpu)
    med = statistics.median
    return (med(ta), med(tb), med(x / y for x, y in zip(ta, tb)),
            med(ca), med(cb), med(x / max(y, 1e-6) for x, y in zip(ca, cb)))


def main():
    runs, prepare, a, b = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    print(*paired(runs, lambda: subprocess.run(prepare, shell=True, check=True),
                  shell_timer(a), shell_timer(b)))


if __name__ == "__main__":
    main()
