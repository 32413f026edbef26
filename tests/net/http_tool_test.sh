#!/usr/bin/env bash
# kondral-http against nginx and the scripted server (run under with_http_servers.py): the
# round trip, clear, failures with their status on stderr, FILE untouched by a failed get.
# The Windows build's kondral-http.exe runs under Wine on the same files.
#   http_tool_test.sh KONDRAL_HTTP
set -euo pipefail
tool=$1
. "$(dirname "$0")/../tool_lib.sh" http
nginx=http://127.0.0.1:$KONDRAL_NGINX_PORT
scripted=http://127.0.0.1:$KONDRAL_SCRIPTED_PORT

head -c 700000 /dev/urandom >"$work/book.zip"
tool_run put "$nginx/dav/book.zip" "$(here "$work/book.zip")" || fail "put"
tool_run get "$nginx/dav/book.zip" "$(here "$work/back.zip")" || fail "get"
cmp -s "$work/book.zip" "$work/back.zip" || fail "round trip differs"
tool_run clear "$nginx/dav/book.zip" || fail "clear"
tool_run get "$nginx/dav/book.zip" "$(here "$work/back.zip")" || fail "get after clear"
[ -f "$work/back.zip" ] && [ ! -s "$work/back.zip" ] || fail "cleared file is not empty"

echo old >"$work/keep.zip"
fails_saying "404 Not Found" get "$nginx/dav/missing.zip" "$(here "$work/keep.zip")" || fail "404"
fails_saying "401 Unauthorized" --user kondral --password wrong \
    get "$nginx/private/x.zip" "$(here "$work/keep.zip")" || fail "401"
# The password kept out of the process list: from the environment, or from standard input.
echo private >"$work/private.zip"
tool_run --user kondral --password secret put "$nginx/private/p.zip" "$(here "$work/private.zip")" ||
    fail "put with --password"
KONDRAL_PASSWORD=secret tool_run --user kondral get "$nginx/private/p.zip" \
    "$(here "$work/p.zip")" || fail "password from KONDRAL_PASSWORD"
printf 'secret\n' | tool_run --user kondral --password - get "$nginx/private/p.zip" \
    "$(here "$work/p.zip")" || fail "password from standard input"
cmp -s "$work/private.zip" "$work/p.zip" || fail "private round trip differs"
tool_run --help | grep -q KONDRAL_PASSWORD || fail "--help does not name KONDRAL_PASSWORD"
fails_saying "Connection closed before the whole body arrived" \
    get "$scripted/s/short-body/x" "$(here "$work/keep.zip")" || fail "short body"
fails_saying "Timeout: the server was silent for 1 seconds" --timeout 1 \
    get "$scripted/s/hang-body/x" "$(here "$work/keep.zip")" || fail "timeout"
[ "$(cat "$work/keep.zip")" = old ] || fail "a failed get touched FILE"
[ ! -e "$work/keep.zip.part" ] || fail "a failed get left its partial file"
tool_run put "$nginx/dav/x.zip" "$(here "$work/none.zip")" 2>/dev/null && fail "put of a missing file"
# IPv6: the address in brackets, where nginx listens on ::1 too.
if [ -n "${KONDRAL_NGINX_PORT6:-}" ]; then
    nginx6="http://[::1]:$KONDRAL_NGINX_PORT6"
    tool_run put "$nginx6/dav/v6.zip" "$(here "$work/book.zip")" || fail "put over IPv6"
    tool_run get "$nginx6/dav/v6.zip" "$(here "$work/back6.zip")" || fail "get over IPv6"
    cmp -s "$work/book.zip" "$work/back6.zip" || fail "IPv6 round trip differs"
else
    echo "skipped: the IPv6 cases (no ::1 on this machine)"
fi
# TLS: nginx's TLS port by the name its certificate carries; the test CA given by --ca-file
# or KONDRAL_CA_FILE; -v names the version, the certificate and its fingerprint.
secure=https://localhost:$KONDRAL_NGINX_TLS_PORT
ca=$(here "$KONDRAL_TLS_CA")
tool_run --ca-file "$ca" put "$secure/dav/tls.zip" "$(here "$work/book.zip")" || fail "put over TLS"
KONDRAL_CA_FILE=$ca tool_run -v get "$secure/dav/tls.zip" "$(here "$work/back-tls.zip")" \
    2>"$work/log-tls" || fail "get over TLS with KONDRAL_CA_FILE"
cmp -s "$work/book.zip" "$work/back-tls.zip" || fail "TLS round trip differs"
grep -q "^! TLS TLSv1\.[23], .*localhost.*, SHA-256 \([0-9A-F][0-9A-F]:\)\{31\}[0-9A-F][0-9A-F]$" \
    "$work/log-tls" || { cat "$work/log-tls"; fail "-v does not show the certificate"; }
fails_saying "TLS: the certificate's issuer is not trusted" \
    get "$secure/dav/tls.zip" "$(here "$work/keep.zip")" || fail "unknown CA"
fails_saying "Relocation from https to http refused" --ca-file "$ca" \
    get "$secure/clear/tls.zip" "$(here "$work/keep.zip")" || fail "downgrade"
[ "$(cat "$work/keep.zip")" = old ] || fail "a refused TLS get touched FILE"
status=0; tool_run get 2>/dev/null || status=$?; [ "$status" -eq 1 ] || fail "usage"
[ "$failed" -eq 0 ] && echo "all kondral-http checks passed"
exit "$failed"
