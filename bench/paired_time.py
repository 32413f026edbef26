#!/usr/bin/python3
"""Times two commands in turn - prepare, A, prepare, B, and again - so that a shared
machine's drift hits both alike; prints the median wall seconds of A and of B, the median
of the per-pair ratios A/B, and the same three for CPU seconds (user + system of the command).
    paired_time.py RUNS PREPARE COMMAND_A COMMAND_B   (each a shell string)"""
import resource
import statistics
import subprocess
import sys
import time


def cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(command, cpus=None):
    start, before = time.perf_counter(), cpu()
    # exec: no shell stays between the timer and the command.
    subprocess.run("exec " + command, shell=True, check=True, stdout=subprocess.DEVNULL)
    if cpus is not None:
        cpus.append(cpu() - before)
    return time.perf_counter() - start


def main():
    runs, prepare, a, b = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    subprocess.run(prepare, shell=True, check=True)
    timed(a)  # warm-up of each
    subprocess.run(prepare, shell=True, check=True)
    timed(b)
    ta, tb, ca, cb = [], [], [], []
    for _ in range(runs):
        subprocess.run(prepare, shell=True, check=True)
        ta.append(timed(a, ca))
        subprocess.run(prepare, shell=True, check=True)
        tb.append(timed(b, cb))
    med = statistics.median
    print(med(ta), med(tb), med(x / y for x, y in zip(ta, tb)),
          med(ca), med(cb), med(x / max(y, 1e-6) for x, y in zip(ca, cb)))


if __name__ == "__main__":
    main()
