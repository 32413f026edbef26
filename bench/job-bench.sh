#!/usr/bin/env bash
# Whole jobs through kondral-host (Release build), beside the command-line chain that does the
# same work, in the same run, for synthetic address books (default 50, 1,000 and 20,000 files,
# ASCII names as in archive-bench.sh) against pyftpdlib and nginx (WebDAV PUT) on loopback:
#   upload     the button BtnUpload (pack, then STOR or PUT)  vs  zip -9 -r, then curl -T
#   down same  BtnDownload over the same book (the usual periodic or start-up download)
#   down new   BtnDownload into a data folder without a book (a new installation)
#                                         both vs  curl -o, then unzip -o
# Method: one kondral-host per book and protocol stays running (as the mail client does) and
# is driven through --script -: a job's time runs from handing over "click BUTTON" to the
# host's reply to "wait-idle" (the plug-in idle again), so the host's start, the plug-in's
# load and BKC_OnExit are not in it; they are printed apart, measured as a host run without
# a click. The chain's time is that of its two processes, starts included. Each row: medians
# of the wall times over RUNS pairs run in turn (bench/paired_time.py, so that a shared
# machine's drift hits both alike), the median of the pairs' ratios (kondral / chain) and
# the median CPU ratio (the host's whole process, from /proc, "-" where that is below five
# clock ticks; neither side's server counted).
# Both sides' books are compared with the original at the end of each row group.
#   [RUNS=N] bench/job-bench.sh [BUILD_DIR] [SIZES...]     default: build-rel 50 1000 20000
# RUNS: timed pairs per row (default 10, 3 from 10,000 files on). PARTS=1: where the time goes,
# also the medians of the same steps through the support tools (kondral-archive pack and
# unpack, kondral-ftp and kondral-http put and get), each run as a process of its own.
# Needs curl, zip, unzip, nginx-light and python3-pyftpdlib. Never run as a test.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_build_dir "${1:-}"
shift || true
bench_sizes "$@"
bench_need "$build/Kondral.so" kondral_plugin
bench_need "$build/kondral-host" kondral-host
if [ "${PARTS:-}" = 1 ]; then
    bench_need "$build/tools/kondral-archive" kondral-archive
    bench_need "$build/tools/kondral-ftp" kondral-ftp
    bench_need "$build/tools/kondral-http" kondral-http
fi
bench_require curl zip unzip diff /usr/bin/python3
bench_servers ftp http -- "$build" "${sizes[@]}"

bench_work kondral-job-bench
/usr/bin/python3 "$bench_dir/job_bench.py" "$build" "$work" "${RUNS:-0}" "${sizes[@]}"
echo "chain: zip -9 -r + curl -T (upload), curl -o + unzip -o (download)"
echo "target: ratio <= 1.5 from 1,000 files on"
