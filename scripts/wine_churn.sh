#!/usr/bin/env bash
# Connection churn under Wine: how often portcheck.exe answers right while
# the machine's TCP table keeps changing.
#
#   scripts/wine_churn.sh [--exe-dir DIR] [--short | --case NAME RUNS ...]
#
# Each case runs in a network namespace of its own (needs root), with a
# foreign listener (a copy of holder.exe) on 127.0.0.1:40000 the whole time,
# and runs `portcheck.exe 40000 40010 40020 1 nothing.exe` again and again;
# the right answer is 10 every time (tests/windows/wine_churn.py):
#
#   none                 no churn                                   20 runs
#   reset-1000           1,000 connections/s, closed with a reset   40 runs
#   fast-two-loops       as fast as two loops go, normal close      80 runs
#   timewait-100         100/s, normal close (TIME_WAIT piles up)   15 runs
#   fast-ipv6-loopback   as fast as two loops go, on ::1 only       30 runs
#
# Prints a table of the answers. --case runs only the cases named, each
# RUNS times. --short runs reset-1000 20 times, a few seconds (the windows
# leg of scripts/test_all.sh), and fails when more than one run of the 20
# answers 65535. (The fast cases and timewait-100 take minutes: under them
# Wine needs 10 s to 2 min for one run.) Any run that
# answers 0 (a held port reported free) or anything but 10 and 65535 fails
# the script. --exe-dir takes portcheck.exe and holder.exe from DIR
# (default build-windows, built here with the windows preset); to judge an
# older portcheck.exe, copy it with holder.exe into a folder of its own.
# The Linux churn program comes from the default preset's build.
set -u
cd "$(dirname "$0")/.."

exe_dir=build-windows
short=false
cases=()
while [ $# -gt 0 ]; do
  case $1 in
    --exe-dir) exe_dir=$2; shift 2 ;;
    --short) short=true; shift ;;
    --case) cases+=("$2 $3"); shift 3 ;;
    *) echo "usage: $0 [--exe-dir DIR] [--short | --case NAME RUNS ...]"; exit 2 ;;
  esac
done

if [ "$exe_dir" = build-windows ]; then
  cmake --preset windows >/dev/null && cmake --build --preset windows >/dev/null || {
    echo "wine_churn: the windows build failed"
    exit 1
  }
fi
cmake --preset default >/dev/null && cmake --build --preset default --target loopback_churn \
  >/dev/null || {
  echo "wine_churn: the churn program did not build"
  exit 1
}
churn=$PWD/build/tests/loopback_churn
exe_dir=$(cd "$exe_dir" && pwd)

prefix=$(mktemp -d /tmp/portcheck-churn-wine-XXXXXX)
cleanup() {
  WINEPREFIX=$prefix wineserver -k 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The prefix is made once, outside the cases' namespaces; each case starts
# a wineserver of its own in its namespace.
wine cmd /c exit >/dev/null 2>&1
wineserver -w

if $short; then
  cases=("reset-1000 20")
elif [ ${#cases[@]} -eq 0 ]; then
  cases=("none 20" "reset-1000 40" "fast-two-loops 80" "timewait-100 15" "fast-ipv6-loopback 30")
fi

status=0
failed=0
runs=0
echo "$(wine --version), $exe_dir/portcheck.exe ($(sha256sum "$exe_dir/portcheck.exe" | cut -c1-12))"
for c in "${cases[@]}"; do
  set -- $c
  out=$(python3 tests/windows/wine_churn.py "$exe_dir" "$churn" "$1" "$2") || status=1
  echo "$out"
  runs=$((runs + $2))
  failed=$((failed + $(echo "$out" | head -1 | sed -n 's/.* failed \([0-9]*\) .*/\1/p')))
done
echo "wine_churn: $failed of $runs runs answered 65535"
if $short && [ "$failed" -gt 1 ]; then
  echo "wine_churn: more than one run of $runs answered 65535"
  status=1
fi
[ $status -eq 0 ] && echo "wine_churn: no run answered free or wrong"
exit $status
