#!/usr/bin/env python3
"""Builds the example installer (examples/nsis/example-setup.nsi) with
makensis, checks the installer as shipped and runs the same script, for
several instance settings, silently (/S) under Wine in a prefix of its own,
checking what it did: its exit status, the messages in its /LOG file and
whether it installed (its marker file).

    installer_test.py build-windows

As shipped the script builds with the 32-bit x86-unicode stubs every NSIS
distribution has: a 32-bit installer that starts the 64-bit portcheck.exe.
This machine cannot run 32-bit x86 programs (its kernel refuses them, so
Wine's 32-bit half cannot work here), so that installer is built and read
back: a 32-bit PE whose compressed data holds portcheck.exe byte for byte.
The runs use the very same script built with the 64-bit stubs, makensis
being given "Target amd64-unicode" before it (-X), so that its logic runs
end to end under wine64.

The folder must hold portcheck.exe and holder.exe. The real portcheck.exe
answers 0, the overlaps, and 20 for a port held by the holder
(tests/windows/holder.cc, copied as other.exe): named when it listens (Wine
lists its endpoints with its process id), <unknown> when it is only bound.
Wine's table cannot be made to fail on demand, nor a port reserved, so for
65535, a reserved port, the usage answer and an unexpected answer the
installer carries tests/windows/portcheck_standin.cc, built here, which
answers what it is told and counts its runs: a wrong setting must stop the
installer before it runs at all. Exits 1 when any check fails."""

import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from harness import (Holder, Wine, build_standin, check, private_network,  # noqa: E402
                     summary, windows_path)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(SOURCE, "examples", "nsis", "example-setup.nsi")

# The installer's exit statuses, as example-setup.nsi defines them.
INSTALLED, WRONG_SETTINGS, PORT_HELD, TABLE_UNREADABLE, SETUP_FAULT = 0, 3, 4, 5, 6
DEFAULT_BLOCKS = "zel+ ports 8000-8003, HTTP ports 8080-8083, HTTPS ports 8443-8446"
DEFAULT_ARGS = "8000 8080 8443 4 myservice.exe"
BUILT_WRONG = " This installer was built with wrong settings."

# The port the holder holds in the held-port cases (in the HTTP block).
HELD_PORT = 8081

# The program the installer carries as portcheck.exe.
REAL, STANDIN, NOT_AN_EXE = "real portcheck.exe", "stand-in", "text file (not an exe)"

# What the installer adds to portcheck's line for each kind of refusal.
END_PROGRAM = "Stop or reconfigure that program, or install with other ports."
WAIT_AND_RETRY = (
    "No program could be named: most often a connection that is closing, which Windows"
    " releases by itself within minutes. Wait a minute and run this installer again. If the"
    " port stays taken, another program's socket holds it: an administrator can find that"
    " program with netstat -anoq.")
RESERVED = (
    "Windows lets no program bind that port: most often it lies in an excluded port range,"
    " else a security product's rule denies it. Install with ports outside the ranges that"
    " this command lists, in a command prompt:"
    " netsh int ipv4 show excludedportrange protocol=tcp")


def bad_setting(name, text, rule):
    return "The setting %s is '%s': it must be %s.%s" % (name, text, rule, BUILT_WRONG)


PORT_RULE = "a whole number from 1 to 65535"
INSTANCES_RULE = "a whole number, 1 or more"

