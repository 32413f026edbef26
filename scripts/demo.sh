#!/usr/bin/env bash
# The main job: two installations of the mail client share one address book through a
# loopback FTP server (pyftpdlib). Installs what is missing, builds, and tells the story:
# A uploads with the button, B downloads at start-up, a contact added at B reaches the
# server through the change watch, and A's periodic download brings it to A.
#   bash scripts/demo.sh            native build (build/, Kondral.so, kondral-host)
#   bash scripts/demo.sh --windows  Windows build (build-win32/, Kondral.dll under Wine)
#   bash scripts/demo.sh --keep     leave the two installations and the server's folder
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

windows=0
keep=0
for arg in "$@"; do
  case "$arg" in
    --windows) windows=1 ;;
    --keep) keep=1 ;;
    *) echo "usage: bash scripts/demo.sh [--windows] [--keep]" >&2; exit 2 ;;
  esac
done

# quietly LOG COMMAND...: the command's output goes to LOG, shown only when it fails
quietly() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { tail -n 40 "$log"; echo "failed; the whole output is in $log"; exit 1; }
}

echo "Installing the Debian packages that are missing (the first run takes several minutes)..."
bash scripts/setup.sh >/dev/null

if [ $windows = 1 ]; then
  build=build-win32
  echo "Building the plug-in and the stand-in host in $build/ (the first build takes a few minutes)..."
  mkdir -p $build
  if [ ! -f $build/build.ninja ]; then
    quietly $build/demo.log cmake -S . -B $build -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw32.cmake \
      -DCMAKE_BUILD_TYPE=Release
  fi
  quietly $build/demo.log cmake --build $build -j "$(nproc)" --target kondral_plugin kondral-host
  plugin="$root/$build/Kondral.dll"
  export WINEPREFIX="$root/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -d "$WINEPREFIX" ]; then
    echo "Making the Wine prefix $build/wineprefix (once, about a minute)..."
    wineboot -i >/dev/null 2>&1
    # the first boot's server has no display: let it end before the hosts start theirs
    wineserver -w
  fi
  host=(xvfb-run -a wine "$root/$build/kondral-host.exe")
else
  build=build
  echo "Building the plug-in and the stand-in host in $build/ (the first build takes a few minutes)..."
  mkdir -p $build
  if [ ! -f $build/build.ninja ]; then
    quietly $build/demo.log cmake -S . -B $build -G Ninja -DKONDRAL_SANITIZE=address
  fi
  quietly $build/demo.log cmake --build $build -j "$(nproc)" --target kondral_plugin kondral-host
  plugin="$root/$build/Kondral.so"
  host=("$root/$build/kondral-host")
fi
name=$(basename "$plugin")

work=$(mktemp -d /tmp/kondral-demo-XXXXXX)
ftp_pid=""
cleanup() {
  local status=$?
  if [ -n "$ftp_pid" ]; then kill "$ftp_pid" 2>/dev/null || true; fi
  if [ $keep = 0 ]; then
    rm -rf "$work"
  elif [ $status != 0 ]; then
    echo "The demo's folders are kept in $work"
  fi
}
trap cleanup EXIT

# The server: pyftpdlib on a free loopback port, one user, the shared folder "book".
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/ftp/book"
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -u kondral -P secret -d "$work/ftp" -w \
  >"$work/ftp.log" 2>&1 &
ftp_pid=$!
for _ in $(seq 100); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" \
    2>/dev/null && break
  sleep 0.1
done

# Two installations: a copy of the plug-in with its settings file each, and a data folder.
for i in A B; do
  mkdir -p "$work/$i/plugin" "$work/$i/data"
  cp "$plugin" "$work/$i/plugin/"
done
mkdir -p "$work/A/data/AddrBook/友人"
printf 'BEGIN:VCARD\r\nFN:山田太郎\r\nEND:VCARD\r\n' >"$work/A/data/AddrBook/山田太郎.vcf"
printf 'BEGIN:VCARD\r\nFN:鈴木一郎\r\nEND:VCARD\r\n' >"$work/A/data/AddrBook/友人/鈴木一郎.vcf"

