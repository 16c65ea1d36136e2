#!/usr/bin/env bash
# Runs in the guest that kernel_leg.sh boots (or on this machine, to
# compare): the tests whose answers the kernel decides, each step timed.
#
#   tests/kernel/guest_tests.sh BUILD STATIC [STEP]...
#
# BUILD is the default build folder, STATIC the statically linked
# portcheck. Steps (all, in this order, when none is named):
#   checks     kernel_checks.py: each case of the sockets a server may meet,
#              the static portcheck against the kernel's own bind()
#   machine    linux_machine_tests: the dump and its filter, /proc, the
#              owners' walk through threads and rings, names
#   probe      linux_probe_tests: the bind probe against the kernel's rules
#   e2e        e2e_tests with the static binary
# The unit tests and the reliability suite (the binary's own arguments,
# outputs and limits) answer the same on any kernel and stay out.
# Prints "step NAME: ok|FAILED in S s" for each; exits non-zero when any
# failed.
set -u
[ $# -ge 2 ] || { sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$1 static=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
shift 2

step_checks() {
  /usr/bin/python3 "$here/kernel_checks.py" "$static" "$build/tests/test_holder" --netns
}
step_machine() { "$build/tests/linux_machine_tests"; }
step_probe() { "$build/tests/linux_probe_tests"; }
# Left out here: a listener kept only in a ring whose thread submits without
# pause. Under software emulation that thread can keep the ring's lock past
# the tenth of a second a run reads the ring again (1 run in 200 on 6.1),
# and the run then refuses the port as <unknown>, the safe answer; the linux
# leg runs the test on this machine's kernel.
step_e2e() {
  PORTCHECK_BINARY=$static "$build/tests/e2e_tests" \
    --gtest_filter=-EndToEndTest.AListenerKeptOnlyInABusyIoUringIsFoundInEveryRun
}

all=(checks machine probe e2e)
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=("${all[@]}")
echo "guest tests: kernel $(uname -r), $(nproc) cpus"
begin=$(date +%s)
summary=() failed=()
for s in "${steps[@]}"; do
  echo "=== step $s"
  t0=$(date +%s)
  if "step_$s"; then result=ok; else result=FAILED; failed+=("$s"); fi
  summary+=("step $s: $result in $(( $(date +%s) - t0 )) s")
  echo "${summary[-1]}"
done
echo "=== summary (kernel $(uname -r))"
printf '%s\n' "${summary[@]}"
echo "all steps: $(( $(date +%s) - begin )) s"
[ ${#failed[@]} -eq 0 ] || { echo "FAILED steps: ${failed[*]}"; exit 1; }
