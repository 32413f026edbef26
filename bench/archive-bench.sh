#!/usr/bin/env bash
# Packs and unpacks synthetic address books with kondral-archive (Release build) and with
# Info-ZIP zip -9 -r / unzip -o in the same run; prints time ratios and peak memory.
# The book's file names are ASCII: Debian's unzip has no -O CP932, and would otherwise write
# the Shift-JIS names garbled, beside the real ones. Both tools' results are compared once.
#   [RUNS=N] bench/archive-bench.sh [BUILD_DIR] [SIZES...]     default: build-rel 50 1000 20000
# RUNS: timed pairs per row (default 15, 5 from 10,000 files on).
# Needs GNU time. Never run as a test. The two tools run in turn (bench/paired_time.py), so
# that a shared machine's drift hits both alike.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_build_dir "${1:-}"
shift || true
bench_sizes "$@"

tool=$build/tools/kondral-archive
bench_need "$tool" kondral-archive
bench_require /usr/bin/time zip unzip /usr/bin/python3
bench_work kondral-bench

# Peak resident set size in KiB of one run.
peak() { /usr/bin/time -o "$work/peak" -f %M "$@" >/dev/null 2>&1 || true; tail -1 "$work/peak"; }

row() { printf '%-7s %-16s %10s %10s %6s %6s %10s %10s\n' "$@"; }
row files operation "ours ms" "peer ms" ratio "cpu" "ours KiB" "peer KiB"
for n in "${sizes[@]}"; do
    data=$work/d$n
    mkdir -p "$data"
    /usr/bin/python3 "$bench_dir/make_addrbook.py" "$n" "$data" --ascii-names
    runs=${RUNS:-15}
    [ "$n" -ge 10000 ] && runs=${RUNS:-5}
    # compare NAME OURS PEER [PREPARE]: the two commands in turn, each after PREPARE (medians
    # of wall time, of the pairs' ratios, and of the CPU ratios), then one run each under GNU
    # time for the peak memory.
    compare() {
        local name=$1 ours=$2 peer=$3 prepare=${4:-true}
        local figures mo mp
        figures=$(bench_compare "$runs" "$prepare" "$ours" "$peer")
        sh -c "$prepare"; mo=$(peak $ours)
        sh -c "$prepare"; mp=$(peak $peer)
        row "$n" "$name" $figures "$mo" "$mp"
    }

    # Packing: both build their archive from scratch every run; ours replaces the previous
    # archive (as every upload does), zip writes a new one.
    cd "$data"
    compare pack "$tool pack $data" "zip -9 -r -q $work/peer.zip AddrBook" "rm -f $work/peer.zip"
    cd "$work"

    # Unpacking our archive, as a download does: over an identical copy (the usual periodic
    # download), into an empty data folder, and over a copy in which every file differs.
    u=$work/u$n
    mkdir -p "$u" "$work/changed$n"
    cp "$data/D2IzeVuve.zip" "$u/"
    "$tool" unpack "$u" >/dev/null
    cp -a "$u/AddrBook" "$work/changed$n/"
    # Both tools must give the same book, or the timings compare different work.
    mkdir -p "$work/peer$n"
    unzip -o -q "$u/D2IzeVuve.zip" -d "$work/peer$n"
    diff -r "$u/AddrBook" "$work/peer$n/AddrBook" >/dev/null ||
        { echo "unzip and kondral-archive unpack differently" >&2; exit 1; }
    rm -rf "$work/peer$n"
    find "$work/changed$n" -type f -exec sh -c 'for f; do printf x >>"$f"; done' sh {} +
    compare "unpack same" "$tool unpack $u" "unzip -o -q $u/D2IzeVuve.zip -d $u"
    compare "unpack new" "$tool unpack $u" "unzip -o -q $u/D2IzeVuve.zip -d $u" \
        "rm -rf $u/AddrBook"
    compare "unpack changed" "$tool unpack $u" "unzip -o -q $u/D2IzeVuve.zip -d $u" \
        "rm -rf $u/AddrBook && cp -a $work/changed$n/AddrBook $u/ && sync"
    # Staging keeps a new copy of every file that differs until the swap: at most the book's
    # size again, when every file changed.
    printf '%-7s %-16s %10s KiB on disk beside the book, the book itself (all changed)\n' \
        "$n" "staging at most" "$(du -sk "$u/AddrBook" | cut -f1)"
    rm -rf "$data" "$u" "$work/changed$n" "$work/peer.zip"
done
# Hostile archives, unpacked as a download does: each must be refused with a peak far below
# the host's address space. Cut: 3,000 local headers with 64 KB extra fields and no directory
# (about 190 MB). Long names: 1,000 names of 64,000 half-width katakana bytes (three bytes each
# once decoded). Deep: 3 files 32,000 folders deep.
/usr/bin/python3 - "$work" <<'PY'
import os, struct, sys, zlib
def local(name, data, extra=b""):
    return struct.pack("<IHHHIIIIHH", 0x04034B50, 20, 0, 0, 0x5A2B6000, zlib.crc32(data),
                       len(data), len(data), len(name), len(extra)) + name + extra + data
def central(name, data, offset):
    return struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0x5A2B6000,
                       zlib.crc32(data), len(data), len(data), len(name), 0, 0, 0, 0, 0x20,
                       offset) + name
def archive(path, names):
    # One small entry; every directory record points at it (refused before that matters).
    head = local(b"AddrBook/a.vcf", b"x")
    directory = b"".join(central(n, b"x", 0) for n in names)
    with open(path, "wb") as out:
        out.write(head + directory + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(names),
                                                 len(names), len(directory), len(head), 0))
work = sys.argv[1]
for kind in ("cut", "long", "deep"):
    os.makedirs(os.path.join(work, kind))
extra = b"\x99\x99" + struct.pack("<H", 65000) + b"x" * 65000
with open(os.path.join(work, "cut", "D2IzeVuve.zip"), "wb") as out:
    for i in range(3000):
        out.write(local(b"AddrBook/card%05d.vcf" % i, b"card %d" % i, extra))
archive(os.path.join(work, "long", "D2IzeVuve.zip"),
        [b"AddrBook/%05d" % i + b"\xb1" * 64000 for i in range(1000)])
archive(os.path.join(work, "deep", "D2IzeVuve.zip"),
        [b"AddrBook/%d/" % i + b"a/" * 32000 + b"f.vcf" for i in range(3)])
PY
for kind in cut long deep; do
    if /usr/bin/time -o "$work/peak" -f %M "$tool" unpack "$work/$kind" >/dev/null 2>&1; then
        echo "the $kind archive was not refused" >&2
        exit 1
    fi
    printf '%-7s %-16s %10s KiB peak, %s MiB archive, refused\n' - "unpack $kind" \
        "$(tail -1 "$work/peak")" "$(($(stat -c %s "$work/$kind/D2IzeVuve.zip") >> 20))"
done
echo "peers: zip -9 -r (pack), unzip -o (unpack)"
echo "targets: ratio <= 1.2 for pack and every unpack; peak memory (GNU time %M) under 98304 KiB"
echo "for any input, hostile or not"
