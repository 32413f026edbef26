#!/usr/bin/env bash
# Packs and unpacks synthetic address books with kondral-archive (Release build) and with
# Info-ZIP zip -9 -r / unzip -o in the same run; prints time ratios and peak memory.
#   bench/archive-bench.sh [BUILD_DIR] [SIZES...]     default: build-rel 50 1000 20000
# Needs hyperfine and GNU time. Never run as a test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build-rel}
mkdir -p "$build"
build=$(cd "$build" && pwd)
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(50 1000 20000)

tool=$build/tools/kondral-archive
if [ ! -x "$tool" ]; then
    echo "building kondral-archive (Release) in $build" >&2
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKONDRAL_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 --target kondral-archive >/dev/null
fi
for t in hyperfine /usr/bin/time zip unzip /usr/bin/python3; do
    command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kondral-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Mean seconds of the one command in a hyperfine JSON export.
mean() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"; }
# Peak resident set size in KiB of one run.
peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'; }
ratio() { /usr/bin/python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.2f}")' "$1" "$2"; }
ms() { /usr/bin/python3 -c 'import sys; print(f"{float(sys.argv[1]) * 1000:.1f}")' "$1"; }

printf '%-7s %10s %10s %6s | %10s %10s %6s | %9s %9s %9s %9s\n' \
    files "pack ms" "zip ms" ratio "unpack ms" "unzip ms" ratio \
    "pack KiB" "zip KiB" "unpk KiB" "unzip KiB"
for n in "${sizes[@]}"; do
    data=$work/d$n
    mkdir -p "$data"
    /usr/bin/python3 "$here/make_addrbook.py" "$n" "$data"
    runs=10
    [ "$n" -ge 10000 ] && runs=3
    # -N: no shell between hyperfine and the command, so that short runs are measured alone.
    hf=(hyperfine -N --style none --warmup 1 --runs "$runs")

    # Packing: both build their archive from scratch every run; ours replaces the previous
    # archive (as every upload does), zip writes a new one.
    (cd "$data" && "${hf[@]}" --export-json "$work/pack.json" "$tool pack $data") >/dev/null
    (cd "$data" && "${hf[@]}" --export-json "$work/zip.json" \
        --prepare "rm -f $work/peer.zip" "zip -9 -r -q $work/peer.zip AddrBook") >/dev/null

    # Unpacking: both apply the same archive (ours) over an existing copy, as a download does.
    mkdir -p "$work/u$n"
    cp "$data/D2IzeVuve.zip" "$work/u$n/"
    "$tool" unpack "$work/u$n" >/dev/null
    "${hf[@]}" --export-json "$work/unpack.json" "$tool unpack $work/u$n" >/dev/null
    "${hf[@]}" --export-json "$work/unzip.json" \
        "unzip -o -q $work/u$n/D2IzeVuve.zip -d $work/u$n" >/dev/null

    p=$(mean "$work/pack.json") z=$(mean "$work/zip.json")
    u=$(mean "$work/unpack.json") uz=$(mean "$work/unzip.json")
    rm -f "$work/peer.zip"
    mp=$(peak "$tool" pack "$data")
    mz=$(cd "$data" && peak zip -9 -r -q "$work/peer.zip" AddrBook)
    mu=$(peak "$tool" unpack "$work/u$n")
    muz=$(peak unzip -o -q "$work/u$n/D2IzeVuve.zip" -d "$work/u$n")
    printf '%-7s %10s %10s %6s | %10s %10s %6s | %9s %9s %9s %9s\n' \
        "$n" "$(ms "$p")" "$(ms "$z")" "$(ratio "$p" "$z")" \
        "$(ms "$u")" "$(ms "$uz")" "$(ratio "$u" "$uz")" "$mp" "$mz" "$mu" "$muz"
    rm -rf "$data" "$work/u$n" "$work/peer.zip"
done
echo "targets: pack ratio <= 1.2, unpack ratio <= 1.5, peak memory flat in the number of files"