# name, makensis defines, (program carried, stand-in answers), holder of
# HELD_PORT (None, "listen" or "bind": bound, never listening), exit status,
# lines the log must hold, stand-in runs
CASES = [
    ("free ports", {}, (REAL, None), None, INSTALLED,
     ["Checking %s (try 1)" % DEFAULT_BLOCKS, "The ports are free."], None),
    ("leading zeros", {"HTTP_PORT": "08080", "INSTANCES": "004"}, (STANDIN, "0"), None,
     INSTALLED, ["Checking %s (try 1)" % DEFAULT_BLOCKS], 1),
    ("zel+ meets HTTP", {"HTTP_PORT": 8002}, (REAL, None), None, WRONG_SETTINGS,
     ["The zel+ ports 8000-8003 overlap the HTTP ports 8002-8005." + BUILT_WRONG], None),
    ("zel+ meets HTTPS", {"HTTPS_PORT": 7997}, (REAL, None), None, WRONG_SETTINGS,
     ["The zel+ ports 8000-8003 overlap the HTTPS ports 7997-8000." + BUILT_WRONG], None),
    ("HTTP meets HTTPS", {"HTTPS_PORT": 8083}, (REAL, None), None, WRONG_SETTINGS,
     ["The HTTP ports 8080-8083 overlap the HTTPS ports 8083-8086." + BUILT_WRONG], None),
    # Settings portcheck would read as 0 (atoi), answering 0 having checked
    # nothing (as the stand-in does here): the installer must stop before
    # it runs portcheck at all.
    ("INSTANCES=four", {"INSTANCES": "four"}, (STANDIN, "0"), None, WRONG_SETTINGS,
     [bad_setting("INSTANCES", "four", INSTANCES_RULE)], 0),
    ("INSTANCES empty", {"INSTANCES": ""}, (STANDIN, "0"), None, WRONG_SETTINGS,
     [bad_setting("INSTANCES", "", INSTANCES_RULE)], 0),
    ("INSTANCES=0", {"INSTANCES": "0"}, (STANDIN, "0"), None, WRONG_SETTINGS,
     [bad_setting("INSTANCES", "0", INSTANCES_RULE)], 0),
    ("HTTP_PORT=26O80 (letter O)", {"HTTP_PORT": "26O80"}, (STANDIN, "0"), None, WRONG_SETTINGS,
     [bad_setting("HTTP_PORT", "26O80", PORT_RULE)], 0),
    ("ZEL_PORT=-8000", {"ZEL_PORT": "-8000"}, (STANDIN, "0"), None, WRONG_SETTINGS,
     [bad_setting("ZEL_PORT", "-8000", PORT_RULE)], 0),
    ("HTTPS_PORT=65536", {"HTTPS_PORT": "65536"}, (STANDIN, "0"), None, WRONG_SETTINGS,
     [bad_setting("HTTPS_PORT", "65536", PORT_RULE)], 0),
    ("HTTPS block past 65535", {"HTTPS_PORT": "65533"}, (STANDIN, "0"), None, WRONG_SETTINGS,
     ["The setting INSTANCES is '4': the HTTPS ports from HTTPS_PORT 65533 would end at 65536,"
      " past 65535." + BUILT_WRONG], 0),
    ("no allowed program", {"ALLOWED_PROGRAMS": ""}, (STANDIN, "0"), None, WRONG_SETTINGS,
     ["The setting ALLOWED_PROGRAMS is empty: it must name at least one program (the service's"
      " own executable)." + BUILT_WRONG], 0),
    # Each kind of refusal, with what the person at the machine can do.
    ("HTTP port held by other.exe", {}, (REAL, None), "listen", PORT_HELD,
     ["Port %d blocked by application 'other.exe'. Cannot install." % HELD_PORT, END_PROGRAM],
     None),
    # A socket bound but never listening is in no table Wine gives; the bind
    # probe finds its port, whose holder cannot be named.
    ("HTTP port bound by other.exe, no owner named", {}, (REAL, None), "bind", PORT_HELD,
     ["Port %d blocked by application <unknown>. Cannot install." % HELD_PORT, WAIT_AND_RETRY],
     None),
    ("HTTP port reserved by Windows (stand-in)", {}, (STANDIN, "20r"), None, PORT_HELD,
     ["Port 8080 is reserved by the system or a security policy (see netsh int ipv4 show"
      " excludedportrange protocol=tcp). Cannot install.", RESERVED], 1),
    ("table unreadable twice, then free (stand-in)", {}, (STANDIN, "65535,65535,0"), None,
     INSTALLED,
     ["portcheck: GetTcpTable2 failed with 122; trying again in a second",
      "Checking %s (try 3)" % DEFAULT_BLOCKS, "The ports are free."], 3),
    ("table unreadable every time (stand-in)", {}, (STANDIN, "65535"), None, TABLE_UNREADABLE,
     ["Checking %s (try 4)" % DEFAULT_BLOCKS,
      "The ports could not be checked (GetTcpTable2 failed with 122). Try again later."], 4),
    ("usage answer (stand-in)", {}, (STANDIN, "-1"), None, SETUP_FAULT,
     ["Setup fault: portcheck refused its command line (no allowed program?)."], 1),
    ("unexpected answer (stand-in)", {}, (STANDIN, "7"), None, SETUP_FAULT,
     ["Setup fault: portcheck answered '7'."], 1),
    # nsExec answers "error" when the program cannot be started; it must
    # never be read as the number 0.
    ("program cannot start", {}, (NOT_AN_EXE, None), None, SETUP_FAULT,
     ["Setup fault: portcheck.exe could not be started."], None),
]


def build_installer(exe, defines, out, target=None):
    command = ["makensis", "-V2", "-WX"]
    if target is not None:
        command.append("-XTarget " + target)  # given before the script: the script is unchanged
    command += ["-DPORTCHECK_EXE=" + exe, "-DOUTFILE=" + out]
    command += ["-D%s=%s" % (name, value) for name, value in defines.items()]
    result = subprocess.run(command + [SCRIPT], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=120)
    if result.returncode != 0:
        print(result.stdout.decode(errors="replace"))
    return result.returncode == 0


