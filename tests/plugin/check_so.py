#!/usr/bin/python3
"""Kondral.so as the stand-in host sees it: its dynamic symbol table defines the fifteen BKC_*
exports and the library entry, and nothing else (no runtime, no component of the plug-in)."""
import argparse
import subprocess
import sys

from check_dll import EXPORTS

ENTRY = "KondralLibraryEntry"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", default="nm")
    parser.add_argument("library")
    args = parser.parse_args()
    text = subprocess.run([args.nm, "-D", "--defined-only", args.library], capture_output=True,
                          text=True, check=True).stdout
    # "ADDRESS TYPE NAME"; version nodes of the map file show as absolute symbols, if at all.
    names = sorted(line.split()[-1] for line in text.splitlines()
                   if line.strip() and line.split()[1] != "A")
    expected = sorted(EXPORTS + [ENTRY])
    if names != expected:
        extra = sorted(set(names) - set(expected))
        missing = sorted(set(expected) - set(names))
        print(f"FAIL dynamic symbols: {len(names)} defined; extra {extra[:20]}"
              f"{' ...' if len(extra) > 20 else ''}; missing {missing}")
        return 1
    print(f"ok   exactly the {len(EXPORTS)} exports and {ENTRY}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
