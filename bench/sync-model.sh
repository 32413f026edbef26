#!/usr/bin/env bash
# The sync model test at scale: hundreds of seeded random sequences of three installations
# sharing one server copy (tests/sync/sync_model.py), against pyftpdlib on loopback. Prints
# each seed and the failures with their steps; a failing seed reruns alone with
#   tests/servers/ftp_servers.py -- tests/sync/sync_model.py ... --seed S --sequences 1 --verbose
#   [SEQUENCES=N] [STEPS=N] [CONCURRENT=1] bench/sync-model.sh [BUILD_DIR]
# SEQUENCES (default 300), STEPS per sequence (default 30). CONCURRENT=1 lets installations
# upload at the same moment (see the test's notes). Never run as a test.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_build_dir "${1:-}"
bench_need "$build/Kondral.so" kondral_plugin
bench_need "$build/kondral-host" kondral-host
bench_need "$build/tools/kondral-archive" kondral-archive
bench_require /usr/bin/python3
extra=()
[ "${CONCURRENT:-}" = 1 ] && extra+=(--concurrent)
/usr/bin/python3 "$bench_root/tests/servers/ftp_servers.py" -- \
    /usr/bin/python3 "$bench_root/tests/sync/sync_model.py" --bin-dir "$build" \
    --plugin Kondral.so --sequences "${SEQUENCES:-300}" --steps "${STEPS:-30}" "${extra[@]}"
