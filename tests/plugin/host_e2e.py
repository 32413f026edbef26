#!/usr/bin/python3
"""The stand-in host variants load the plug-in module the way the mail client does.

Run natively, or with --runner=wine against the Windows build.
"""
import argparse
import os
import subprocess
import sys
import tempfile

INFO = [
    "Becky2! Kondral",
    "Fenwold, Inc.",
    "2.10",
    "このプラグインはアドレス帳をFTP、HTTPサーバ上に保存し共有します。",
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--suffix", default="")
    parser.add_argument("--runner", default="")
    args = parser.parse_args()

    failures = []
    passed = 0
    data = tempfile.mkdtemp(prefix="kondral-host-")

    def host(variant, *steps, plugin=None):
        exe = os.path.join(args.bin_dir, variant + args.suffix)
        command = ([args.runner] if args.runner else []) + [
            exe, "--plugin", plugin or os.path.join(args.bin_dir, args.plugin),
            "--data", data, *steps]
        result = subprocess.run(command, capture_output=True, timeout=300)
        out = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        err = result.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        return result.returncode, out.splitlines(), err

    def check(name, condition, detail=""):
        nonlocal passed
        if condition:
            passed += 1
            print("ok   " + name)
        else:
            failures.append(name)
            print("FAIL " + name + ("\n     " + detail if detail else ""))

    rc, out, err = host("kondral-host", "info")
    check("normal host prints the information record", rc == 0 and out == INFO,
          f"rc={rc} out={out!r} err={err!r}")

    rc, out, err = host("kondral-host", "menu", "command", "setup", "pump", "10", "exit",
                        "unload", "menu")
    plugins = out.index("  Plug-ins") if "  Plug-ins" in out else -1
    check("the menu item is appended to the plug-ins sub-menu of the fifth menu",
          rc == 0 and plugins > 0 and out[plugins + 1] == "    Becky2! Kondral [40001]"
          and out[plugins - 3] == "Tools" and out.count("    Becky2! Kondral [40001]") == 2,
          f"rc={rc} out={out!r} err={err!r}")

    rc, out, err = host("kondral-host-20005", "info")
    check("a 2.00.05 host without BKA_SetStatus is accepted", rc == 0 and out == INFO,
          f"rc={rc} out={out!r} err={err!r}")

    for variant in ("kondral-host-20006-nostatus", "kondral-host-lacking"):
        rc, out, err = host(variant, "info")
        check(f"{variant}: load refused", rc == 3 and "load refused" in err and out == [],
              f"rc={rc} out={out!r} err={err!r}")

    rc, out, err = host("kondral-host", "info",
                        plugin=os.path.join(data, "no-such-plugin" + os.path.splitext(
                            args.plugin)[1]))
    check("a missing plug-in file is told apart from a refusal",
          rc == 4 and "cannot load" in err, f"rc={rc} err={err!r}")

    rc, out, err = host("kondral-host", "frobnicate")
    check("an unknown step is a usage error", rc == 2 and "frobnicate" in err,
          f"rc={rc} err={err!r}")

    rc, out, err = host("kondral-host", "pump")
    check("a step without its argument is a usage error", rc == 2, f"rc={rc} err={err!r}")

    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
