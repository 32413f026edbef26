#!/usr/bin/env bash
# kondral-archive against the peers: packs checked and extracted by unzip, 7z and Python's
# zipfile; archives made by 7z, zip and Python unpacked by the tool; errors and usage.
# The Windows build's kondral-archive.exe runs under Wine, the peers natively on the same files.
#   archive_tool_test.sh KONDRAL_ARCHIVE SOURCE_DIR
set -euo pipefail
tool=$1
peer=$2/tests/archive/zip_peer.py
. "$(dirname "$0")/../tool_lib.sh" archive

passed=0
failed=0
check() {  # check NAME COMMAND...
    local name=$1
    shift
    if "$@" >"$work/log" 2>&1; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name"
        sed 's/^/    /' "$work/log"
    fi
}
# The tool fails with exit status 1 and says PATTERN on stderr.
fails_saying() {  # fails_saying PATTERN ARGS...
    local pattern=$1 status=0
    shift
    tool_run "$@" 2>"$work/err" || status=$?
    cat "$work/err"
    [ "$status" -eq 1 ] && grep -qF "$pattern" "$work/err"
}
lists() {  # lists ARCHIVE NAME
    tool_run list "$(here "$1")" | grep -qF "$2"
}

# An address book with an empty file, a one-byte file, a large file, an empty folder, nested
# folders and Japanese names whose second Shift-JIS byte is 0x5C ("表", "ソ", "能").
data=$work/data
book=$data/AddrBook
mkdir -p "$book/表ソ能" "$book/取引先" "$book/sub/deeper" "$book/emptydir"
for i in $(seq 1 40); do printf 'BEGIN:VCARD\r\nFN:Name %d\r\nEND:VCARD\r\n' "$i"; done >"$book/a.vcf"
: >"$book/empty.txt"
printf x >"$book/one.b"
head -c 300000 /dev/urandom >"$book/big.dat"
printf 'deep\n' >"$book/sub/deeper/x.y"
printf 'FN:山田\r\n' >"$book/表ソ能/山田.vcf"
cp "$book/a.vcf" "$book/取引先/能率ソフト.vcf"

# Packed by the tool, checked and extracted by the peers.
check "pack" tool_run pack "$(here "$data")"
archive=$data/D2IzeVuve.zip
check "unzip -t" unzip -tq "$archive"
check "7z t" 7z t -bd "$archive"
check "python extract" /usr/bin/python3 "$peer" extract "$archive" "$work/py"
check "python tree" diff -r "$book" "$work/py/AddrBook"
check "list" lists "$archive" "AddrBook/表ソ能/山田.vcf"
# Control characters in names are listed as escapes, never raw to the terminal.
/usr/bin/python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z: z.writestr("AddrBook/a\x1b[2Jb\nc\\d.vcf", "x")' \
    "$work/control.zip"
listed_escaped() {
    tool_run list "$(here "$work/control.zip")" >"$work/listed"
    grep -qF 'AddrBook/a\x1b[2Jb\x0ac\\d.vcf' "$work/listed" && ! grep -q $'\x1b' "$work/listed"
}
check "list escapes control characters" listed_escaped

# Written by the peers, unpacked by the tool over a data folder without a book.
make_7z() { (cd "$data" && 7z a -tzip -bd "$1" AddrBook); }
make_zip() { (cd "$data" && zip -q -r -Z bzip2 "$1" AddrBook -x 'AddrBook/表ソ能/*' 'AddrBook/取引先/*'); }
make_python() { /usr/bin/python3 "$peer" write stream "$1" "$data"; }
for maker in 7z python zip; do
    target=$work/unpack-$maker
    mkdir -p "$target"
    check "$maker archive" "make_$maker" "$target/D2IzeVuve.zip"
    check "unpack $maker archive" tool_run unpack "$(here "$target")"
    if [ "$maker" = zip ]; then
        # zip writes names as raw UTF-8 without the UTF-8 flag, so this one is ASCII only.
        check "$maker tree" diff -r -x '表ソ能' -x '取引先' "$book" "$target/AddrBook"
    else
        check "$maker tree" diff -r "$book" "$target/AddrBook"
    fi
done

# History: what downloads replaced, listed newest first and put back into AddrBook.
hist=$work/hist
mkdir -p "$hist/D2IzeVuve.history" "$hist/AddrBook"
printf 'now\r\n' >"$hist/AddrBook/a.vcf"
/usr/bin/python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + "/20261212-090000.zip", "w") as z:
    z.writestr("AddrBook/", "")
    z.writestr("AddrBook/a.vcf", "older\r\n")
with zipfile.ZipFile(sys.argv[1] + "/20261213-101500.zip", "w") as z:
    z.writestr("AddrBook/a.vcf", "old\r\n")
    z.writestr("AddrBook/友人/鈴木.vcf", "suzuki\r\n")
' "$hist/D2IzeVuve.history"
: >"$hist/D2IzeVuve.history/notes.zip"  # not a name this program gives: not listed
history_lists() {
    tool_run history "$(here "$hist")" | tr -d '\r' >"$work/listed"
    printf '20261213-101500\t2026-12-13 10:15:00\t2\n20261212-090000\t2026-12-12 09:00:00\t1\n' |
        diff - "$work/listed"
}
check "history" history_lists
history_lists_files() {
    tool_run history -v "$(here "$hist")" | tr -d '\r' >"$work/listed"
    grep -qxF "$(printf '\tAddrBook/友人/鈴木.vcf')" "$work/listed" &&
        [ "$(wc -l <"$work/listed")" -eq 5 ]
}
check "history -v" history_lists_files
restores_one() {
    tool_run restore "$(here "$hist")" 20261212-090000 AddrBook/a.vcf | tr -d '\r' |
        grep -qxF AddrBook/a.vcf &&
        [ "$(cat "$hist/AddrBook/a.vcf")" = $'older\r' ] && [ ! -e "$hist/AddrBook/友人" ]
}
check "restore one file" restores_one
restores_all() {
    tool_run restore "$(here "$hist")" 20261213-101500 >/dev/null &&
        [ "$(cat "$hist/AddrBook/a.vcf")" = $'old\r' ] &&
        [ "$(cat "$hist/AddrBook/友人/鈴木.vcf")" = $'suzuki\r' ]
}
check "restore all" restores_all
check "restore unknown id" fails_saying "No such history: 20261201-000000" \
    restore "$(here "$hist")" 20261201-000000
check "restore unknown name" fails_saying "Not in history 20261212-090000: AddrBook/b.vcf" \
    restore "$(here "$hist")" 20261212-090000 AddrBook/b.vcf
check "history without folder" fails_saying "usage" history

# Errors: exit status 1 with the message on stderr; usage on bad arguments.
mkdir -p "$work/notzip"
printf '<html>502</html>' >"$work/notzip/D2IzeVuve.zip"
check "not a zip" fails_saying "not a ZIP" unpack "$(here "$work/notzip")"
# An end record cut short is a damaged archive, not some other file; unpack shows its box.
printf 'PK\005\006' >"$work/damaged.zip"
check "damaged list" fails_saying "damaged ZIP archive" list "$(here "$work/damaged.zip")"
mkdir -p "$work/damaged"
cp "$work/damaged.zip" "$work/damaged/D2IzeVuve.zip"
check "damaged unpack" fails_saying "Damaged archive" unpack "$(here "$work/damaged")"
check "missing archive" fails_saying '\D2IzeVuve.zip" not found!' unpack "$(here "$work/py")\\"
check "unknown command" fails_saying "usage" frobnicate "$(here "$data")"
check "missing argument" fails_saying "usage" pack

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
