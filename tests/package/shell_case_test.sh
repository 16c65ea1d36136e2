#!/usr/bin/env bash
# The shell `case` of docs/linux.md ("Exit status bits"), run as a reader
# would paste it, against stand-ins for portcheck: only a free answer may go
# on (exit status 0); every other answer, a portcheck that cannot be started
# and one killed by a signal must stop with its own message; a wrong setting
# must stop it, naming the setting, before portcheck runs.
set -u
cd "$(dirname "$0")/../.."

work=$(mktemp -d /tmp/portcheck-shell-case-XXXXXX)
trap 'rm -rf "$work"' EXIT
snippet="$work/snippet.sh"
sed -n '/^## Exit status bits/,/^## /p' docs/linux.md | sed -n '/^```sh$/,/^```$/p' | sed '1d;$d' >"$snippet"
[ -s "$snippet" ] || { echo "FAIL no sh block under 'Exit status bits' in docs/linux.md"; exit 1; }
defaults='zel_port=8000 http_port=8080 https_port=8443 instances=4 allowed="nginx"'
[ "$(head -n 1 "$snippet")" = "$defaults" ] ||
  { echo "FAIL the snippet does not begin with its settings: $defaults"; exit 1; }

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
# Wrong settings: the snippet's settings line as changed | the first line it
# must print. A stand-in that would answer 0 (as portcheck does for
# instances read as 0) must never run.
settings_cases=(
  "${defaults/instances=4/instances=four}|setting instances is 'four': it must be a whole number from 1 to 65535"
  "${defaults/instances=4/instances=}|setting instances is '': it must be a whole number from 1 to 65535"
  "${defaults/instances=4/instances=0}|setting instances is '0': it must be a whole number from 1 to 65535"
  "${defaults/http_port=8080/http_port=26O80}|setting http_port is '26O80': it must be a whole number from 1 to 65535"
  "${defaults/zel_port=8000/zel_port=65536}|setting zel_port is '65536': it must be a whole number from 1 to 65535"
  "${defaults/https_port=8443/https_port=65533}|setting instances is '4': the ports from https_port 65533 would end at 65536, past 65535"
  "${defaults/"nginx"/" "}|setting allowed is ' ': it must name at least one program"
)
for case in "${settings_cases[@]}"; do
  IFS='|' read -r settings expected <<<"$case"
  rm -rf "$work/bin" "$work/runs" && mkdir "$work/bin"
  printf '#!/bin/sh\necho run >>"%s"\necho "Result: 0"\n' "$work/runs" >"$work/bin/portcheck"
  chmod +x "$work/bin/portcheck"
  { echo "$settings"; tail -n +2 "$snippet"; } >"$work/changed.sh"
  for shell in sh bash; do
    answer=$(PATH="$work/bin:/usr/bin:/bin" "$shell" "$work/changed.sh" 2>&1)
    status=$?
    if [ $status -eq 1 ] && [ "$answer" = "$expected" ] && [ ! -e "$work/runs" ]; then
      echo "ok   $shell: $settings: exit 1, '$expected'"
    else
      echo "FAIL $shell: $settings: exit $status (expected 1), '$answer' (expected '$expected'),$([ -e "$work/runs" ] && echo " portcheck ran" || echo " portcheck did not run")"
      failures=$((failures + 1))
    fi
  done
done
# Settings that are right reach portcheck as they were written.
printf '#!/bin/sh\necho "$@" >"%s"\necho "Result: 0"\n' "$work/runs" >"$work/bin/portcheck"
{ echo 'zel_port=1 http_port=8080 https_port=65532 instances=4 allowed="nginx  myservice"'; tail -n +2 "$snippet"; } >"$work/changed.sh"
answer=$(PATH="$work/bin:/usr/bin:/bin" sh "$work/changed.sh" 2>&1)
if [ "$answer" = free ] && [ "$(cat "$work/runs")" = "1 8080 65532 4 nginx myservice" ]; then
  echo "ok   sh: the edges of the ranges pass, portcheck asked about 1 8080 65532 4 nginx myservice"
else
  echo "FAIL sh: the edges of the ranges: '$answer', portcheck asked about '$(cat "$work/runs" 2>/dev/null)'"
  failures=$((failures + 1))
fi
[ $failures -eq 0 ] || { echo "shell case test: $failures check(s) FAILED"; exit 1; }
echo "shell case test: all checks passed"
