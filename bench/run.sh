#!/usr/bin/env bash
# portcheck beside the floor for its job and the tools people use for the
# same question, on a machine state this script sets up itself.
#
#   bench/run.sh           both sizes: 2,000 endpoints / 200 idle processes and
#                          20,000 / 500 (a few minutes)
#   bench/run.sh --smoke   a tiny size with one run of each command: shows that
#                          the harness works; its timings mean nothing
#
# Builds what it needs in build-bench/ (Release). Needs hyperfine, ss
# (iproute2), lsof and Debian's python3-psutil; run as root, so that every
# tool can see every process's sockets. Uses loopback ports 12000-17099 for
# its own endpoints (below the kernel's ephemeral range, and below the
# 20000-32000 that the end-to-end tests pick from).
set -u -o pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

mode=full
case "${1:-}" in
  "") ;;
  --smoke) mode=smoke ;;
  *) echo "usage: bench/run.sh [--smoke]" >&2; exit 2 ;;
esac

if [ "$mode" = full ]; then
  sizes=("2000:200" "20000:500")   # endpoints:idle processes
  holders=8                        # processes that share the endpoints
  block_listeners=4                # K: listeners in one block, owned by bench_blockowner
  row_counts=(10 100 1000)         # R: in-range rows owned by an allowed program
  # Many short rounds: on a busy machine a slow spell then hits every
  # command alike. Order alternates between rounds; runs are per round.
  warmup=1; rounds=12; runs=2
  row_rounds=10; row_runs=1
  quiet_wait=${BENCH_QUIET_WAIT:-60}  # seconds to wait for other work to settle
else
  sizes=("40:4")
  holders=2
  block_listeners=2
  row_counts=(2 5)
  warmup=0; rounds=1; runs=1
  row_rounds=1; row_runs=1
  quiet_wait=0
fi
lifetime=900  # seconds: fixture processes end by themselves after this

python=/usr/bin/python3   # Debian's, which has python3-psutil
build="$repo/build-bench"

die() { echo "bench: $*" >&2; exit 1; }

for tool in hyperfine ss lsof flock cmake ninja; do
  command -v "$tool" >/dev/null || die "$tool is missing (apt-get install hyperfine iproute2 lsof util-linux cmake ninja-build)"
done
"$python" -c 'import psutil' 2>/dev/null || die "$python cannot import psutil (apt-get install python3-psutil)"

# Two runs at once would bind the same ports and see each other's endpoints.
exec 9>/tmp/portcheck-bench.lock
flock -w 900 9 || die "another benchmark run holds /tmp/portcheck-bench.lock"

echo "=== building in build-bench/ (Release)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPORTCHECK_BENCH=ON -DBUILD_TESTING=OFF >/dev/null || die "configure failed"
cmake --build "$build" >/dev/null || die "build failed"

work=$(mktemp -d /tmp/portcheck-bench.XXXXXX)
info=/dev/null  # the current size's facts, for report.py
fixture_pids=()