def installer_data(installer):
    """The data of an NSIS installer built with SetCompressor /SOLID lzma:
    after its first header (flags, 0xDEADBEEF, "NullsoftInst", two lengths)
    one raw LZMA stream, its 5 property bytes first."""
    with open(installer, "rb") as f:
        data = f.read()
    signature = data.find(b"\xef\xbe\xad\xdeNullsoftInst")
    if signature < 4:
        return b""
    start = signature - 4 + 28
    properties, dictionary = data[start], struct.unpack_from("<I", data, start + 1)[0]
    lc, lp, pb = properties % 9, properties // 9 % 5, properties // 45
    decompressor = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[{
        "id": lzma.FILTER_LZMA1, "dict_size": dictionary, "lc": lc, "lp": lp, "pb": pb}])
    try:
        return decompressor.decompress(data[start + 5:])
    except lzma.LZMAError:
        return b""


def pe_machine(path):
    """The machine field of a PE file's header, and its optional header's
    magic (0x10b PE32, 0x20b PE32+)."""
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None, None
    return struct.unpack_from("<H", data, pe + 4)[0], struct.unpack_from("<H", data, pe + 24)[0]


def check_as_shipped(work, portcheck):
    """The script as shipped, with the default 32-bit stubs: built, never run."""
    installer = os.path.join(work, "shipped", "example-setup.exe")
    os.makedirs(os.path.dirname(installer))
    built = build_installer(portcheck, {}, installer)
    check(built, "as shipped: makensis built the installer with its default stubs")
    if not built:
        return
    machine, magic = pe_machine(installer)
    print("---- as shipped: example-setup.exe, machine 0x%x, optional header 0x%x, %d bytes"
          % (machine or 0, magic or 0, os.path.getsize(installer)))
    check((machine, magic) == (0x14C, 0x10B),
          "as shipped: a 32-bit x86 installer (PE32, i386), which every NSIS has the stubs for")
    with open(portcheck, "rb") as f:
        carried = f.read() in installer_data(installer)
    check(carried, "as shipped: its compressed data holds the 64-bit portcheck.exe byte for byte")
    print("     not run: this machine cannot execute 32-bit x86 code (its kernel answers"
          " Exec format error), so Wine's 32-bit half cannot start it here")


def run_case(wine, work, programs, holder_exe, index, case):
    name, defines, (program, answers), holding, expected_exit, expected_lines, expected_runs = case
    folder = os.path.join(work, "case%d" % index)
    os.makedirs(folder)
    installer = os.path.join(folder, "example-setup.exe")
    if not build_installer(programs[program], defines, installer, target="amd64-unicode"):
        check(False, "%s: makensis built the installer" % name)
        return
    install_dir = os.path.join(folder, "installed")
    log = os.path.join(folder, "setup.log")
    runs = os.path.join(folder, "standin-runs.txt")
    if answers is not None:
        wine.env.update(PORTCHECK_STANDIN_ANSWERS=answers,
                        PORTCHECK_STANDIN_RUNS=windows_path(runs))
    holder = None
    if holding is not None:
        holder = Holder(wine, work, holder_exe, HELD_PORT, how=holding)
        check(holder.ready.startswith("ready %d" % HELD_PORT),
              "%s: the holder holds %d (%r)" % (name, HELD_PORT, holder.ready.strip()))
    try:
        # The first run makes the prefix, which takes a while.
        result = wine.run(installer, ["/S", "/LOG=" + windows_path(log),
                                      "/D=" + windows_path(install_dir)], timeout=300)
    finally:
        wine.env.pop("PORTCHECK_STANDIN_ANSWERS", None)
        wine.env.pop("PORTCHECK_STANDIN_RUNS", None)
        if holder is not None:
            holder.stop()

    print("---- %s: example-setup.exe (amd64 stubs) /S, built with %s%s, exit %d" % (
        name, " ".join("%s=%s" % d for d in defines.items()) or "the default settings",
        ", carrying the " + program + (" answering " + answers if answers is not None else ""),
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


def main(build_dir):
    portcheck = os.path.join(os.path.abspath(build_dir), "portcheck.exe")
    holder_exe = os.path.join(os.path.abspath(build_dir), "holder.exe")
    for program in (portcheck, holder_exe):
        if not os.path.isfile(program):
            print("FAIL %s missing" % program)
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
        check_as_shipped(work, portcheck)
        programs = {REAL: portcheck, STANDIN: build_standin(work), NOT_AN_EXE: not_an_exe}
        check(programs[STANDIN] is not None, "stand-in built with mingw-w64")
        for index, case in enumerate(CASES):
            if programs[case[2][0]] is not None:
                run_case(wine, work, programs, holder_exe, index, case)
    except subprocess.TimeoutExpired as timeout:
        check(False, "timed out: %s" % timeout)
    finally:
        wine.stop_server()
        shutil.rmtree(work, ignore_errors=True)
    check(not os.path.exists(work), "work folder and prefix removed")

    return summary("installer")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
