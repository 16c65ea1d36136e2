#!/usr/bin/env python3
"""Runs the Ansible example (examples/ansible/rollout.yml) with ansible-core
against this machine (connection local) and the installed portcheck, and
checks each run's outcome, the line it fails with and that nothing changed:

  - free ports: the rollout step runs;
  - a port held by another program (a python3 listener): the host fails with
    portcheck's own line and the rollout step does not run;
  - 65535 twice, then free: the real portcheck answers 65535 while it may
    open only four descriptors, with a socket of an allowed program in a block
    (a wrapper sets that limit on its first two runs); the task asks again and the host passes after three runs;
  - a portcheck that cannot be started: a setup fault, never an answer;
  - a wrong setting (portcheck_instances=four, a port with a letter O,
    no allowed program, ...): the host fails naming the setting before
    portcheck runs (portcheck would read "four" as 0 and answer 0);
  - the allowed programs given as a string (-e name=value gives one): split
    at commas and blanks, the held port passes once its holder is named.

    ansible_test.py [PORTCHECK]     (default: /usr/bin/portcheck)

Exits 1 when any check fails."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from harness import check, summary  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PLAYBOOK = os.path.join(os.path.dirname(os.path.dirname(HERE)), "examples", "ansible",
                        "rollout.yml")
ROLLING_OUT = "The ports are free: rolling out."

# Wrong settings: name, extra variables (-e name=value, each a string as from
# a command line), the message the host fails with.
PORT_RULE = "it must be a whole number from 1 to 65535."
INSTANCES_RULE = "it must be a whole number, 1 or more."
NO_PROGRAM = ("it must name at least one program (a list, or names separated by commas or"
              " blanks).")
WRONG_SETTINGS = [
    ("portcheck_instances=four", ["portcheck_instances=four"],
     "portcheck_instances is 'four': " + INSTANCES_RULE),
    ("portcheck_instances empty", ["portcheck_instances="],
     "portcheck_instances is '': " + INSTANCES_RULE),
    ("portcheck_instances=0", ["portcheck_instances=0"],
     "portcheck_instances is '0': " + INSTANCES_RULE),
    ("portcheck_http_port=26O80 (letter O)", ["portcheck_http_port=26O80"],
     "portcheck_http_port is '26O80': " + PORT_RULE),
    ("portcheck_zel_port=65536", ["portcheck_zel_port=65536"],
     "portcheck_zel_port is '65536': " + PORT_RULE),
    ("HTTPS block past 65535", ["portcheck_https_port=65534", "portcheck_instances=3"],
     "portcheck_instances is '3': the ports from portcheck_https_port 65534 would end at 65536,"
     " past 65535."),
    ("no allowed program (empty string)", ["portcheck_allowed_programs="],
     "portcheck_allowed_programs is '': " + NO_PROGRAM),
    ("no allowed program (empty list)", ['{"portcheck_allowed_programs": []}'],
     "portcheck_allowed_programs is '[]': " + NO_PROGRAM),
]

def free_block():
    """Three ports the kernel hands out and that are free again now."""
    sockets = [socket.socket() for _ in range(3)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = sorted(s.getsockname()[1] for s in sockets)
    for s in sockets:
        s.close()
    return ports


def run_playbook(work, portcheck, ports, extra=()):
    env = dict(os.environ, ANSIBLE_NOCOLOR="1", ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"),
               ANSIBLE_PYTHON_INTERPRETER="auto_silent", ANSIBLE_RETRY_FILES_ENABLED="0",
               ANSIBLE_HOME=os.path.join(work, "home"))
    command = ["ansible-playbook", "-i", "localhost,", "-c", "local", PLAYBOOK,
               "-e", "portcheck_command=%s" % portcheck,
               "-e", "portcheck_zel_port=%d portcheck_http_port=%d portcheck_https_port=%d"
               % tuple(ports), "-e", "portcheck_instances=1"] + list(extra)
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, timeout=300)
    return result.returncode, result.stdout.decode(errors="replace")


def recap(output):
    match = re.search(r"localhost\s*:\s*ok=(\d+)\s+changed=(\d+)\s+unreachable=\d+\s+"
                      r"failed=(\d+)", output)
    return tuple(int(n) for n in match.groups()) if match else None


def show(name, status, output):
    print("---- %s: ansible-playbook exit %d" % (name, status))
    for line in output.splitlines():
        if line.strip():
            print("     " + line)


def main(portcheck):
    work = tempfile.mkdtemp(prefix="portcheck-ansible-")
    listener = None
    try:
        # Free ports: the rollout step runs, nothing changed.
        status, output = run_playbook(work, portcheck, free_block())
        show("free ports", status, output)
        ok, changed, failed = recap(output) or (0, -1, -1)
        check(status == 0 and failed == 0 and ROLLING_OUT in output,
              "free ports: the host passes and the rollout step runs")
        check(changed == 0, "free ports: nothing changed (changed=%d)" % changed)

        # A foreign listener on the HTTP port.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        held = listener.getsockname()[1]
        owner = os.path.basename(os.path.realpath(sys.executable))
        zel, _, https = free_block()
        status, output = run_playbook(work, portcheck, [zel, held, https])
        show("HTTP port held by %s" % owner, status, output)
        line = "Port %d blocked by application '%s'. Cannot install." % (held, owner)
        ok, changed, failed = recap(output) or (0, -1, -1)
        check(status != 0 and failed == 1 and '"msg": "%s"' % line in output
              and ROLLING_OUT not in output,
              "held port: the host fails with portcheck's line and the rollout step does not run")
        check(changed == 0, "held port: nothing changed (changed=%d)" % changed)
        # The same port with the holder allowed.
        status, output = run_playbook(work, portcheck, [zel, held, https],
                                      ["-e", '{"portcheck_allowed_programs": ["myservice", "%s"]}'
                                       % owner])
        check(status == 0 and ROLLING_OUT in output,
              "held port, %s allowed: the host passes" % owner)

        # The allowed programs as a string, as -e name=value gives them.
        for programs in ("myservice,%s" % owner, "[myservice,%s]" % owner):
            status, output = run_playbook(work, portcheck, [zel, held, https],
                                          ["-e", "portcheck_allowed_programs=%s" % programs])
            check(status == 0 and ROLLING_OUT in output,
                  "held port, allowed programs as the string '%s': the host passes" % programs)

        # 65535 twice: the real portcheck short of descriptors, then the
        # allowed holder passes. With a socket in a block the run reads /proc,
        # which four descriptors do not allow (a run with nothing in a block
        # needs only its netlink socket).
        wrapper = os.path.join(work, "portcheck-short-of-descriptors")
        runs = os.path.join(work, "runs")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\n'
                    'echo run >>"%s"\n'
                    '[ "$(wc -l <"%s")" -gt 2 ] || ulimit -n 4\n'
                    'exec "%s" "$@"\n' % (runs, runs, portcheck))
        os.chmod(wrapper, 0o755)
        status, output = run_playbook(work, wrapper, [zel, held, https],
                                      ["-e", '{"portcheck_allowed_programs": ["myservice", "%s"]}'
                                       % owner])
        show("65535 twice, then free", status, output)
        listener.close()
        listener = None
        run_count = 0
        if os.path.exists(runs):
            with open(runs) as f:
                run_count = len(f.read().splitlines())
        ok, changed, failed = recap(output) or (0, -1, -1)
        check(status == 0 and ROLLING_OUT in output and output.count("FAILED - RETRYING") == 2
              and run_count == 3,
              "65535 twice: asked again, the host passes after %d runs" % run_count)
        check(changed == 0, "65535 twice: nothing changed (changed=%d)" % changed)

        # Wrong settings fail the host, naming the setting, before portcheck
        # runs: a wrapper counts its runs.
        counting = os.path.join(work, "portcheck-counting")
        counted = os.path.join(work, "counted-runs")
        with open(counting, "w") as f:
            f.write('#!/bin/sh\necho run >>"%s"\nexec "%s" "$@"\n' % (counted, portcheck))
        os.chmod(counting, 0o755)
        for name, settings, message in WRONG_SETTINGS:
            extra = []
            for setting in settings:
                extra += ["-e", setting]
            status, output = run_playbook(work, counting, free_block(), extra)
            show(name, status, output)
            ok, changed, failed = recap(output) or (0, -1, -1)
            ran = os.path.exists(counted)
            check(status != 0 and failed == 1 and '"msg": "Wrong settings: %s"' % message in output
                  and ROLLING_OUT not in output and not ran and changed == 0,
                  "%s: the host fails naming the setting, portcheck never runs%s"
                  % (name, " (it ran)" if ran else ""))

        # A program that cannot be started: its result has no output and
        # must not be read as the answer 2 (an overlap).
        status, output = run_playbook(work, os.path.join(work, "no-such-portcheck"), free_block())
        show("portcheck cannot be started", status, output)
        check(status != 0 and "Setup fault: portcheck could not be started" in output
              and "overlap" not in output,
              "a portcheck that cannot start: a setup fault, not an answer")
    except subprocess.TimeoutExpired as timeout:
        check(False, "timed out: %s" % timeout)
    finally:
        if listener is not None:
            listener.close()
        shutil.rmtree(work, ignore_errors=True)

    return summary("Ansible")


if __name__ == "__main__":
    if len(sys.argv) > 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1] if len(sys.argv) == 2 else "/usr/bin/portcheck"))
