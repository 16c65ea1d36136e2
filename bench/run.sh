#!/usr/bin/env bash
# portcheck beside the floor for its job and the tools people use for the
# same question, on a machine state this script sets up itself.
#
#   bench/run.sh [--before COMMIT]
#       both sizes: 2,000 endpoints / 200 idle processes and 20,000 / 500;
#       at the larger, R in-block rows of one allowed program at a low and at
#       the highest pid (about 10 minutes). COMMIT's portcheck is built apart and
#       timed beside this tree's (default 5cc11e2, the last build that named
#       the owner of every row in a block with its own process snapshot;
#       "none" skips it)
#   bench/run.sh --smoke [--before COMMIT]
#       a tiny size with one run of each command: shows that the harness
#       works and that the tools agree; its timings mean nothing
#
# Builds what it needs in build-bench/ (Release), and COMMIT's portcheck in
# build-bench-before/. Needs hyperfine, ss (iproute2), lsof and Debian's
# python3-psutil; run as root, so that every tool can see every process's
# sockets and a listener may bind to the loopback device. Uses loopback ports
# 12000-17099 for its own endpoints (below the kernel's ephemeral range, and
# below the 20000-32000 that the end-to-end tests pick from).
set -u -o pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

usage() { echo "usage: bench/run.sh [--smoke] [--before COMMIT|none]" >&2; exit 2; }
mode=full
before=default
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) mode=smoke ;;
    --before) [ $# -ge 2 ] || usage; before=$2; shift ;;
    *) usage ;;
  esac
  shift
done

# Holders share the N endpoints, a tenth each: eight hold IPv4 sockets, one
# dual-stack ones (a listener on :: with IPV6_V6ONLY off, its connections on
# ::ffff:127.0.0.1), one IPv6-only ones (on ::1).
holder_kinds=(ipv4 ipv4 ipv4 ipv4 ipv4 ipv4 ipv4 ipv4 dual ipv6)
if [ "$mode" = full ]; then
  sizes=("2000:200" "20000:500")   # endpoints:idle processes
  row_counts=(1000 9000)  # R: in-block rows owned by one allowed program
  row_rounds=(8 6)        # rounds of one run each, per R
  # Many short rounds: on a busy machine a slow spell then hits every
  # command alike. Order alternates between rounds; runs are per round.
  warmup=1; rounds=12; runs=2
  quiet_budget=${BENCH_QUIET_WAIT:-120}  # seconds, in all, to wait for other work to settle
  lifetime=600  # seconds: fixture processes end by themselves after this
  [ "$before" != default ] || before=5cc11e2
else
  sizes=("40:4")
  row_counts=(3)
  row_rounds=(1)
  warmup=0; rounds=1; runs=1
  quiet_budget=0
  lifetime=120
  [ "$before" != default ] || before=none
fi

python=/usr/bin/python3   # Debian's, which has python3-psutil
build="$repo/build-bench"

die() { echo "bench: $*" >&2; exit 1; }

for tool in hyperfine ss lsof flock cmake ninja git tar; do
  command -v "$tool" >/dev/null || die "$tool is missing (apt-get install hyperfine iproute2 lsof util-linux cmake ninja-build git tar)"
done
"$python" -c 'import psutil' 2>/dev/null || die "$python cannot import psutil (apt-get install python3-psutil)"

# Two runs at once would bind the same ports and see each other's endpoints.
exec 9>/tmp/portcheck-bench.lock
flock -w 900 9 || die "another benchmark run holds /tmp/portcheck-bench.lock"

echo "=== building in build-bench/ (Release)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPORTCHECK_BENCH=ON -DBUILD_TESTING=OFF >/dev/null || die "configure failed"
cmake --build "$build" >/dev/null || die "build failed"
portcheck="$build/portcheck"