stop_fixtures() {
  local pid
  for pid in "${fixture_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${fixture_pids[@]}"; do wait "$pid" 2>/dev/null; done
  fixture_pids=()
}
cleanup() {
  stop_fixtures
  # BENCH_KEEP=DIR keeps hyperfine's JSON files and the facts of each size.
  [ -z "${BENCH_KEEP:-}" ] || { mkdir -p "$BENCH_KEEP" && cp "$work"/*.json "$work"/*.info "$BENCH_KEEP"/; } 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The block's owner is the fixture under a name no other process has.
mkdir -p "$work/bin"
cp "$build/bench/bench_fixture" "$work/bin/bench_blockowner"
portcheck="$build/portcheck"
fixture="$build/bench/bench_fixture"
blockowner="$work/bin/bench_blockowner"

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
#   held:  12000-12023, K listeners of bench_blockowner at its start
#   empty: 13000-13023, nothing there
#   rows:  14000-16999, R listeners of bench_blockowner at its start
# and the holders listen from 17000 on.
held=(12000 12008 12016 8); held_last=12023
empty=(13000 13008 13016 8)
rows=(14000 15000 16000 1000)
holder_port=17000
ours_first=12000; ours_last=17099

in_use=$(ss -Htan "sport >= :$ours_first and sport <= :$ours_last" | head -n3)
[ -z "$in_use" ] || die "ports $ours_first-$ours_last are in use already:
$in_use"

# check DESCRIPTION EXPECTED ACTUAL
check() {
  if [ "$2" = "$3" ]; then
    echo "  ok: $1 ($3)"
  else
    die "check failed: $1: expected '$2', got '$3'"
  fi
}

# hyperfine_rounds PREFIX ROUNDS RUNS NAME=COMMAND...: interleaved rounds,
# each in its own shuffled order; one JSON file per round. A command run
# just after lsof or psutil is slowed for a while, so no command may keep
# the same neighbours from round to round.
RANDOM=4242  # the same orders on every run of the benchmark
hyperfine_rounds() {
  local prefix=$1 count_rounds=$2 count=$3; shift 3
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
    if ! hyperfine -N --style none --warmup "$warmup" --runs "$count" \
        --export-json "$work/$prefix.round$round.json" "${args[@]}" \
        >/dev/null 2>"$work/hyperfine.err"; then
      cat "$work/hyperfine.err" >&2
      die "hyperfine failed for $prefix"
    fi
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

# Other work on the machine (a build, say) skews every figure: wait up to
# quiet_wait seconds for the CPUs to be mostly idle, then go on regardless
# and record how busy they were.
wait_for_quiet() {
  local label=$1 busy waited=0
  busy=$(cpu_busy)
  while [ "$busy" -gt 15 ] && [ "$waited" -lt "$quiet_wait" ]; do
    sleep 4; waited=$((waited + 5))
    busy=$(cpu_busy)
  done
  echo "busy $label $busy" >>"$info"
  [ "$busy" -le 15 ] || echo "  note: CPUs $busy% busy with other work before '$label'; figures will be noisy"
}

# Other programs' endpoints (TIME_WAIT left by a test that churns
# connections, say) are in every command's way: wait up to quiet_wait
# seconds for them to drain before setting up.
wait_for_few_sockets() {
  local others waited=0
  others=$(ss -Htan | wc -l)
  while [ "$others" -gt 500 ] && [ "$waited" -lt "$quiet_wait" ]; do
    sleep 5; waited=$((waited + 5))
    others=$(ss -Htan | wc -l)
  done
  [ "$others" -le 500 ] || echo "  note: $others TCP sockets of other programs on the machine"
}

run_size() {
  local endpoints=${1%%:*} idle=${1#*:}
  local label="n$endpoints"
  local pairs=$((endpoints / (2 * holders)))
  [ "$pairs" -gt 0 ] || pairs=1
  echo "=== size: $endpoints endpoints, $idle idle processes  (load: $(cut -d' ' -f1-3 /proc/loadavg))"

  wait_for_few_sockets
  # Idle processes first, holders after: the holders then have the highest
  # pids, so portcheck's walk of /proc cannot stop early before the idle ones.
  start_fixture "$label.idle" "$fixture" idle "$idle" "$lifetime"
  local h
  for ((h = 0; h < holders; h++)); do
    start_fixture "$label.hold$h" "$fixture" hold $((holder_port + h)) "$pairs" "$lifetime"
  done
  start_fixture "$label.block" "$blockowner" listen "${held[0]}" "$block_listeners" "$lifetime"

  local floor_out
  floor_out=$("$build/bench/bench_floor") || die "bench_floor failed"
  info="$work/$label.info"
  {
    echo "endpoints_asked $((holders * (2 * pairs + 1) + block_listeners))"
    echo "idle $idle"
    echo "block_listeners $block_listeners"
    echo "floor $floor_out"
    echo "processes $(ls -d /proc/[0-9]* 2>/dev/null | wc -l)"
    echo "load_before $(cut -d' ' -f1-3 /proc/loadavg)"
  } >"$info"

  # Same answer from every tool before anything is timed.
  local out status
  out=$("$portcheck" "${held[@]}" bench_blockowner); status=$?
  check "portcheck, block owner allowed" "0:Result: 0" "$status:$out"
  out=$("$portcheck" "${held[@]}" someone_else); status=$?
  check "portcheck, block owner not allowed" \
    "10:Port ${held[0]} blocked by application 'bench_blockowner'. Cannot install.
Result: 10" "$status:$out"
  out=$("$portcheck" "${empty[@]}" nobody); status=$?
  check "portcheck, empty blocks" "0:Result: 0" "$status:$out"
  check "ss, endpoints in the blocks" "$block_listeners" \
    "$(ss -Htanp "sport >= :${held[0]} and sport <= :$held_last" | grep -c bench_blockown)"
  check "lsof, endpoints in the blocks" "$block_listeners" \
    "$(lsof -nP -iTCP:"${held[0]}-$held_last" | grep -c '^bench_blo')"
  check "psutil, endpoints in the blocks" "in range $block_listeners" \
    "$("$python" bench/psutil_check.py "${held[0]}" "$held_last" | tail -n1)"

  local spec commands=(
    "portcheck, $block_listeners in block, allowed=$portcheck ${held[*]} bench_blockowner"
    "portcheck, nothing in blocks=$portcheck ${empty[*]} nobody"
    "floor (dump + fd walk)=$build/bench/bench_floor"
    "ss -tanp sport range=ss -tanp 'sport >= :${held[0]} and sport <= :$held_last'"
    "lsof -nP -iTCP:A-B=lsof -nP -iTCP:${held[0]}-$held_last"
    "psutil=$python bench/psutil_check.py ${held[0]} $held_last"
  )
  for spec in "${commands[@]}"; do echo "command ${spec%%=*}" >>"$info"; done
  wait_for_quiet main
  echo "  timing ${#commands[@]} commands: $rounds rounds x $runs runs"
  hyperfine_rounds "$label.main" "$rounds" "$runs" "${commands[@]}"

  # Peak RSS: the largest of three runs of each command.
  local name cmd rss best k
  for spec in "${commands[@]}"; do
    name=${spec%%=*}; cmd=${spec#*=}
    best=0
    for k in 1 2 3; do
      rss=$(eval "\"$build/bench/bench_peak_rss\" $cmd") || die "peak RSS of $name failed"
      [ "$rss" -gt "$best" ] && best=$rss
    done
    echo "rss $best $name" >>"$info"
  done

  # Growth with R in-range rows owned by an allowed program: one process
  # snapshot per row. Each R is timed against the same machine state without
  # rows in range, and beside R bare snapshots.
  local r
  for r in "${row_counts[@]}"; do
    start_fixture "$label.rows$r" "$blockowner" listen "${rows[0]}" "$r" "$lifetime"
    out=$("$portcheck" "${rows[@]}" bench_blockowner); status=$?
    check "portcheck, $r rows in range, allowed" "0:Result: 0" "$status:$out"
    wait_for_quiet "R = $r"
    echo "  timing R = $r: $row_rounds rounds x $row_runs runs"
    hyperfine_rounds "$label.rows$r" "$row_rounds" "$row_runs" \
      "portcheck, R rows=$portcheck ${rows[*]} bench_blockowner" \
      "portcheck, no rows=$portcheck ${empty[*]} nobody" \
      "snapshot x R=$build/bench/bench_snapshot $r" \
      "snapshot x 0=$build/bench/bench_snapshot 0"
    kill -TERM "${fixture_pids[-1]}"; wait "${fixture_pids[-1]}" 2>/dev/null
    unset 'fixture_pids[-1]'
    echo "rows $r" >>"$info"
  done

  echo "load_after $(cut -d' ' -f1-3 /proc/loadavg)" >>"$info"
  stop_fixtures
}

for size in "${sizes[@]}"; do
  run_size "$size"
done

echo
"$python" bench/report.py "$work" "$mode" || die "report failed"
