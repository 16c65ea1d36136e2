#!/usr/bin/env python3
"""Signs portcheck.exe as an installer author would sign it with their own
certificate, here a throwaway self-signed code signing certificate made with
openssl: osslsigncode signs it (Authenticode, SHA-256), verifies the
signature against that certificate, sees a changed byte break it, and the
signed exe then runs under Wine as the unsigned one does.

    signing_test.py build-windows

The folder must hold portcheck.exe, which is left as it is. Prints the
commands and what they answered. Exits 1 when any check fails."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from harness import Wine, check, private_network, summary, text  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def run(command, work):
    result = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=120)
    output = result.stdout.decode(errors="replace")
    print("---- %s (exit %d)" % (" ".join(command), result.returncode))
    for line in output.splitlines():
        if line.strip() and not re.fullmatch(r"[.+*\-]+", line.strip()):  # openssl's progress dots
            print("     " + line)
    return result.returncode, output


def main(build_dir):
    exe = os.path.join(os.path.abspath(build_dir), "portcheck.exe")
    if not os.path.isfile(exe):
        print("FAIL portcheck.exe missing in %s" % build_dir)
        return 1
    print("     network: %s" % private_network())
    work = tempfile.mkdtemp(prefix="portcheck-signing-")
    wine = Wine(work, os.path.join(work, "prefix"))
    try:
        status, _ = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                         "-keyout", "key.pem", "-out", "cert.pem", "-days", "2",
                         "-subj", "/CN=portcheck throwaway test signer",
                         "-addext", "extendedKeyUsage=codeSigning"], work)
        check(status == 0, "openssl made a throwaway code signing certificate")

        status, _ = run(["osslsigncode", "sign", "-certs", "cert.pem", "-key", "key.pem",
                         "-h", "sha256", "-n", "portcheck", "-in", exe,
                         "-out", "portcheck-signed.exe"], work)
        signed = os.path.join(work, "portcheck-signed.exe")
        check(status == 0 and os.path.isfile(signed), "osslsigncode signed a copy of the exe")

        status, output = run(["osslsigncode", "verify", "-CAfile", "cert.pem",
                              "-in", "portcheck-signed.exe"], work)
        check(status == 0 and re.search(r"Signature verification: ok", output) is not None,
              "osslsigncode verify: the signature holds against the certificate")
        check("portcheck throwaway test signer" in output, "the signer is the throwaway certificate")

        # A changed byte inside the signed part must break the signature.
        with open(signed, "rb") as f:
            data = bytearray(f.read())
        data[0x400] ^= 0xFF
        with open(os.path.join(work, "portcheck-changed.exe"), "wb") as f:
            f.write(data)
        status, output = run(["osslsigncode", "verify", "-CAfile", "cert.pem",
                              "-in", "portcheck-changed.exe"], work)
        check(status != 0, "osslsigncode verify refuses the exe with one byte changed")

        status, _ = run([sys.executable, os.path.join(HERE, "check_pe.py"), signed], work)
        check(status == 0, "the signed exe passes every check of check_pe.py")

        # The signed exe under Wine: the usage answer and a full run.
        usage = wine.run(signed, [], timeout=300)  # the first run makes the prefix
        print("---- wine portcheck-signed.exe (exit %d): %r" % (usage.returncode,
                                                               text(usage.stdout)[:60]))
        check(usage.returncode == 255 and text(usage.stdout).startswith("Usage: "),
              "signed exe under Wine with no arguments: the usage text, -1 (255 here)")
        full = wine.run(signed, [41000, 41010, 41020, 2, "myservice.exe"], timeout=120)
        print("---- wine portcheck-signed.exe 41000 41010 41020 2 myservice.exe (exit %d): %r"
              % (full.returncode, text(full.stdout)))
        check(full.returncode == 0 and text(full.stdout) == "Result: 0\n",
              "signed exe under Wine reads the table and answers Result: 0")
    except subprocess.TimeoutExpired as timeout:
        check(False, "timed out: %s" % timeout)
    finally:
        wine.stop_server()
        shutil.rmtree(work, ignore_errors=True)

    return summary("signing")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
