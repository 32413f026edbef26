#!/usr/bin/env bash
# Installs what is missing, builds everything from scratch and runs every test:
#   build/        native, AddressSanitizer + UndefinedBehaviorSanitizer, all tests
#   build-tsan/   native, ThreadSanitizer, the threaded tests (label "threads")
#   build-win32/  i686 Windows (Kondral.dll), all tests under Wine
#   build-win32-debug/  i686 Windows with assertions on: the platform, runtime and plug-in tests under
#                 Wine, so the thread rules the headers state are checked on that backend too
#   build-fuzz/   clang + libFuzzer: every fuzz target over its seeds, then a few seconds each
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/setup.sh

step() { printf '\n=== %s ===\n' "$*"; }

step "native build (address,undefined)"
rm -rf build
cmake -S . -B build -G Ninja -DKONDRAL_SANITIZE=address
cmake --build build -j "$jobs"
step "native tests"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build --output-on-failure --timeout 120 -j "$jobs"

step "native build (thread)"
rm -rf build-tsan
cmake -S . -B build-tsan -G Ninja -DKONDRAL_SANITIZE=thread
cmake --build build-tsan -j "$jobs"
step "threaded tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -L threads --output-on-failure --timeout 120 -j "$jobs"

step "fuzz targets (seed corpora, then 5 s each)"
bash scripts/fuzz.sh 5

step "Windows build (i686 mingw-w64)"
rm -rf build-win32
cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw32.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build-win32 -j "$jobs"
step "Windows tests under Wine"
export WINEPREFIX="$root/build-win32/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1 || true
# wineboot ran without a display; the server it started (and its desktop without one) lingers
# for a few seconds, and tests that joined it could not create top-level windows. Let it end.
wineserver -w 2>/dev/null || true
# One Wine session for the whole run, started outside any test (see the script for why).
xvfb-run -a bash scripts/wine-session.sh \
  ctest --test-dir build-win32 --output-on-failure --timeout 120 -j "$jobs"

step "Windows build with assertions (platform, runtime and plug-in tests)"
rm -rf build-win32-debug
cmake -S . -B build-win32-debug -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw32.cmake \
  -DCMAKE_BUILD_TYPE=Debug
debug_targets=$(ctest --test-dir build-win32-debug -N -R '^(platform|runtime|plugin)_' |
  sed -n 's/^ *Test *#[0-9]*: \([a-z0-9_]*\)$/\1/p' | grep -v -e _e2e -e _check || true)
cmake --build build-win32-debug -j "$jobs" --target $debug_targets plugin_e2e_deps
step "Windows tests with assertions under Wine"
xvfb-run -a bash scripts/wine-session.sh \
  ctest --test-dir build-win32-debug -R '^(platform|runtime|plugin)_' --output-on-failure --timeout 120 -j "$jobs"

step "all tests passed"
