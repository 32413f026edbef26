#!/usr/bin/env bash
# kondral-ftp against pyftpdlib (run under ftp_servers.py): the round trip in both modes, dele,
# failures with exit status 1 and the client's message on stderr. The Windows build's
# kondral-ftp.exe runs under Wine on the same files.
#   ftp_tool_test.sh KONDRAL_FTP
set -euo pipefail
tool=$1
. "$(dirname "$0")/../tool_lib.sh" ftp
IFS='|' read -r _ server user password wrong folder <<<"${KONDRAL_FTP_SERVERS%%;*}"
login=(--server "$server" --user "$user" --password "$password" --path "$folder")

head -c 700000 /dev/urandom >"$work/book.zip"
for mode in --passive ""; do
    tool_run "${login[@]}" $mode put "$(here "$work/book.zip")" || fail "put $mode"
    tool_run "${login[@]}" $mode -v get "$(here "$work/back.zip")" 2>"$work/log" || fail "get $mode"
    cmp -s "$work/book.zip" "$work/back.zip" || fail "round trip differs $mode"
    grep -q "^> RETR D2IzeVuve.zip" "$work/log" || fail "-v shows no commands"
    tr -d '\r' <"$work/log" | grep -qx '> PASS \*\*\*\*' && ! grep -qF "$password" "$work/log" ||
        fail "-v shows the password"
done
# The password kept out of the process list: from the environment, or from standard input.
nopass=(--server "$server" --user "$user" --path "$folder")
KONDRAL_PASSWORD=$password tool_run "${nopass[@]}" get "$(here "$work/back.zip")" ||
    fail "password from KONDRAL_PASSWORD"
printf '%s\n' "$password" | tool_run "${nopass[@]}" --password - get "$(here "$work/back.zip")" ||
    fail "password from standard input"
tool_run --help | grep -q KONDRAL_PASSWORD || fail "--help does not name KONDRAL_PASSWORD"
status=0; tool_run "${login[@]}" --timeout abc dele 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "--timeout abc is not refused"
tool_run "${login[@]}" dele || fail "dele"
echo old >"$work/keep.zip"
fails_saying "Get failed: 550" "${login[@]}" get "$(here "$work/keep.zip")" || fail "get after dele"
[ "$(cat "$work/keep.zip")" = old ] || fail "a failed get touched LOCAL"
[ ! -e "$work/keep.zip.part" ] || fail "a failed get left its partial file"
fails_saying "Dele failed: 550" "${login[@]}" dele || fail "dele of a missing file"
fails_saying "Pass failed: 530" --server "$server" --user "$user" --password "$wrong" \
    --path "$folder" dele || fail "wrong password"
fails_saying "Cwd failed: 550" --server "$server" --user "$user" --password "$password" \
    --path "$folder/none" dele || fail "missing folder"
# IPv6: the server's address in brackets, EPSV in passive mode and EPRT in active mode.
if [ -n "${KONDRAL_FTP_SERVER6:-}" ]; then
    IFS='|' read -r server6 user6 password6 folder6 <<<"$KONDRAL_FTP_SERVER6"
    login6=(--server "$server6" --user "$user6" --password "$password6" --path "$folder6")
    for mode in --passive ""; do
        tool_run "${login6[@]}" $mode put "$(here "$work/book.zip")" || fail "put over IPv6 $mode"
        tool_run "${login6[@]}" $mode -v get "$(here "$work/back6.zip")" 2>"$work/log6" ||
            fail "get over IPv6 $mode"
        cmp -s "$work/book.zip" "$work/back6.zip" || fail "IPv6 round trip differs $mode"
        grep -q "^> EPSV\|^> EPRT |2|::1|" "$work/log6" || fail "no EPSV or EPRT over IPv6 $mode"
    done
    # A bare IPv6 address has no port: the FTP port, where nothing listens here.
    fails_saying "Connection refused" --server ::1 --user "$user6" --password "$password6" \
        --path "$folder6" dele || fail "::1 alone"
else
    echo "skipped: the IPv6 cases (no ::1 on this machine)"
fi
# TLS (run with ftp_servers.py --tls): the vsftpd that requires it, by the name its certificate
# carries; the test CA by --ca-file or KONDRAL_CA_FILE; -v names the certificate.
if [ -n "${KONDRAL_FTPS_SERVER:-}" ]; then
    IFS='|' read -r _ address tuser tpassword _ tfolder <<<"$KONDRAL_FTPS_SERVER"
    ca=$(here "$KONDRAL_TLS_CA")
    tls=(--server "localhost:${address##*:}" --user "$tuser" --password "$tpassword"
        --path "$tfolder" --tls)
    for mode in --passive ""; do
        tool_run "${tls[@]}" --ca-file "$ca" $mode put "$(here "$work/book.zip")" ||
            fail "put over TLS $mode"
        KONDRAL_CA_FILE=$ca tool_run "${tls[@]}" $mode -v get "$(here "$work/back-tls.zip")" \
            2>"$work/log-tls" || fail "get over TLS $mode"
        cmp -s "$work/book.zip" "$work/back-tls.zip" || fail "TLS round trip differs $mode"
    done
    grep -q "^! TLS TLSv1\.[23], .*localhost.*, SHA-256 \([0-9A-F][0-9A-F]:\)\{31\}[0-9A-F][0-9A-F]$" \
        "$work/log-tls" || { cat "$work/log-tls"; fail "-v does not show the certificate"; }
    [ "$(grep -m1 '^> \(AUTH\|USER\)' "$work/log-tls")" = "> AUTH TLS" ] ||
        fail "the login went before AUTH TLS"
    fails_saying "Open failed: 500 TLS: the certificate's issuer is not trusted" "${tls[@]}" \
        get "$(here "$work/keep.zip")" || fail "unknown CA"
    fails_saying "Open failed: 5" "${login[@]}" --tls --ca-file "$ca" dele || fail "AUTH refused"
    [ "$(cat "$work/keep.zip")" = old ] || fail "a refused TLS get touched LOCAL"
else
    echo "skipped: the TLS cases (run through ftp_servers.py --tls)"
fi
tool_run get 2>/dev/null && fail "usage"
[ "$failed" -eq 0 ] && echo "all kondral-ftp checks passed"
exit "$failed"
