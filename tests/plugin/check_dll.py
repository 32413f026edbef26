#!/usr/bin/python3
"""Kondral.dll as the mail client and Windows see it: a 32-bit DLL whose export table holds
exactly the fifteen BKC_* names at ordinals 1 to 15 in the host's order, which imports nothing
but Windows' own DLLs, and whose version resource names the product."""
import argparse
import re
import struct
import subprocess
import sys

EXPORTS = [
    "BKC_OnStart", "BKC_OnExit", "BKC_OnMenuInit", "BKC_OnOpenFolder", "BKC_OnOpenMail",
    "BKC_OnEveryMinute", "BKC_OnOpenCompose", "BKC_OnOutgoing", "BKC_OnKeyDispatch",
    "BKC_OnRetrieve", "BKC_OnSend", "BKC_OnFinishRetrieve", "BKC_OnPlugInSetup",
    "BKC_OnPlugInInfo", "BKC_OnDragDrop",
]

# DLLs every Windows installation has; the C++ runtime must not be among the imports.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "comctl32.dll", "advapi32.dll", "shell32.dll",
    "version.dll", "oleaut32.dll", "ole32.dll", "msvcrt.dll", "ntdll.dll", "bcrypt.dll",
    "ws2_32.dll", "wsock32.dll", "shlwapi.dll", "comdlg32.dll", "secur32.dll", "crypt32.dll",
}

VERSION_STRINGS = {
    "FileVersion": "2.1.0.0",
    "ProductVersion": "2.1.0.0",
    "FileDescription": "Becky2! plug-in Kondral Ver2.10",
    "ProductName": "Becky2! plug-in Kondral Ver2.10",
    "CompanyName": "Fenwold, Inc.",
}


def objdump_checks(objdump, path, check):
    text = subprocess.run([objdump, "-p", path], capture_output=True, text=True,
                          check=True).stdout
    check("PE32 for i386", "file format pei-i386" in text)
    chars = re.search(r"^Characteristics\s+0x([0-9a-fA-F]+)", text, re.M)
    check("a DLL", chars is not None and int(chars.group(1), 16) & 0x2000 != 0)

    base = re.search(r"Ordinal Base (\d+)", text)
    table = text.split("[Ordinal/Name Pointer] Table", 1)
    names = {}
    if base and len(table) == 2:
        for line in table[1].splitlines()[1:]:
            m = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)\s*$", line)
            if not m:
                break
            names[m.group(2)] = int(m.group(1)) + int(base.group(1))
    expected = {name: i + 1 for i, name in enumerate(EXPORTS)}
    check("exactly the fifteen exports at ordinals 1 to 15", names == expected,
          f"got {sorted(names.items(), key=lambda kv: kv[1])}")

    imports = [m.lower() for m in re.findall(r"DLL Name: (\S+)", text)]
    check("imports only Windows' own DLLs", imports and set(imports) <= SYSTEM_DLLS,
          f"imports {imports}")


def read_pe_resource(data, type_id):
    """The first resource of `type_id`, as bytes."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    if struct.unpack_from("<H", data, opt)[0] != 0x10B:
        raise ValueError("not PE32")
    res_rva, res_size = struct.unpack_from("<II", data, opt + 96 + 2 * 8)
    if res_rva == 0 or res_size == 0:
        return None
    table = opt + opt_size

    def offset(rva):
        for i in range(sections):
            s = table + i * 40
            vsize, vaddr, rsize, raw = struct.unpack_from("<IIII", data, s + 8)
            if vaddr <= rva < vaddr + max(vsize, rsize):
                return rva - vaddr + raw
        raise ValueError("RVA outside every section")

    root = offset(res_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", data, directory + 12)
        for i in range(named + ids):
            yield struct.unpack_from("<II", data, directory + 16 + i * 8)

    def first_leaf(target):
        while target & 0x80000000:
            target = next(entries(root + (target & 0x7FFFFFFF)))[1]
        rva, size = struct.unpack_from("<II", data, root + target)
        return data[offset(rva):offset(rva) + size]

    for ident, target in entries(root):
        if ident == type_id:
            return first_leaf(target)
    return None


def parse_version_block(data, pos):
    """(key, value, children, end) of one version-information block."""
    length, value_length, kind = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    key_end = pos + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[pos + 6:key_end].decode("utf-16-le")
    p = (key_end + 2 + 3) & ~3
    size = value_length * 2 if kind == 1 else value_length
    value = data[p:p + size]
    p = (p + size + 3) & ~3
    children = []
    while p < end:
        child = parse_version_block(data, p)
        children.append(child)
        p = (child[3] + 3) & ~3
    return key, value, children, end


def version_checks(path, check):
    with open(path, "rb") as f:
        data = f.read()
    resource = read_pe_resource(data, 16)
    check("has a version resource", resource is not None)
    if resource is None:
        return
    key, fixed, children, _ = parse_version_block(resource, 0)
    check("VS_VERSION_INFO", key == "VS_VERSION_INFO" and len(fixed) >= 52)
    signature, _, file_ms, file_ls, prod_ms, prod_ls = struct.unpack_from("<6I", fixed, 0)
    check("fixed file and product version 2.1.0.0",
          signature == 0xFEEF04BD and (file_ms, file_ls) == (0x00020001, 0)
          and (prod_ms, prod_ls) == (0x00020001, 0),
          f"{file_ms:#x} {file_ls:#x} {prod_ms:#x} {prod_ls:#x}")
    strings = {}
    for child in children:
        if child[0] == "StringFileInfo":
            for table in child[2]:
                for name, value, _, _ in table[2]:
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
    for name, expected in VERSION_STRINGS.items():
        check(f"version string {name}", strings.get(name) == expected,
              f"got {strings.get(name)!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    parser.add_argument("dll")
    args = parser.parse_args()
    results = {"passed": 0, "failed": 0}

    def check(name, ok, detail=""):
        results["passed" if ok else "failed"] += 1
        print(("ok   " if ok else "FAIL ") + name + ("" if ok or not detail else "\n     " + detail))

    objdump_checks(args.objdump, args.dll, check)
    version_checks(args.dll, check)
    print(f"{results['passed']} passed, {results['failed']} failed")
    return 1 if results["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
