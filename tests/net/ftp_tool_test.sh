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
done
tool_run "${login[@]}" dele || fail "dele"
fails_saying "Get failed: 550" "${login[@]}" get "$(here "$work/back.zip")" || fail "get after dele"
fails_saying "Dele failed: 550" "${login[@]}" dele || fail "dele of a missing file"
fails_saying "Pass failed: 530" --server "$server" --user "$user" --password "$wrong" \
    --path "$folder" dele || fail "wrong password"
fails_saying "Cwd failed: 550" --server "$server" --user "$user" --password "$password" \
    --path "$folder/none" dele || fail "missing folder"
tool_run get 2>/dev/null && fail "usage"
[ "$failed" -eq 0 ] && echo "all kondral-ftp checks passed"
exit "$failed"