settings() {  # settings() FILE UPLOAD START AUTO: the INI file of an installation
  printf '[Setup]\r\nUserName=kondral\r\nPasswd=secret\r\nChkUpload=%s\r\nChkAuto=%s\r\nChkStart=%s\r\nChkClose=0\r\n\r\n[Server]\r\nType=0\r\nChkPassive=1\r\nServerName=127.0.0.1:%s\r\nPath=book\r\n' \
    "$2" "$4" "$3" "$port" >"$1"
}
book() {  # the files of an address book, one a line
  (cd "$1" 2>/dev/null && find AddrBook -type f | sort) || true
}
server() {
  /usr/bin/python3 -c 'import sys, zipfile
names = [n.encode("cp437").decode("cp932") if not (i.flag_bits & 0x800) else n
         for i in zipfile.ZipFile(sys.argv[1]).infolist() for n in [i.filename]
         if not n.endswith("/")]
print(", ".join(sorted(names)))' "$work/ftp/book/D2IzeVuve.zip"
}
run() {  # run INSTALLATION STEP...: the host with that installation; failures end the demo
  local who=$1
  shift
  "${host[@]}" --plugin "$work/$who/plugin/$name" --data "$work/$who/data" "$@" \
    >"$work/$who.log" 2>&1 || { echo "host $who failed:"; cat "$work/$who.log"; exit 1; }
  if grep -q '^box:' "$work/$who.log"; then
    echo "unexpected message box at $who:"; grep '^box:' "$work/$who.log"; exit 1
  fi
}

echo "Kondral demo ($name): two installations share one address book through"
echo "a loopback FTP server (pyftpdlib on 127.0.0.1:$port, folder book)."
echo
echo "1. A's address book: $(book "$work/A/data" | tr '\n' ' ')"
settings "$work/A/plugin/Kondral.ini" 0 0 0
run A setup click BtnUpload wait-idle 60 exit
echo "   A presses 今すぐアップロード; the server now holds: $(server)"

echo "2. B starts empty, with download at start-up (delay shortened to 0.5 s)"
settings "$work/B/plugin/Kondral.ini" 1 1 0
mkdir -p "$work/B/data/AddrBook"
# B keeps running while a contact is added to its book, so its steps come from a script.
coproc HOSTB {
  KONDRAL_STARTUP_DELAY_MS=500 "${host[@]}" --plugin "$work/B/plugin/$name" \
    --data "$work/B/data" --script - 2>&1
}
say() {
  echo "$1" >&"${HOSTB[1]}"
  local line
  while read -r line <&"${HOSTB[0]}"; do
    line=${line%$'\r'}  # the Windows host writes CR LF
    echo "$line" >>"$work/B.log"
    case "$line" in ok) return 0 ;; error*) echo "host B: $line"; exit 1 ;; box:*) echo "host B: $line"; exit 1 ;; esac
  done
}
say "pump 700"
say "wait-idle 60"
echo "   B's book after the start-up download: $(book "$work/B/data" | tr '\n' ' ')"
printf 'BEGIN:VCARD\r\nFN:佐藤花子\r\nEND:VCARD\r\n' >"$work/B/data/AddrBook/佐藤花子.vcf"
say "pump 300"
say "wait-idle 60"
echo "3. B adds 佐藤花子.vcf; the change watch uploads it; the server holds: $(server)"
say "exit"
exec {HOSTB[1]}>&-
wait "$HOSTB_PID" 2>/dev/null || true

echo "4. A runs with the periodic download on (interval shortened to 1 s)"
settings "$work/A/plugin/Kondral.ini" 0 0 1
KONDRAL_TIMER_INTERVAL_MS=1000 run A pump 1500 wait-idle 60 exit
if [ $keep = 1 ]; then
  echo
  echo "Kept (remove with rm -rf $work):"
  echo "  A's address book  $work/A/data/AddrBook/"
  echo "  B's address book  $work/B/data/AddrBook/"
  echo "  A's settings      $work/A/plugin/Kondral.ini"
  echo "  B's settings      $work/B/plugin/Kondral.ini"
  echo "  the server copy   $work/ftp/book/D2IzeVuve.zip"
fi
echo
echo "Both address books now:"
/usr/bin/python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
def files(who):
    root = os.path.join(work, who, "data")
    out = []
    for d, _, fs in os.walk(os.path.join(root, "AddrBook")):
        out += [os.path.relpath(os.path.join(d, f), root) for f in fs]
    return sorted(out)
a, b = files("A"), files("B")
def columns(text):  # East Asian characters take two columns
    return sum(2 if ord(c) > 0x2E80 else 1 for c in text)
width = max(3, *(columns(x) + 4 for x in a))
def cell(text, w):
    return text + " " * (w - columns(text))
print(cell("  A", width) + "  B")
for i in range(max(len(a), len(b))):
    print(cell("  " + (a[i] if i < len(a) else ""), width) + "  " + (b[i] if i < len(b) else ""))
print("same books" if a == b else "THE BOOKS DIFFER")
sys.exit(0 if a == b else 1)
PY
