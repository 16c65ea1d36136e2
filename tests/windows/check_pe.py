#!/usr/bin/env python3
"""Reads a built portcheck.exe back and checks what Windows will see in it:
a 64-bit console program that imports only system DLLs, calls the real
IP Helper, Tool Help, heap and Winsock functions, and carries an application
manifest (resource type RT_MANIFEST, id 1) asking for asInvoker.

    check_pe.py path/to/portcheck.exe

Prints what it found; exits 1 with a FAIL line for each check that does not
hold."""

import struct
import sys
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

# DLLs every 64-bit Windows since Vista has in System32.
SYSTEM_DLLS = {"kernel32.dll", "ntdll.dll", "msvcrt.dll", "advapi32.dll", "user32.dll",
               "iphlpapi.dll", "ws2_32.dll"}

# What the scan calls, by the name it must be imported under: the 8-bit
# Tool Help entries, not the ...W ones a UNICODE build would pull in.
REQUIRED_IMPORTS = {
    "iphlpapi.dll": {"GetTcpTable2"},
    "ws2_32.dll": {"ntohs"},
    "kernel32.dll": {"CreateToolhelp32Snapshot", "Process32First", "Process32Next",
                     "CloseHandle", "GetProcessHeap", "HeapAlloc", "HeapFree"},
}
FORBIDDEN_IMPORTS = {"Process32FirstW", "Process32NextW"}

MANIFEST_NAMESPACES = ("urn:schemas-microsoft-com:asm.v3", "urn:schemas-microsoft-com:asm.v2")


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, section_count, _, _, _, optional_size,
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


def execution_level(manifest):
    """(level, uiAccess) of the manifest's requestedExecutionLevel, or None."""
    root = ElementTree.fromstring(manifest)
    for namespace in MANIFEST_NAMESPACES:
        element = root.find(".//{%s}requestedExecutionLevel" % namespace)
        if element is not None:
            return element.get("level"), element.get("uiAccess")
    return None


def main(path):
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
    wide = sorted(FORBIDDEN_IMPORTS & set().union(*imports.values())) if imports else []
    check(not wide, "8-bit Tool Help%s" % (" (imports %s)" % " ".join(wide) if wide else ""))

    manifests = [r for r in pe.resources() if r[0] == RT_MANIFEST]
    check(len(manifests) == 1, "one RT_MANIFEST resource (%d)" % len(manifests))
    if manifests:
        _, name_id, language_id, manifest = manifests[0]
        check(name_id == CREATEPROCESS_MANIFEST_RESOURCE_ID,
              "manifest resource id %s, language 0x%04x" % (name_id, language_id))
        level = execution_level(manifest)
        check(level == ("asInvoker", "false"),
              "requestedExecutionLevel level/uiAccess %s" % (level,))

    if failures:
        print("FAILED: %d check(s)" % len(failures))
        return 1
    print("all PE checks passed")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
