#!/usr/bin/env python3
"""Reads a built portcheck.exe back and checks what Windows will see in it:
a 64-bit console program that imports only system DLLs, calls the real
IP Helper (both TCP tables), Tool Help, heap and Winsock functions (the
bind probe's among them, and never setsockopt nor listen), and carries an application
manifest (resource type RT_MANIFEST, id 1) asking for asInvoker and a version
resource (RT_VERSION) with the project's version, description and copyright,
its product version naming the commit; the string "portcheck version X
(commit C)" every build carries; and a PE time stamp that is the commit's
time (SOURCE_DATE_EPOCH when set), not the link's.

    check_pe.py [--version X.Y.Z] path/to/portcheck.exe

The version expected is X.Y.Z when given, else the one project() sets in
CMakeLists.txt; the description is project()'s DESCRIPTION (with a capital
first letter) and the copyright the Copyright line of LICENSE; the commit,
its time and whether the tree has uncommitted changes are what
cmake/source_identity.cmake says of this source tree (the build's own
answer; a tree with uncommitted changes expects ", modified" in the texts
and the private-build flag with its PrivateBuild text). Prints what it
found; exits 1 with a FAIL line for each check that does not hold."""

import argparse
import os
import re
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000
PE32_PLUS_MAGIC = 0x20B
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
IMPORT_DIRECTORY = 1
RESOURCE_DIRECTORY = 2
RT_MANIFEST = 24
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1
RT_VERSION = 16
VS_VERSION_INFO = 1
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
VS_FF_DEBUG_PRERELEASE_PRIVATE_SPECIAL_PATCHED = 0x3F
VS_FF_PRIVATEBUILD = 0x08
VOS_NT_WINDOWS32 = 0x00040004
VFT_APP = 1
LANGUAGE_US_ENGLISH = 0x0409
CODE_PAGE_UNICODE = 1200

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# DLLs every 64-bit Windows since Vista has in System32.
SYSTEM_DLLS = {"kernel32.dll", "ntdll.dll", "msvcrt.dll", "advapi32.dll", "user32.dll",
               "iphlpapi.dll", "ws2_32.dll"}

# What the scan calls, by the name it must be imported under: the 16-bit
# Tool Help entries, whose names are converted exactly to UTF-8, never the
# 8-bit ones that pass names through the ANSI code page with best-fit
# mapping; and the bind probe's Winsock calls (src/windows/port_probe.cc).
# The probe sets no socket option (SO_REUSEADDR would let it bind a port
# another socket holds) and never listens, so neither setsockopt nor listen
# may be imported.
REQUIRED_IMPORTS = {
    "iphlpapi.dll": {"GetTcpTable2", "GetTcp6Table2"},
    "ws2_32.dll": {"ntohs", "htons", "WSAStartup", "WSACleanup", "WSASocketW", "bind",
                   "closesocket", "WSAGetLastError"},
    "kernel32.dll": {"CreateToolhelp32Snapshot", "Process32FirstW", "Process32NextW",
                     "CloseHandle", "GetProcessHeap", "HeapAlloc", "HeapFree",
                     "WideCharToMultiByte"},
}
FORBIDDEN_IMPORTS = {"Process32First", "Process32Next", "setsockopt", "listen"}

