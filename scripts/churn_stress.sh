#!/usr/bin/env bash
# Churn stress: portcheck on a machine whose TCP table never stands still.
#
#   scripts/churn_stress.sh [RUNS [RATE]]     (defaults: 300 runs, 10000/s)
#
# Holds two foreign listeners, copies of the test holder
# (tests/support/holder.cc): foreign-listener on 127.0.0.1 in the HTTP block,
# and foreign-dual-stack, an IPv6 listener on :: with IPV6_V6ONLY off, in the
# HTTPS block. Starts loopback connection churn at RATE connections per
# second (which leaves some 15,000 endpoints in TIME_WAIT at 10,000/s), waits
# for the table to fill, then runs portcheck RUNS times and counts the
# answers. Odd runs allow neither listener and must name the dual-stack one
# with 30 (its 0.0.0.0 row comes first in table order); even runs allow it
# and must name the IPv4 one with 20. Passes when no run misses a listener
# (a held port reported free), no run answers anything else, and at most one
# ends with 65535. Loopback only; every process it starts is ended by its pid
# on the way out. Builds into build-stress/ (the stress preset).
set -u
cd "$(dirname "$0")/.."

runs=${1:-300}
rate=${2:-10000}
build=build-stress

cmake --preset stress >/dev/null && cmake --build --preset stress >/dev/null || {
  echo "churn: build failed"
  exit 1
}

work=$(mktemp -d /tmp/portcheck-churn-XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to 10 s for a line starting with $2 in file $1.
wait_for() {
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q "^$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

table_rows() {
  echo $(($(wc -l </proc/net/tcp) - 1))
}

# A region of 30 ports below the ephemeral range (where the churn runs) that
# no endpoint of either family uses now.
declare -A used
while read -r _ local _; do
  used[$((16#${local##*:}))]=1
done < <(tail -q -n +2 /proc/net/tcp /proc/net/tcp6)
base=0
for ((try = 0; try < 300; try++)); do
  candidate=$((20000 + (RANDOM % 400) * 30))
  clear=1
  for ((p = candidate; p < candidate + 30; p++)); do
    [ -z "${used[$p]:-}" ] || { clear=0; break; }
  done
  if [ $clear = 1 ]; then base=$candidate; break; fi
done
[ $base != 0 ] || { echo "churn: no free port region found"; exit 1; }
unset used

zel=$base http=$((base + 10)) https=$((base + 20)) held=$((base + 10)) dual=$((base + 21))
# Each holder keeps its listener until its standard input ends: a pipe that
# this script holds open until it exits. The lifetimes of the holders and of
# the churn only end them should the script be killed outright; they allow
# 10 s a run, as a run on a machine busy with other work can take seconds.
lifetime=$((runs * 10 + 300))
holders=()
start_holder() { # name endpoint
  cp "$build/tests/test_holder" "$work/$1"
  mkfifo "$work/$1.in"
  "$work/$1" --lifetime "$lifetime" "$2" <"$work/$1.in" >"$work/$1.out" 2>&1 &
  pids+=($!)
  holders+=("$1:$!")
  exec {holder_input}>"$work/$1.in"
  wait_for "$work/$1.out" ready || { echo "churn: $1 did not start"; exit 1; }
}
start_holder foreign-listener "listen:127.0.0.1:$held"
start_holder foreign-dual-stack "listen:[::]:$dual"

"$build/tests/loopback_churn" --seconds "$lifetime" --rate "$rate" >"$work/churn.out" 2>&1 &
churn=$!
pids+=($churn)
wait_for "$work/churn.out" ready || { echo "churn: the churn did not start"; exit 1; }
sleep 5 # TIME_WAIT fills up

echo "churn: blocks $zel-$((zel + 3)), $http-$((http + 3)), $https-$((https + 3));" \
  "foreign-listener on 127.0.0.1:$held, foreign-dual-stack on [::]:$dual;" \
  "churn at $rate connections/s; $runs runs"
named_ipv4="Port $held blocked by application 'foreign-listener'. Cannot install.
Result: 20"
named_dual="Port $dual blocked by application 'foreign-dual-stack'. Cannot install.
Result: 30"
named=0 missed=0 failed=0 other=0
min_rows=$(table_rows) max_rows=$min_rows
start=$SECONDS
for ((i = 1; i <= runs; i++)); do
  if ((i % 2)); then
    out=$("$build/portcheck" "$zel" "$http" "$https" 4 allowed-app)
    expected=$named_dual
  else
    out=$("$build/portcheck" "$zel" "$http" "$https" 4 allowed-app foreign-dual-stack)
    expected=$named_ipv4
  fi
  result=$(sed -n 's/^Result: //p' <<<"$out")
  if [ "$out" = "$expected" ]; then
    named=$((named + 1))
  elif [ "$result" = 0 ] || { ((i % 2)) && [ "$out" = "$named_ipv4" ]; }; then
    missed=$((missed + 1))
    echo "run $i: a held port reported free: $(head -1 <<<"$out")"
  elif [ "$result" = 65535 ]; then
    failed=$((failed + 1))
    echo "run $i: $(head -1 <<<"$out")"
  else
    other=$((other + 1))
    echo "run $i: unexpected answer: $out"
  fi
  if ((i % 10 == 0)); then
    rows=$(table_rows)
    ((rows < min_rows)) && min_rows=$rows
    ((rows > max_rows)) && max_rows=$rows
  fi
done
elapsed=$((SECONDS - start))
# A listener that ended before the last run makes the later runs' answer of
# 0 right, and the count above meaningless.
gone=
for holder in "${holders[@]}"; do
  kill -0 "${holder#*:}" 2>/dev/null || gone="$gone ${holder%%:*}"
done

kill -TERM "$churn" 2>/dev/null
wait "$churn" 2>/dev/null
echo "$(grep '^churn:' "$work/churn.out")"
echo "table during the runs: $min_rows to $max_rows IPv4 TCP endpoints; $runs runs in $elapsed s"
echo "runs $runs: named the listener expected (30 or 20): $named, missed a listener: $missed," \
  "ended with 65535: $failed, other answers: $other"
if [ -n "$gone" ]; then
  echo "churn: FAIL: ended before the last run:$gone"
  exit 1
elif [ $missed -eq 0 ] && [ $other -eq 0 ] && [ $failed -le 1 ]; then
  echo "churn: PASS"
else
  echo "churn: FAIL"
  exit 1
fi
