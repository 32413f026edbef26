#!/usr/bin/env bash
# Runs a command (the Windows tests) inside one Wine session that is started before it and ended
# after it:  WINEPREFIX=... xvfb-run -a bash scripts/wine-session.sh ctest --test-dir build-win32
#
# Why: the first Wine process of a session starts the Wine server and the prefix's helper
# processes (services, explorer, winedevice, plugplay, rpcss, ...), and they all inherit its Unix
# stderr. When that process is a test, its stderr is ctest's output pipe for the test, which then
# stays open for as long as the session lives; ctest waits for the end of that output, so a test
# that passed in half a second is reported as timed out whenever other tests keep the session
# alive beside it. Here the session is started by a process of our own whose output goes to a
# log, and it persists (-p) so no test ever starts it again.
#
# It also switches off winedbg's crash dialog: under xvfb-run a test that crashed waited on that
# dialog, which nobody sees, until its time limit, with no backtrace. Without it winedbg prints the
# backtrace into the test's output and ends the process with a failure at once.
set -uo pipefail
: "${WINEPREFIX:?set WINEPREFIX}"
log="$WINEPREFIX/session.log"

# A server left from wineboot (started without a display) must end before ours starts.
wineserver -w 2>/dev/null || true
wineserver -p </dev/null >"$log" 2>&1
trap 'wineserver -k 2>/dev/null; wineserver -w 2>/dev/null' EXIT
# The first program starts the session, and returns once the helpers are up.
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
  </dev/null >>"$log" 2>&1

"$@"