# The build compared with: COMMIT's tree, exported from git, built once.
before_portcheck=
before_label=
if [ "$before" != none ]; then
  commit=$(git -C "$repo" rev-parse --verify --quiet "$before^{commit}") ||
    die "--before $before: no such commit here"
  before_label="portcheck ${commit:0:7}"
  before_dir="$repo/build-bench-before/$commit"
  before_portcheck="$before_dir/build/portcheck"
  if [ ! -x "$before_portcheck" ]; then
    echo "=== building ${commit:0:7}'s portcheck in build-bench-before/ (Release)"
    rm -rf "$before_dir"
    mkdir -p "$before_dir/src"
    git -C "$repo" archive "$commit" | tar -x -C "$before_dir/src" || die "cannot export $commit"
    cmake -S "$before_dir/src" -B "$before_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_TESTING=OFF >/dev/null || die "configure of $commit failed"
    cmake --build "$before_dir/build" --target portcheck >/dev/null || die "build of $commit failed"
  fi
fi

work=$(mktemp -d /tmp/portcheck-bench.XXXXXX)
info=/dev/null  # the current size's facts, for report.py
fixture_pids=()
timer_pid=

stop_fixtures() {
  local pid
  for pid in "${fixture_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${fixture_pids[@]}"; do wait "$pid" 2>/dev/null; done
  fixture_pids=()
}
cleanup() {
  if [ -n "$timer_pid" ]; then
    kill -TERM "$timer_pid" 2>/dev/null
    wait "$timer_pid" 2>/dev/null
  fi
  stop_fixtures
  # BENCH_KEEP=DIR keeps hyperfine's JSON files and the facts of each size.
  [ -z "${BENCH_KEEP:-}" ] || { mkdir -p "$BENCH_KEEP" && cp "$work"/*.json "$work"/*.info "$BENCH_KEEP"/; } 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The owners are the fixture under names no other process has.
mkdir -p "$work/bin"
cp "$build/bench/bench_fixture" "$work/bin/bench_blockowner"
cp "$build/bench/bench_fixture" "$work/bin/bench_rowowner"
fixture="$build/bench/bench_fixture"
blockowner="$work/bin/bench_blockowner"
rowowner="$work/bin/bench_rowowner"

# start_fixture LABEL COMMAND...: starts it and waits until it says "ready".
start_fixture() {
  local label=$1; shift
  local out="$work/$label.out"
  : >"$out"
  "$@" >"$out" 2>&1 9>&- &  # without the lock: a stray fixture must not hold it
  local pid=$!
  fixture_pids+=("$pid")
  local deadline=$((SECONDS + 60))
  until grep -qx ready "$out"; do
    kill -0 "$pid" 2>/dev/null || die "fixture $label failed: $(cat "$out")"
    [ "$SECONDS" -lt "$deadline" ] || die "fixture $label not ready within 60 s"
    sleep 0.05
  done
}

# The blocks portcheck is asked about: three adjacent blocks of n ports, so
# one range filter for ss and lsof covers exactly the same ports.
#   held:  12000-12023, the listeners of bench_blockowner below
#   empty: 13000-13023, nothing there
#   rows:  14000-16999, R rows of bench_rowowner on 14000: a listener and
#          R - 1 connections it accepted (their other ends are on ephemeral
#          ports, outside every block)
# and the holders listen from 17000 on.
held=(12000 12008 12016 8); held_last=12023
empty=(13000 13008 13016 8)
rows=(14000 15000 16000 1000)
holder_port=17000
ours_first=12000; ours_last=17099

# bench_blockowner's listeners in the held block. The first four hold an
# IPv4 endpoint: two IPv4 sockets, one dual-stack on ::, one on the
# IPv4-mapped loopback address. The last two are IPv6-only (::1, and :: with
# IPV6_V6ONLY on). The rows portcheck names an owner for are those it sees
# (check_agreement counts them).
held_listeners=(ipv4:12000 ipv4:12001 dual:12002 mapped:12003 ipv6:12004 ipv6any:12005)
held_rows=0; before_held_rows=0

in_use=$(ss -Htan "sport >= :$ours_first and sport <= :$ours_last" | head -n3)
[ -z "$in_use" ] || die "ports $ours_first-$ours_last are in use already:
$in_use"

# check DESCRIPTION EXPECTED ACTUAL
check() {
  if [ "$2" = "$3" ]; then
    echo "  ok: $1: $3"
  else
    die "check failed: $1:
  expected: $2
  got:      $3"
  fi
}

# What portcheck BINARY says of each held listener's port alone, asked with
# one-port blocks and an allowed list without its owner: PORT:RESULT each.
portcheck_view() {
  local binary=$1 listener port view=()
  for listener in "${held_listeners[@]}"; do
    port=${listener#*:}
    "$binary" "$port" $((port + 8)) $((port + 16)) 1 someone_else >/dev/null
    view+=("$port:$?")
  done
  echo "${view[*]}"
}

# ss's local address:port of every socket of bench_blockowner in the held
# block, in port order; ss OPTIONS... first.
ss_view() {
  ss -Htanp "$@" "sport >= :${held[0]} and sport <= :$held_last" |
    awk '/"bench_blockowne"/ { n = split($4, part, ":"); print part[n], $4 }' |
    sort -n | cut -d' ' -f2 | paste -sd' '
}

# lsof's socket type and name for the same sockets; lsof OPTIONS... first.
lsof_view() {
  lsof -nP "$@" | awk '$1 == "bench_blo" { n = split($9, part, ":"); print part[n], $5, $9 }' |
    sort -n | cut -d' ' -f2- | paste -sd,
}

# hyperfine_rounds PREFIX ROUNDS RUNS WARMUP NAME=COMMAND...: interleaved
# rounds, each in its own shuffled order; one JSON file per round. A command
# run just after lsof or psutil is slowed for a while, so no command may keep
# the same neighbours from round to round.
RANDOM=4242  # the same orders on every run of the benchmark
hyperfine_rounds() {
  local prefix=$1 count_rounds=$2 count=$3 warm=$4; shift 4
  local round args spec i j
  local specs=("$@") n=$#
  for ((round = 0; round < count_rounds; round++)); do
    for ((i = n - 1; i > 0; i--)); do
      j=$((RANDOM % (i + 1)))
      spec=${specs[i]}; specs[i]=${specs[j]}; specs[j]=$spec
    done
    args=()
    for spec in "${specs[@]}"; do
      args+=(--command-name "${spec%%=*}" "${spec#*=}")
    done
    # In the background, so that a signal to this script is handled at once.
    hyperfine -N --style none --warmup "$warm" --runs "$count" \
      --export-json "$work/$prefix.round$round.json" "${args[@]}" \
      >/dev/null 2>"$work/hyperfine.err" 9>&- &
    timer_pid=$!
    if ! wait "$timer_pid"; then
      timer_pid=
      cat "$work/hyperfine.err" >&2
      die "hyperfine failed for $prefix"
    fi
    timer_pid=
  done
}

# Share of the CPUs busy over one second, in percent.
cpu_busy() {
  local a b
  read -r -a a < <(head -n1 /proc/stat)
  sleep 1
  read -r -a b < <(head -n1 /proc/stat)
  local total=0 i
  for ((i = 1; i < ${#a[@]}; i++)); do total=$((total + b[i] - a[i])); done
  local idle=$((b[4] - a[4] + b[5] - a[5]))
  [ "$total" -gt 0 ] || total=1
  echo $((100 - 100 * idle / total))
}

# Other work on the machine (a build, say) skews every figure: wait for the
# CPUs to be mostly idle, out of a budget of quiet_budget seconds for the
# whole run, then go on regardless and record how busy they were.
wait_for_quiet() {
  local label=$1 busy
  busy=$(cpu_busy)
  while [ "$busy" -gt 15 ] && [ "$quiet_budget" -gt 0 ]; do
    sleep 4; quiet_budget=$((quiet_budget - 5))
    busy=$(cpu_busy)
  done
  echo "busy $label $busy $(cut -d' ' -f1 /proc/loadavg)" >>"$info"
  [ "$busy" -le 15 ] || echo "  note: CPUs $busy% busy with other work before '$label'; figures will be noisy"
}

# Other programs' endpoints (TIME_WAIT left by a test that churns
# connections, say) are in every command's way: wait for them to drain, out
# of the same budget.
wait_for_few_sockets() {
  local others
  others=$(ss -Htan | wc -l)
  while [ "$others" -gt 500 ] && [ "$quiet_budget" -gt 0 ]; do
    sleep 5; quiet_budget=$((quiet_budget - 5))
    others=$(ss -Htan | wc -l)
  done
  [ "$others" -le 500 ] || echo "  note: $others TCP sockets of other programs on the machine"
}

# Where pid comes in /proc's order (rising pids): "POSITION TOTAL".
proc_position() {
  ls /proc | awk -v pid="$1" '/^[0-9]+$/ { total++; if ($1 + 0 <= pid) position++ }
                                END { print position, total }'
}

# setup_state LABEL IDLE PAIRS EARLY_ROWS LATE_ROWS: the machine state of one
# size, in pid order: bench_rowowner with EARLY_ROWS rows (if any), the idle
# processes, the holders, bench_blockowner, bench_rowowner with LATE_ROWS
# rows (if any). Sets owner_pid to the row owner's pid.
owner_pid=
setup_state() {
  local label=$1 idle=$2 pairs=$3 early=$4 late=$5 h
  wait_for_few_sockets
  if [ "$early" -gt 0 ]; then
    start_fixture "$label.rowowner" "$rowowner" hold ipv4 "${rows[0]}" $((early - 1)) "$lifetime"
    owner_pid=${fixture_pids[-1]}
  fi
  start_fixture "$label.idle" "$fixture" idle "$idle" "$lifetime"
  for h in "${!holder_kinds[@]}"; do
    start_fixture "$label.hold$h" "$fixture" hold "${holder_kinds[h]}" $((holder_port + h)) \
      "$pairs" "$lifetime"
  done
  start_fixture "$label.block" "$blockowner" listen "$lifetime" "${held_listeners[@]}"
  if [ "$late" -gt 0 ]; then
    start_fixture "$label.rowowner" "$rowowner" hold ipv4 "${rows[0]}" $((late - 1)) "$lifetime"
    owner_pid=${fixture_pids[-1]}
  fi
}

# Same answer from every tool before anything is timed; what each reports
# of the held block's sockets is checked exactly.
check_agreement() {
  local out status
  out=$("$portcheck" "${held[@]}" bench_blockowner); status=$?
  check "portcheck, block owner allowed" "0:Result: 0" "$status:$out"
  # The dual-stack listener holds 0.0.0.0:12002, first in table order.
  out=$("$portcheck" "${held[@]}" someone_else); status=$?
  check "portcheck, block owner not allowed" \
    "10:Port 12002 blocked by application 'bench_blockowner'. Cannot install.
Result: 10" "$status:$out"
  out=$("$portcheck" "${empty[@]}" nobody); status=$?
  check "portcheck, empty blocks" "0:Result: 0" "$status:$out"

  # portcheck takes every socket that holds an IPv4 endpoint, IPv6 ones too.
  echo "  each held listener's port alone, owner not allowed (10: refused, 0: not seen):"
  local view
  view=$(portcheck_view "$portcheck")
  check "portcheck" "12000:10 12001:10 12002:10 12003:10 12004:0 12005:0" "$view"
  held_rows=$(grep -o ':10' <<<"$view" | wc -l)
  if [ -n "$before_portcheck" ]; then
    view=$(portcheck_view "$before_portcheck")
    echo "  (for comparison) $before_label: $view"
    before_held_rows=$(grep -o ':10' <<<"$view" | wc -l)
  fi
  echo "  bench_blockowner's sockets in the held block as each tool lists them:"
  # ss lists both families; "*" is :: with IPV6_V6ONLY off, "[::]" with it
  # on, "%lo" the device a socket is bound to. ss -4 lists IPv4 sockets only.
  check "ss -tanp" \
    "127.0.0.1:12000 127.0.0.1:12001 *%lo:12002 [::ffff:127.0.0.1]:12003 [::1]:12004 [::]%lo:12005" \
    "$(ss_view)"
  check "ss -4 -tanp" "127.0.0.1:12000 127.0.0.1:12001" "$(ss_view -4)"
  # lsof names every IPv6 socket IPv6, prints a mapped address in IPv4 form
  # and :: as "*" whatever IPV6_V6ONLY says; -i4 takes the mapped one, not ::.
  check "lsof -iTCP" \
    "IPv4 127.0.0.1:12000,IPv4 127.0.0.1:12001,IPv6 *:12002,IPv6 127.0.0.1:12003,IPv6 [::1]:12004,IPv6 *:12005" \
    "$(lsof_view -iTCP:"${held[0]}-$held_last")"
  check "lsof -i4TCP" "IPv4 127.0.0.1:12000,IPv4 127.0.0.1:12001,IPv6 127.0.0.1:12003" \
    "$(lsof_view -i4TCP:"${held[0]}-$held_last")"
  # psutil reads /proc/net/tcp6, which does not show IPV6_V6ONLY: :: looks
  # the same dual-stack or not.
  check "psutil" \
    "tcp4 127.0.0.1:12000,tcp4 127.0.0.1:12001,tcp6 [::]:12002,tcp6 [::ffff:127.0.0.1]:12003,tcp6 [::1]:12004,tcp6 [::]:12005" \
    "$("$python" bench/psutil_check.py "${held[0]}" "$held_last" | grep bench_blockowner |
       cut -d' ' -f1-2 | paste -sd,)"
}

run_size() {
  local endpoints=${1%%:*} idle=${1#*:}
  local label="n$endpoints" out status
  local pairs=$((endpoints / (2 * ${#holder_kinds[@]})))
  [ "$pairs" -gt 0 ] || pairs=1
  echo "=== size: $endpoints endpoints, $idle idle processes  (load: $(cut -d' ' -f1-3 /proc/loadavg))"

  setup_state "$label" "$idle" "$pairs" 0 0
  local floor_out
  floor_out=$("$build/bench/bench_floor") || die "bench_floor failed"
  info="$work/$label.info"
  {
    echo "endpoints_asked $((${#holder_kinds[@]} * (2 * pairs + 1) + ${#held_listeners[@]}))"
    echo "pairs $pairs"
    echo "idle $idle"
    echo "floor $floor_out"
    echo "processes $(ls -d /proc/[0-9]* 2>/dev/null | wc -l)"
    echo "load_before $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "before ${before_label:--}"
  } >"$info"
  check_agreement
  echo "block_rows $held_rows" >>"$info"

  local spec commands=(
    "portcheck, $held_rows in block, allowed=$portcheck ${held[*]} bench_blockowner"
    "portcheck, nothing in blocks=$portcheck ${empty[*]} nobody"
  )
  [ -z "$before_portcheck" ] || commands+=(
    "$before_label, $before_held_rows in block, allowed=$before_portcheck ${held[*]} bench_blockowner"
    "$before_label, nothing in blocks=$before_portcheck ${empty[*]} nobody"
  )
  commands+=(
    "floor (2 dumps + fd walk)=$build/bench/bench_floor"
    "ss -tanp sport range=ss -tanp 'sport >= :${held[0]} and sport <= :$held_last'"
    "lsof -nP -iTCP:A-B=lsof -nP -iTCP:${held[0]}-$held_last"
    "psutil=$python bench/psutil_check.py ${held[0]} $held_last"
  )
  for spec in "${commands[@]}"; do echo "command ${spec%%=*}" >>"$info"; done
  wait_for_quiet main
  echo "  timing ${#commands[@]} commands: $rounds rounds x $runs runs"
  hyperfine_rounds "$label.main" "$rounds" "$runs" "$warmup" "${commands[@]}"

  # Peak RSS: the largest of three runs of each command. Other programs'
  # sockets weigh on it too: their number is recorded.
  local name cmd rss best k
  echo "rss_sockets $(ss -Htan | wc -l)" >>"$info"
  for spec in "${commands[@]}"; do
    name=${spec%%=*}; cmd=${spec#*=}
    best=0
    for k in 1 2 3; do
      rss=$(eval "\"$build/bench/bench_peak_rss\" $cmd") || die "peak RSS of $name failed"
      [ "$rss" -gt "$best" ] && best=$rss
    done
    echo "rss $best $name" >>"$info"
  done

  # What one full process snapshot costs here (list /proc, read every exe
  # link): the most naming one owner can cost.
  local snapshots=$((rounds > 1 ? 100 : 2))
  hyperfine_rounds "$label.snap" $((rounds > 1 ? 4 : 1)) "$runs" "$warmup" \
    "snapshots=$build/bench/bench_snapshot $snapshots" "no snapshot=$build/bench/bench_snapshot 0"
  echo "snapshots $snapshots" >>"$info"
  echo "load_after $(cut -d' ' -f1-3 /proc/loadavg)" >>"$info"
  stop_fixtures

  # R in-block rows owned by one allowed program: one process snapshot for
  # the first, none for the others (the older build takes one per row). The
  # owner starts before the idle processes (a low pid, as a server started
  # at boot) or after everything (the highest pid, whose snapshot lists and
  # names every process). Each state is timed beside its own run with
  # nothing in a block, in rounds of one run each, so that each round gives
  # a pair. At the largest size only: a snapshot costs most with the most
  # processes.
  [ "$1" = "${sizes[-1]}" ] || return 0
  local i r where early late position
  for i in "${!row_counts[@]}"; do
    r=${row_counts[i]}
    for where in low high; do
      early=0; late=0
      if [ "$where" = low ]; then early=$r; else late=$r; fi
      echo "  R = $r rows, owner at the $where pid  (load: $(cut -d' ' -f1-3 /proc/loadavg))"
      setup_state "$label.r$r$where" "$idle" "$pairs" "$early" "$late"
      position=$(proc_position "$owner_pid")
      check "rows on ${rows[0]}" "$r" "$(ss -Htan "sport = :${rows[0]}" | wc -l)"
      out=$("$portcheck" "${rows[@]}" bench_rowowner); status=$?
      check "portcheck, rows owner allowed" "0:Result: 0" "$status:$out"
      out=$("$portcheck" "${rows[@]}" someone_else); status=$?
      check "portcheck, rows owner not allowed" \
        "10:Port ${rows[0]} blocked by application 'bench_rowowner'. Cannot install.
Result: 10" "$status:$out"
      commands=(
        "portcheck, R rows=$portcheck ${rows[*]} bench_rowowner"
        "portcheck, nothing in blocks=$portcheck ${empty[*]} nobody"
      )
      [ -z "$before_portcheck" ] ||
        commands+=("before, R rows=$before_portcheck ${rows[*]} bench_rowowner")
      wait_for_quiet "R = $r $where"
      hyperfine_rounds "$label.rows$r$where" "${row_rounds[i]}" 1 0 "${commands[@]}"
      echo "rows $r $where $position $(cut -d' ' -f1 /proc/loadavg)" >>"$info"
      stop_fixtures
    done
  done
}

for size in "${sizes[@]}"; do
  run_size "$size"
done

echo
"$python" bench/report.py "$work" "$mode" || die "report failed"
