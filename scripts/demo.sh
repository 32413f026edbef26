#!/usr/bin/env bash
# The main job, as far as it goes today: installs what is missing, builds the native plug-in
# and the stand-in host in build/, loads Kondral.so into the host the way the mail client
# loads Kondral.dll, and shows the plug-in's information record and the host's menu with the
# plug-in's command in it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DKONDRAL_SANITIZE=address >/dev/null
fi
cmake --build build -j "$(nproc)" --target kondral_plugin kondral-host

data="$PWD/build/demo-data"
mkdir -p "$data/AddrBook"

echo
echo "=== kondral-host --plugin build/Kondral.so --data build/demo-data info menu command ==="
build/kondral-host --plugin build/Kondral.so --data "$data" info menu command
