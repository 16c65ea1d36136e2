#!/usr/bin/env bash
# The shell `case` of docs/linux.md ("Exit status bits"), run as a reader
# would paste it, against stand-ins for portcheck: only a free answer may go
# on (exit status 0); every other answer, a portcheck that cannot be started
# and one killed by a signal must stop with its own message.
set -u
cd "$(dirname "$0")/../.."

work=$(mktemp -d /tmp/portcheck-shell-case-XXXXXX)
trap 'rm -rf "$work"' EXIT
snippet="$work/snippet.sh"
sed -n '/^## Exit status bits/,/^## /p' docs/linux.md | sed -n '/^```sh$/,/^```$/p' | sed '1d;$d' >"$snippet"
[ -s "$snippet" ] || { echo "FAIL no sh block under 'Exit status bits' in docs/linux.md"; exit 1; }

failures=0
# stand-in's body (empty: none on the PATH; "-x": not executable) | exit |
# how the first line starts (dash skips a file it cannot run while it
# searches the PATH: 127 there, 126 in bash)
cases=(
  'echo "Result: 0"; exit 0|0|free'
  'exit 2|1|the blocks overlap (2)'
  'echo "Port 8081 blocked by application '"'x'"'. Cannot install."; echo "Result: 20"; exit 20|1|Port 8081 blocked by application '"'x'"'. Cannot install.'
  'printf "\tGetTcpTable2 failed with 122\nResult: 65535\n"; exit 255|1|table unreadable, try again'
  'echo "Usage: portcheck zel+Port ..."; exit 255|1|usage error'
  '|1|portcheck could not be started (127)'
  '-x|1|portcheck could not be started (12'
  'exit 42|1|unexpected exit status 42'
  'kill -9 $$|1|unexpected exit status 137'
)
for case in "${cases[@]}"; do
  IFS='|' read -r body expected_status expected <<<"$case"
  rm -rf "$work/bin" && mkdir "$work/bin"
  case $body in
    '') ;;
    -x) printf '#!/bin/sh\nexit 0\n' >"$work/bin/portcheck" ;;
    *) printf '#!/bin/sh\n%s\n' "$body" >"$work/bin/portcheck" && chmod +x "$work/bin/portcheck" ;;
  esac
  for shell in sh bash; do
    answer=$(PATH="$work/bin:/usr/bin:/bin" "$shell" "$snippet" 2>/dev/null)
    status=$?
    if [ $status -eq "$expected_status" ] && [[ "$(head -n 1 <<<"$answer")" == "$expected"* ]]; then
      echo "ok   $shell: portcheck ${body:-missing}: exit $status, '$expected'"
    else
      echo "FAIL $shell: portcheck ${body:-missing}: exit $status (expected $expected_status), '$answer' (expected '$expected')"
      failures=$((failures + 1))
    fi
  done
done
[ $failures -eq 0 ] || { echo "shell case test: $failures check(s) FAILED"; exit 1; }
echo "shell case test: all checks passed"
