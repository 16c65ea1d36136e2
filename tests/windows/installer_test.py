#!/usr/bin/env python3
"""Builds the example installer (examples/nsis/example-setup.nsi) with
makensis for several instance settings, runs each silently (/S) under Wine
in a prefix of its own and checks what it did: its exit status, the
messages in its /LOG file and whether it installed (its marker file).

    installer_test.py build-windows

The folder must hold portcheck.exe. The real portcheck.exe answers 0, the
overlaps and the usage answer; under Wine it can answer neither 10/20/30
(every endpoint's owner is process 0) nor 65535, so for those the installer
carries tests/windows/portcheck_standin.cc, built here, which answers what
it is told. Exits 1 when any check fails."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from wine_test import Wine, check, failures, private_network  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(SOURCE, "examples", "nsis", "example-setup.nsi")
STANDIN_SOURCE = os.path.join(HERE, "portcheck_standin.cc")

# The installer's exit statuses, as example-setup.nsi defines them.
INSTALLED, PORTS_OVERLAP, PORT_HELD, TABLE_UNREADABLE, SETUP_FAULT = 0, 3, 4, 5, 6
DEFAULT_BLOCKS = "zel+ ports 8000-8003, HTTP ports 8080-8083, HTTPS ports 8443-8446"
DEFAULT_ARGS = "8000 8080 8443 4 myservice.exe"

# The program the installer carries as portcheck.exe.
REAL, STANDIN, NOT_AN_EXE = "real portcheck.exe", "stand-in", "text file (not an exe)"

# name, makensis defines, (program carried, stand-in answers), exit status,
# lines the log must hold, stand-in runs
CASES = [
    ("free ports", {}, (REAL, None), INSTALLED,
     ["Checking %s (try 1)" % DEFAULT_BLOCKS, "The ports are free."], None),
    ("zel+ meets HTTP", {"HTTP_PORT": 8002}, (REAL, None), PORTS_OVERLAP,
     ["The zel+ ports 8000-8003 overlap the HTTP ports 8002-8005."
      " This installer was built with wrong settings."], None),
    ("zel+ meets HTTPS", {"HTTPS_PORT": 7997}, (REAL, None), PORTS_OVERLAP,
     ["The zel+ ports 8000-8003 overlap the HTTPS ports 7997-8000."
      " This installer was built with wrong settings."], None),
    ("HTTP meets HTTPS", {"HTTPS_PORT": 8083}, (REAL, None), PORTS_OVERLAP,
     ["The HTTP ports 8080-8083 overlap the HTTPS ports 8083-8086."
      " This installer was built with wrong settings."], None),
    ("no allowed program: usage answer", {"ALLOWED_PROGRAMS": ""}, (REAL, None), SETUP_FAULT,
     ["Setup fault: portcheck refused its command line (no allowed program?)."], None),
    ("HTTP port held (stand-in)", {}, (STANDIN, "20"), PORT_HELD,
     ["Port 8080 blocked by application 'other.exe'. Cannot install.",
      "End that program or install with other ports."], 1),
    ("table unreadable twice, then free (stand-in)", {}, (STANDIN, "65535,65535,0"), INSTALLED,
     ["portcheck: GetTcpTable2 failed with 122; trying again in a second",
      "Checking %s (try 3)" % DEFAULT_BLOCKS, "The ports are free."], 3),
    ("table unreadable every time (stand-in)", {}, (STANDIN, "65535"), TABLE_UNREADABLE,
     ["Checking %s (try 4)" % DEFAULT_BLOCKS,
      "The ports could not be checked (GetTcpTable2 failed with 122). Try again later."], 4),
    ("unexpected answer (stand-in)", {}, (STANDIN, "7"), SETUP_FAULT,
     ["Setup fault: portcheck answered '7'."], 1),
    # nsExec answers "error" when the program cannot be started; it must
    # never be read as the number 0.
    ("program cannot start", {}, (NOT_AN_EXE, None), SETUP_FAULT,
     ["Setup fault: portcheck.exe could not be started."], None),
]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def build_installer(exe, defines, out):
    command = ["makensis", "-V2", "-WX", "-DPORTCHECK_EXE=" + exe, "-DOUTFILE=" + out]
    command += ["-D%s=%s" % (name, value) for name, value in defines.items()]
    result = subprocess.run(command + [SCRIPT], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=120)
    if result.returncode != 0:
        print(result.stdout.decode(errors="replace"))
    return result.returncode == 0


def run_case(wine, work, programs, index, case):
    name, defines, (program, answers), expected_exit, expected_lines, expected_runs = case
    folder = os.path.join(work, "case%d" % index)
    os.makedirs(folder)
    installer = os.path.join(folder, "example-setup.exe")
    if not build_installer(programs[program], defines, installer):
        check(False, "%s: makensis built the installer" % name)
        return
    install_dir = os.path.join(folder, "installed")
    log = os.path.join(folder, "setup.log")
    runs = os.path.join(folder, "standin-runs.txt")
    if answers:
        wine.env.update(PORTCHECK_STANDIN_ANSWERS=answers,
                        PORTCHECK_STANDIN_RUNS=windows_path(runs))
    try:
        # The first run makes the prefix, which takes a while.
        result = wine.run(installer, ["/S", "/LOG=" + windows_path(log),
                                      "/D=" + windows_path(install_dir)], timeout=300)
    finally:
        wine.env.pop("PORTCHECK_STANDIN_ANSWERS", None)
        wine.env.pop("PORTCHECK_STANDIN_RUNS", None)

    print("---- %s: example-setup.exe /S, built with %s%s, exit %d" % (
        name, " ".join("%s=%s" % d for d in defines.items()) or "the default settings",
        ", carrying the " + program + (" answering " + answers if answers else ""),
        result.returncode))
    lines = []
    if os.path.exists(log):
        with open(log, encoding="latin-1") as f:
            lines = f.read().splitlines()
    for line in lines:
        print("     log: " + line)
    marker = os.path.join(install_dir, "installed.txt")
    if os.path.exists(marker):
        with open(marker, encoding="latin-1") as f:
            print("     installed.txt: " + f.read().rstrip())

    check(result.returncode == expected_exit,
          "%s: exit status %d (expected %d)" % (name, result.returncode, expected_exit))
    missing = [line for line in expected_lines if line not in lines]
    check(not missing, "%s: the log holds the expected lines%s"
          % (name, "; missing %r" % missing if missing else ""))
    if expected_exit == INSTALLED:
        check(os.path.isfile(marker), "%s: marker file written" % name)
    else:
        check(not os.path.exists(install_dir), "%s: nothing installed" % name)
    if expected_runs is not None:
        run_lines = []
        if os.path.exists(runs):
            with open(runs, encoding="latin-1") as f:
                run_lines = f.read().splitlines()
        check(run_lines == [DEFAULT_ARGS] * expected_runs,
              "%s: portcheck run %d time(s) with '%s': %r"
              % (name, expected_runs, DEFAULT_ARGS, run_lines))


def build_standin(work):
    exe = os.path.join(work, "portcheck-standin.exe")
    result = subprocess.run(["x86_64-w64-mingw32-g++", "-std=c++17", "-O2", "-Wall", "-Wextra",
                             "-static", "-o", exe, STANDIN_SOURCE],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    if result.returncode != 0:
        print(result.stdout.decode(errors="replace"))
        return None
    return exe


def main(build_dir):
    portcheck = os.path.join(os.path.abspath(build_dir), "portcheck.exe")
    if not os.path.isfile(portcheck):
        print("FAIL portcheck.exe missing in %s" % build_dir)
        return 1
    version = subprocess.run(["makensis", "-VERSION"], stdout=subprocess.PIPE).stdout
    print("     makensis %s" % version.decode().strip())
    print("     network: %s" % private_network())
    work = tempfile.mkdtemp(prefix="portcheck-nsis-")
    wine = Wine(work, os.path.join(work, "prefix"))
    not_an_exe = os.path.join(work, "not-an-exe.txt")
    with open(not_an_exe, "w") as f:
        f.write("This is text, not a program.\n")
    try:
        programs = {REAL: portcheck, STANDIN: build_standin(work), NOT_AN_EXE: not_an_exe}
        check(programs[STANDIN] is not None, "stand-in built with mingw-w64")
        for index, case in enumerate(CASES):
            if programs[case[2][0]] is not None:
                run_case(wine, work, programs, index, case)
    except subprocess.TimeoutExpired as timeout:
        check(False, "timed out: %s" % timeout)
    finally:
        wine.stop_server()
        shutil.rmtree(work, ignore_errors=True)
    check(not os.path.exists(work), "work folder and prefix removed")

    if failures:
        print("FAILED: %d installer check(s)" % len(failures))
        return 1
    print("all installer checks passed")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
