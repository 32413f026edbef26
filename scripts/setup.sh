#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need on Debian 12.
# Idempotent: a second run installs nothing new.
set -euo pipefail

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev
  zlib1g-dev libbz2-dev libgtest-dev libgmock-dev googletest
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 libz-mingw-w64-dev
  wine wine32:i386 xvfb xauth fonts-ipafont-gothic fonts-wine
  zip unzip p7zip-full python3
  python3-pyftpdlib vsftpd nginx-light nettle-dev
  libssl-dev openssl libgnutls30:i386 ca-certificates python3-openssl
  hyperfine time curl
  clang libclang-rt-14-dev
)

missing=()
need_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# bzip2 sources for the Windows build of libbz2 come from the same mirror's deb-src.
need_src=0
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  need_src=1
fi

if [ "$need_i386" = 1 ] || [ "$need_src" = 1 ] || [ "${#missing[@]}" -gt 0 ]; then
  [ "$need_i386" = 1 ] && $SUDO dpkg --add-architecture i386
  if [ "$need_src" = 1 ]; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
    else
      grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee /etc/apt/sources.list.d/kondral-src.list >/dev/null
    fi
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
fi
echo "setup: all packages present"