MANIFEST_NAMESPACES = ("urn:schemas-microsoft-com:asm.v3", "urn:schemas-microsoft-com:asm.v2")


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, section_count, self.timestamp, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        if self.magic != PE32_PLUS_MAGIC:
            self.subsystem = None
            self.directories = []
        else:
            self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
            directory_count = struct.unpack_from("<I", data, optional + 108)[0]
            self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i)
                                for i in range(directory_count)]
        self.sections = []
        table = optional + optional_size
        for i in range(section_count):
            virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from(
                "<IIII", data, table + 40 * i + 8)
            self.sections.append((virtual_address, max(virtual_size, raw_size), raw_offset))

    def offset(self, rva):
        for virtual_address, size, raw_offset in self.sections:
            if virtual_address <= rva < virtual_address + size:
                return raw_offset + rva - virtual_address
        raise ValueError("address 0x%x is in no section" % rva)

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def directory(self, index):
        if index >= len(self.directories):
            return 0, 0
        return self.directories[index]

    def imports(self):
        """{dll name in lower case: set of function names (or #ordinal)}"""
        result = {}
        rva, _ = self.directory(IMPORT_DIRECTORY)
        if rva == 0:
            return result
        descriptor = self.offset(rva)
        while True:
            lookup, _, _, name, first_thunk = struct.unpack_from("<IIIII", self.data, descriptor)
            if name == 0:
                return result
            functions = result.setdefault(self.c_string(name).lower(), set())
            thunk = self.offset(lookup or first_thunk)
            while True:
                entry = struct.unpack_from("<Q", self.data, thunk)[0]
                if entry == 0:
                    break
                if entry & (1 << 63):
                    functions.add("#%d" % (entry & 0xFFFF))
                else:
                    functions.add(self.c_string((entry & 0x7FFFFFFF) + 2))
                thunk += 8
            descriptor += 20

    def resources(self):
        """[(type id, name id, language id, data bytes)]; named entries as str"""
        rva, _ = self.directory(RESOURCE_DIRECTORY)
        if rva == 0:
            return []
        base = self.offset(rva)

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + numbered):
                key, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                if key & 0x80000000:
                    at = base + (key & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", self.data, at)[0]
                    key = self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
                yield key, target

        found = []
        for type_id, names in entries(0):
            for name_id, languages in entries(names & 0x7FFFFFFF):
                for language_id, leaf in entries(languages & 0x7FFFFFFF):
                    data_rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(data_rva)
                    found.append((type_id, name_id, language_id, self.data[start:start + size]))
        return found


def align4(offset):
    return (offset + 3) & ~3


def version_node(data, offset=0):
    """One node of a version resource (VS_VERSIONINFO, StringFileInfo,
    StringTable, String, VarFileInfo, Var) at offset, offsets counted from
    the resource's start: (key, value, children). A text value (type 1) is
    returned as str without its NUL, a binary one as bytes."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    if length < 6 or offset + length > len(data):
        raise ValueError("version node at %d: length %d out of bounds" % (offset, length))
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end >= end:
            raise ValueError("version node at %d: key without its NUL" % offset)
    key = data[offset + 6:key_end].decode("utf-16-le")
    position = align4(key_end + 2)
    if value_type == 1:
        value = data[position:position + 2 * value_length].decode("utf-16-le").rstrip("\0")
        position += 2 * value_length
    else:
        value = data[position:position + value_length]
        position += value_length
    children = []
    position = align4(position)
    while position < end:
        child_length = struct.unpack_from("<H", data, position)[0]
        if child_length == 0:
            break
        children.append(version_node(data, position))
        position = align4(position + child_length)
    return key, value, children


def version_info(resource):
    """{"fixed": VS_FIXEDFILEINFO fields, "strings": {table key: {name: text}},
    "translations": [(language, code page)]} of an RT_VERSION resource."""
    key, value, children = version_node(resource)
    if key != "VS_VERSION_INFO":
        raise ValueError("version resource starts with %r" % key)
    fields = ("signature", "struc_version", "file_version_ms", "file_version_ls",
              "product_version_ms", "product_version_ls", "file_flags_mask", "file_flags",
              "file_os", "file_type", "file_subtype", "file_date_ms", "file_date_ls")
    fixed = dict(zip(fields, struct.unpack_from("<13I", value))) if len(value) >= 52 else {}
    strings, translations = {}, []
    for block_key, _, block_children in children:
        if block_key == "StringFileInfo":
            for table_key, _, entries in block_children:
                strings[table_key.upper()] = {name: text for name, text, _ in entries}
        elif block_key == "VarFileInfo":
            for var_key, var_value, _ in block_children:
                if var_key == "Translation":
                    translations += [struct.unpack_from("<HH", var_value, i)
                                     for i in range(0, len(var_value) - 3, 4)]
    return {"fixed": fixed, "strings": strings, "translations": translations}


def project_facts():
    """(version, description) from project() in CMakeLists.txt and the
    Copyright line of LICENSE."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as cmake:
        project = re.search(r"project\(portcheck\b([^)]*)\)", cmake.read()).group(1)
    version = re.search(r"\bVERSION\s+([0-9.]+)", project).group(1)
    description = re.search(r'\bDESCRIPTION\s+"([^"]*)"', project).group(1)
    with open(os.path.join(SOURCE_DIR, "LICENSE")) as license_file:
        copyright_line = next(line.strip() for line in license_file
                              if line.startswith("Copyright "))
    return version, description, copyright_line


def packed_version(text):
    """"1.2.3" as the two 32-bit halves of a four-part Windows version."""
    parts = [int(part) for part in text.split(".")] + [0, 0, 0]
    return (parts[0] << 16 | parts[1], parts[2] << 16 | parts[3])


def execution_level(manifest):
    """(level, uiAccess) of the manifest's requestedExecutionLevel, or None."""
    root = ElementTree.fromstring(manifest)
    for namespace in MANIFEST_NAMESPACES:
        element = root.find(".//{%s}requestedExecutionLevel" % namespace)
        if element is not None:
            return element.get("level"), element.get("uiAccess")
    return None


def source_identity():
    """(commit, commit time, modified) of the source tree, as the build
    finds them (cmake/source_identity.cmake): ("unknown", 0, False) when it
    cannot tell."""
    result = subprocess.run(["cmake", "-DSOURCE_DIR=" + SOURCE_DIR, "-P",
                             os.path.join(SOURCE_DIR, "cmake", "source_identity.cmake")],
                            stdout=subprocess.PIPE, check=True, timeout=60)
    commit, commit_time, modified = result.stdout.decode().split()
    return commit, int(commit_time), modified == "1"


def main(path, expected_version=None):
    version, description, copyright_line = project_facts()
    if expected_version:
        version = expected_version
    commit, commit_time, modified = source_identity()
    # What the build writes (cmake/build_identity_files.cmake).
    version_text = "%s (commit %s%s)" % (version, commit[:12], ", modified" if modified else "")
    print("source tree: commit %s, time %d%s" % (commit, commit_time,
                                                 ", uncommitted changes" if modified else ""))
    with open(path, "rb") as exe:
        data = exe.read()
    pe = PeFile(data)
    failures = []

    def check(ok, what):
        print("%s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            failures.append(what)

    print("%s: %d bytes" % (path, len(data)))
    check(pe.machine == IMAGE_FILE_MACHINE_AMD64, "machine x86-64 (0x%04x)" % pe.machine)
    check(pe.magic == PE32_PLUS_MAGIC, "optional header PE32+ (magic 0x%03x)" % pe.magic)
    check(pe.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE
          and not pe.characteristics & IMAGE_FILE_DLL,
          "an executable, not a DLL (characteristics 0x%04x)" % pe.characteristics)
    check(pe.subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI, "console subsystem (%s)" % pe.subsystem)

    imports = pe.imports()
    print("     imports: %s" % ", ".join(sorted(imports)))
    foreign = sorted(set(imports) - SYSTEM_DLLS)
    check(imports and not foreign, "only system DLLs imported%s"
          % (" (not: %s)" % ", ".join(foreign) if foreign else ""))
    for dll, functions in sorted(REQUIRED_IMPORTS.items()):
        missing = sorted(functions - imports.get(dll, set()))
        check(not missing, "%s: %s%s" % (dll, " ".join(sorted(functions)),
                                         " (missing: %s)" % " ".join(missing) if missing else ""))
    narrow = sorted(FORBIDDEN_IMPORTS & set().union(*imports.values())) if imports else []
    check(not narrow, "no 8-bit Tool Help, no setsockopt, no listen%s"
          % (" (imports %s)" % " ".join(narrow) if narrow else ""))

    manifests = [r for r in pe.resources() if r[0] == RT_MANIFEST]
    check(len(manifests) == 1, "one RT_MANIFEST resource (%d)" % len(manifests))
    if manifests:
        _, name_id, language_id, manifest = manifests[0]
        check(name_id == CREATEPROCESS_MANIFEST_RESOURCE_ID,
              "manifest resource id %s, language 0x%04x" % (name_id, language_id))
        level = execution_level(manifest)
        check(level == ("asInvoker", "false"),
              "requestedExecutionLevel level/uiAccess %s" % (level,))

    versions = [r for r in pe.resources() if r[0] == RT_VERSION]
    check(len(versions) == 1, "one RT_VERSION resource (%d)" % len(versions))
    if versions:
        _, name_id, _, resource = versions[0]
        check(name_id == VS_VERSION_INFO, "version resource id %s" % name_id)
        info = version_info(resource)
        fixed = info["fixed"]
        check(fixed.get("signature") == VS_FIXEDFILEINFO_SIGNATURE,
              "VS_FIXEDFILEINFO signature 0x%08x" % fixed.get("signature", 0))
        want = packed_version(version)
        for what in ("file", "product"):
            found = (fixed.get(what + "_version_ms", 0), fixed.get(what + "_version_ls", 0))
            check(found == want, "fixed %s version %d.%d.%d.%d, expected %s" % (
                what, found[0] >> 16, found[0] & 0xFFFF, found[1] >> 16, found[1] & 0xFFFF,
                version))
        flags = fixed.get("file_flags", 0) & VS_FF_DEBUG_PRERELEASE_PRIVATE_SPECIAL_PATCHED
        if modified:
            check(flags == VS_FF_PRIVATEBUILD,
                  "the private build flag alone, for uncommitted changes (0x%x)" % flags)
        else:
            check(flags == 0, "no debug, prerelease or private build flag (0x%x)" % flags)
        check(fixed.get("file_os") == VOS_NT_WINDOWS32 and fixed.get("file_type") == VFT_APP,
              "an application for Windows NT (os 0x%x, type %s)"
              % (fixed.get("file_os", 0), fixed.get("file_type")))
        table_key = "%04X%04X" % (LANGUAGE_US_ENGLISH, CODE_PAGE_UNICODE)
        check(info["translations"] == [(LANGUAGE_US_ENGLISH, CODE_PAGE_UNICODE)]
              and list(info["strings"]) == [table_key],
              "one string table %s, declared in VarFileInfo (tables %s, translations %s)"
              % (table_key, list(info["strings"]), info["translations"]))
        strings = info["strings"].get(table_key, {})
        expected = {
            "FileVersion": version,
            "ProductVersion": version_text,
            "FileDescription": description[:1].upper() + description[1:],
            "ProductName": "portcheck",
            "InternalName": "portcheck",
            "OriginalFilename": "portcheck.exe",
            "LegalCopyright": copyright_line,
            # The copyright holder: what Explorer shows as the company.
            "CompanyName": re.sub(r"^Copyright +(\([cC]\) +)?[0-9][0-9, -]* +", "",
                                  copyright_line),
        }
        if modified:
            expected["PrivateBuild"] = "uncommitted changes to commit %s" % commit[:12]
        for name, text in expected.items():
            check(strings.get(name) == text, "%s %r" % (name, strings.get(name)))
        unexpected = sorted(set(strings) - set(expected))
        check(not unexpected, "no other version text%s"
              % (" (%s)" % ", ".join(unexpected) if unexpected else ""))

    # The one string that names the program, its version and the commit in
    # every build, Linux and Windows alike (src/version.cc).
    found = sorted(set(re.findall(rb"portcheck version [^\0]*", data)))
    check(found == [b"portcheck version " + version_text.encode()],
          "identifying string 'portcheck version %s' (%s)"
          % (version_text, b", ".join(found).decode(errors="replace") or "none"))

    # Every build of a commit is the same exe: the header's time stamp is
    # the commit's (or SOURCE_DATE_EPOCH), never the time of the link.
    if os.environ.get("SOURCE_DATE_EPOCH"):
        commit_time = int(os.environ["SOURCE_DATE_EPOCH"])
    check(pe.timestamp == commit_time, "PE time stamp %d is the commit's %d (%s)" % (
        pe.timestamp, commit_time,
        time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(pe.timestamp))))

    if failures:
        print("FAILED: %d check(s)" % len(failures))
        return 1
    print("all PE checks passed")
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", help="version expected in the version resource")
    parser.add_argument("exe")
    arguments = parser.parse_args()
    sys.exit(main(arguments.exe, arguments.version))
