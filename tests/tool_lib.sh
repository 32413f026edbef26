# Sourced by the tools' tests with the tool's path in $tool:  . tool_lib.sh NAME
# The tool runs natively, or under Wine when it is a Windows .exe (then `here` gives a path in
# the form the tool reads). $work is a scratch folder removed at exit; `fail` records a failed
# case, `fails_saying PATTERN ARGS...` checks that the tool exits 1 and says PATTERN on stderr.
export WINEDEBUG=${WINEDEBUG:--all}
work=$(mktemp -d "${TMPDIR:-/tmp}/kondral-$1-tool.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [[ $tool == *.exe ]]; then
    tool_run() { wine "$tool" "$@"; }
    here() { winepath -w "$1"; }
else
    tool_run() { "$tool" "$@"; }
    here() { printf '%s' "$1"; }
fi

failed=0
fail() { echo "FAILED: $*"; failed=1; }
fails_saying() {
    local pattern=$1 status=0
    shift
    tool_run "$@" 2>"$work/err" || status=$?
    [ "$status" -eq 1 ] && grep -qF "$pattern" "$work/err" || { cat "$work/err"; return 1; }
}
