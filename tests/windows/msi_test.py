#!/usr/bin/env python3
"""Builds the example MSI package (examples/msi/) with mingw-w64 and wixl and
installs it silently under Wine's msiexec (/qn, with a verbose log /l*v) in a
prefix of its own, for several settings, checking msiexec's exit status, the
lines the custom action wrote to the log and whether the package's file was
installed:

  - free ports: installed, portcheck's "Result: 0" in the log; then removed;
  - overlapping blocks: not installed (1603), the two blocks named;
  - a wrong setting (INSTANCES=four, HTTP_PORT=26O80, ...): not installed,
    the setting named, and portcheck (a stand-in) never run;
  - a port held by another program (tests/windows/holder.cc, copied as
    other.exe, which Wine lists with its own process id): not installed,
    portcheck's own "Port N blocked by application 'other.exe'" line and
    what to do; the same with the holder named outside ASCII, whose name
    must reach the log as it is (portcheck prints UTF-8; read in the ANSI
    code page it would not); the holder only bound (<unknown>: wait and
    retry) and a stand-in's reserved port (the netsh command);
  - 65535: the package built around tests/windows/portcheck_standin.cc, whose
    answers are scripted: 65535 twice and then 0 installs after three runs;
    65535 every time stops after four runs with the failure line.

    msi_test.py build-windows

The folder must hold portcheck.exe and holder.exe. Exits 1 when any check
fails."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from harness import (Holder, Wine, build_standin, check, private_network,  # noqa: E402
                     summary, windows_path)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.join(SOURCE, "examples", "msi", "build.sh")

# msiexec's exit statuses as the Linux side of Wine sees them: 0, and
# ERROR_INSTALL_FAILURE (1603, 0x643) cut to its low 8 bits.
INSTALLED, FAILED = 0, 1603 & 0xFF
DEFAULT_ARGS = "8000 8080 8443 4 myservice.exe"
CHECKING = ("portcheck: checking zel+ ports 8000-8003, HTTP ports 8080-8083, "
            "HTTPS ports 8443-8446 (try %d)")
HELD_PORT = 8081
# A name whose letters the MSI log can hold in any encoding Wine writes it
# in; its UTF-8 read as code page 1252 would be 'Ãœberwachung.exe'.
NON_ASCII_HOLDER = "Überwachung.exe"

SET_IT = " Set it in the package or on the msiexec command line."
PORT_RULE = "a whole number from 1 to 65535"
INSTANCES_RULE = "a whole number, 1 or more"


def bad_setting(name, text, rule):
    return "portcheck: The setting %s is '%s': it must be %s.%s" % (name, text, rule, SET_IT)


# What the custom action adds to portcheck's line for each kind of refusal.
END_PROGRAM = "Stop or reconfigure that program, or install with other ports."
WAIT_AND_RETRY = (
    "No program could be named: most often a connection that is closing, which Windows"
    " releases by itself within minutes. Wait a minute and install again. If the port stays"
    " taken, another program's socket holds it: an administrator can find that program with"
    " netstat -anoq.")
RESERVED = (
    "Windows lets no program bind that port: most often it lies in an excluded port range,"
    " else a security product's rule denies it. Install with ports outside the ranges that"
    " this command lists, in a command prompt:"
    " netsh int ipv4 show excludedportrange protocol=tcp")

# name, package, msiexec properties, stand-in answers, holder of HELD_PORT
# (None, or (program name, "listen" or "bind": bound, never listening)),
# exit status, log lines, stand-in runs
CASES = [
    ("free ports", "real", {}, None, None, INSTALLED,
     [CHECKING % 1, "portcheck: Result: 0", "portcheck: the ports are free"], None),
    ("zel+ meets HTTP", "real", {"HTTP_PORT": 8002}, None, None, FAILED,
     ["portcheck: The zel+ ports 8000-8003 overlap the HTTP ports 8002-8005."
      " Set other ports (ZEL_PORT, HTTP_PORT, HTTPS_PORT, INSTANCES) in the package or on the"
      " msiexec command line."], None),
    # Settings portcheck would read as 0 (atoi), answering 0 having checked
    # nothing (as the stand-in does here): the custom action must fail the
    # install before it runs portcheck at all.
    ("INSTANCES=four", "standin", {"INSTANCES": "four"}, "0", None, FAILED,
     [bad_setting("INSTANCES", "four", INSTANCES_RULE)], 0),
    ("INSTANCES empty", "standin", {"INSTANCES": ""}, "0", None, FAILED,
     [bad_setting("INSTANCES", "", INSTANCES_RULE)], 0),
    ("HTTP_PORT=26O80 (letter O)", "standin", {"HTTP_PORT": "26O80"}, "0", None, FAILED,
     [bad_setting("HTTP_PORT", "26O80", PORT_RULE)], 0),
    ("HTTPS_PORT=65536", "standin", {"HTTPS_PORT": "65536"}, "0", None, FAILED,
     [bad_setting("HTTPS_PORT", "65536", PORT_RULE)], 0),
    ("HTTPS block past 65535", "standin", {"HTTPS_PORT": "65533"}, "0", None, FAILED,
     ["portcheck: The setting INSTANCES is '4': the HTTPS ports from HTTPS_PORT 65533 would end"
      " at 65536, past 65535." + SET_IT], 0),
    ("no allowed program", "standin", {"ALLOWED_PROGRAMS": ""}, "0", None, FAILED,
     ["portcheck: The setting ALLOWED_PROGRAMS is empty: it must name at least one program (the"
      " service's own executable)." + SET_IT], 0),
    # Each kind of refusal, with what the person at the machine can do.
    ("HTTP port held by other.exe", "real", {}, None, ("other.exe", "listen"), FAILED,
     ["portcheck: Port %d blocked by application 'other.exe'. Cannot install." % HELD_PORT,
      "portcheck: Port %d blocked by application 'other.exe'. Cannot install. %s"
      % (HELD_PORT, END_PROGRAM)], None),
    ("HTTP port held by %s" % NON_ASCII_HOLDER, "real", {}, None, (NON_ASCII_HOLDER, "listen"),
     FAILED,
     ["portcheck: Port %d blocked by application '%s'. Cannot install."
      % (HELD_PORT, NON_ASCII_HOLDER)], None),
    # A socket bound but never listening is in no table Wine gives; the bind
    # probe finds its port, whose holder cannot be named.
    ("HTTP port bound by other.exe, no owner named", "real", {}, None, ("other.exe", "bind"),
     FAILED,
     ["portcheck: Port %d blocked by application <unknown>. Cannot install. %s"
      % (HELD_PORT, WAIT_AND_RETRY)], None),
    ("HTTP port reserved by Windows (stand-in)", "standin", {}, "20r", None, FAILED,
     ["portcheck: Port 8080 is reserved by the system or a security policy (see netsh int ipv4 show"
      " excludedportrange protocol=tcp). Cannot install. " + RESERVED], 1),
    ("table unreadable twice, then free (stand-in)", "standin", {}, "65535,65535,0", None,
     INSTALLED,
     ["portcheck: GetTcpTable2 failed with 122", "portcheck: trying again in a second",
      CHECKING % 3, "portcheck: the ports are free"], 3),
    ("table unreadable every time (stand-in)", "standin", {}, "65535", None, FAILED,
     [CHECKING % 4, "portcheck: The ports could not be checked (GetTcpTable2 failed with 122)."
      " Try again later."], 4),
]


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    encoding = "utf-16" if data[:2] in (b"\xff\xfe", b"\xfe\xff") else "latin-1"
    return data.decode(encoding, errors="replace").splitlines()


def msiexec(wine, args):
    start = time.monotonic()
    result = wine.run("msiexec", args, timeout=600)
    return result.returncode, time.monotonic() - start


def run_case(wine, work, packages, holder_exe, index, case):
    name, package, properties, answers, holding, expected_exit, expected_lines, expected_runs = case
    folder = os.path.join(work, "case%d" % index)
    os.makedirs(folder)
    log = os.path.join(folder, "install.log")
    runs = os.path.join(folder, "standin-runs.txt")
    installed_file = os.path.join(wine.env["WINEPREFIX"], "drive_c", "Program Files",
                                  "Example Service", "example-service.txt")
    holder = None
    if holding is not None:
        holder = Holder(wine, work, holder_exe, HELD_PORT, *holding)
        check(holder.ready.startswith("ready %d" % HELD_PORT),
              "%s: the holder holds %d (%r)" % (name, HELD_PORT, holder.ready.strip()))
    if answers is not None:
        wine.env.update(PORTCHECK_STANDIN_ANSWERS=answers,
                        PORTCHECK_STANDIN_RUNS=windows_path(runs))
    args = ["/i", windows_path(packages[package]), "/qn", "/l*v", windows_path(log)]
    args += ["%s=%s" % item for item in properties.items()]
    try:
        status, seconds = msiexec(wine, args)
    finally:
        wine.env.pop("PORTCHECK_STANDIN_ANSWERS", None)
        wine.env.pop("PORTCHECK_STANDIN_RUNS", None)
        if holder is not None:
            holder.stop()

    print("---- %s: msiexec /i %s /qn /l*v install.log%s: exit %d (%.1f s)" % (
        name, os.path.basename(packages[package]),
        "".join(" %s=%s" % item for item in properties.items()), status, seconds))
    lines = read_log(log)
    for line in lines:
        if line.startswith("portcheck:") or "CheckPorts" in line or line.startswith("Error"):
            print("     log: " + line)
    check(status == expected_exit, "%s: msiexec exit status %d (expected %d)"
          % (name, status, expected_exit))
    missing = [line for line in expected_lines if line not in lines]
    check(not missing, "%s: the log holds the expected lines%s"
          % (name, "; missing %r" % missing if missing else ""))
    if expected_exit == INSTALLED:
        check(os.path.isfile(installed_file), "%s: the package's file installed" % name)
        status, _ = msiexec(wine, ["/x", windows_path(packages[package]), "/qn"])
        check(status == 0 and not os.path.exists(installed_file),
              "%s: removed again with msiexec /x (exit %d)" % (name, status))
    else:
        check(not os.path.exists(installed_file), "%s: nothing installed" % name)
    if expected_runs is not None:
        run_lines = []
        if os.path.exists(runs):
            with open(runs, encoding="latin-1") as f:
                run_lines = f.read().splitlines()
        check(run_lines == [DEFAULT_ARGS] * expected_runs,
              "%s: portcheck run %d time(s) with '%s': %r"
              % (name, expected_runs, DEFAULT_ARGS, run_lines))


def build_package(exe, out):
    result = subprocess.run([BUILD, exe, out], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=300)
    if result.returncode != 0:
        print(result.stdout.decode(errors="replace"))
    return result.returncode == 0


def main(build_dir):
    build_dir = os.path.abspath(build_dir)
    portcheck = os.path.join(build_dir, "portcheck.exe")
    holder_exe = os.path.join(build_dir, "holder.exe")
    for program in (portcheck, holder_exe):
        if not os.path.isfile(program):
            print("FAIL %s missing" % program)
            return 1
    print("     network: %s" % private_network())
    work = tempfile.mkdtemp(prefix="portcheck-msi-")
    wine = Wine(work, os.path.join(work, "prefix"))
    try:
        standin = build_standin(work)
        check(standin is not None, "stand-in built with mingw-w64")
        packages = {"real": os.path.join(work, "example-service.msi"),
                    "standin": os.path.join(work, "example-service-standin.msi")}
        check(build_package(portcheck, packages["real"]),
              "examples/msi/build.sh built the package around portcheck.exe")
        check(standin is not None and build_package(standin, packages["standin"]),
              "examples/msi/build.sh built the package around the stand-in")
        table = subprocess.run(["msiinfo", "export", packages["real"], "CustomAction"],
                               stdout=subprocess.PIPE, timeout=60).stdout.decode()
        check("CheckPorts\t" in table and "PortcheckAction\tCheckPorts" in table,
              "the CustomAction table runs CheckPorts from the DLL in the Binary table")
        for index, case in enumerate(CASES):
            if os.path.isfile(packages[case[1]]):
                run_case(wine, work, packages, holder_exe, index, case)
    except subprocess.TimeoutExpired as timeout:
        check(False, "timed out: %s" % timeout)
    finally:
        wine.stop_server()
        shutil.rmtree(work, ignore_errors=True)
    check(not os.path.exists(work), "work folder and prefix removed")

    return summary("MSI")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
