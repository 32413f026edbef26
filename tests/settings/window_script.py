#!/usr/bin/python3
"""The settings window driven through kondral-host's steps: the same script on both builds.

Two installations (two copies of the plug-in in their own folders), each with its own
settings file beside it. Run natively, or with --runner=wine against the Windows build.
"""
import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

CAPTION = "Becky2! plug-in Kondral Ver2.10"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--runner", default="")
    args = parser.parse_args()

    failures = []
    root = tempfile.mkdtemp(prefix="kondral-window-")
    data = os.path.join(root, "data")
    os.makedirs(data)
    installs = {}
    for name in ("A", "B"):
        folder = os.path.join(root, "install " + name)
        os.makedirs(folder)
        installs[name] = os.path.join(folder, os.path.basename(args.plugin))
        shutil.copy(args.plugin, installs[name])
    ini = {name: os.path.splitext(path)[0] + ".ini" for name, path in installs.items()}

    def host(install, lines, boxes="hold"):
        command = ([args.runner] if args.runner else []) + [
            args.host, "--plugin", installs[install], "--data", data, "--boxes", boxes,
            "--script", "-"]
        script = "".join(line + "\n" for line in lines).encode("utf-8")
        result = subprocess.run(command, input=script, capture_output=True, timeout=240)
        out = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
        return result.returncode, out, result.stderr.decode("utf-8", "replace")

    def expect(name, steps, install="A", boxes="hold"):
        """steps: (line, [expected output lines before ok/error, as regexes]) or
        (line, [...], "error: ...")."""
        lines = [s[0] for s in steps]
        rc, out, err = host(install, lines, boxes)
        wanted = []
        for step in steps:
            wanted.extend(step[1])
            wanted.append(re.escape(step[2]) if len(step) > 2 else "ok")
        good = rc == 0 and len(out) == len(wanted) and all(
            re.fullmatch(w, o) for w, o in zip(wanted, out))
        if good:
            print("ok   " + name)
        else:
            failures.append(name)
            print("FAIL " + name)
            print(f"     rc={rc} stderr={err[-2000:]!r}")
            for i in range(max(len(out), len(wanted))):
                o = out[i] if i < len(out) else "<none>"
                w = wanted[i] if i < len(wanted) else "<none>"
                mark = "  " if i < len(out) and i < len(wanted) and re.fullmatch(w, o) else "!!"
                print(f"     {mark} got {o!r}\n        want {w!r}")

    def state(name, text, checked, enabled, visible):
        return re.escape(f'{name} text="{text}" checked={checked} enabled={enabled} '
                         f'visible={visible}')

    # A stored file of installation A, in the client's code page.
    with open(ini["A"], "wb") as f:
        f.write("; by hand\r\n[setup]\r\nusername=太郎\r\nChkAuto=yes\r\nChkClose=\r\n"
                "[Server]\r\nType=2\r\nChkPassive=0\r\nServerName=old.example.jp\r\n"
                .encode("cp932"))

    expect("initial state, the file loaded into the controls, showing, FTP and HTTP", [
        ("get FrmKondral", [state("FrmKondral", CAPTION, 0, 1, 0)]),
        ("get TabServer", [state("TabServer", "サーバ設定・その他", 0, 1, 1)]),
        ("get TabSetup", [state("TabSetup", "セットアップ", 0, 1, 0)]),
        ("get PnlSyori1", [state("PnlSyori1", "", 0, 1, 1)]),
        ("get PnlSyori2", [state("PnlSyori2", "", 0, 1, 1)]),
        ("get LblStatus1", [state("LblStatus1", "", 0, 1, 1)]),
        ("get EdtUser", [state("EdtUser", "太郎", 0, 1, 1)]),
        ("get ChkAuto", [state("ChkAuto", "定期的（10分ごと）にダウンロードする", 1, 1, 1)]),
        ("get ChkAuto", [state("ChkAuto", "定期的（10分ごと）にダウンロードする", 1, 1, 1)]),
        ("get ChkUpload", [state("ChkUpload", "アドレス帳が更新されたらアップロードする", 0, 1, 1)]),
        ("get RdoHttp", [state("RdoHttp", "HTTP", 1, 1, 1)]),
        ("get RdoFtp", [state("RdoFtp", "FTP", 0, 1, 1)]),
        ("get ChkPassive", [state("ChkPassive", "Passive Mode", 0, 0, 1)]),
        ("get ChkTls", [state("ChkTls", "TLSで暗号化する", 0, 1, 1)]),
        ("get EdtServer", [state("EdtServer", "old.example.jp", 0, 1, 1)]),
        ("setup", []),
        ("get FrmKondral", [state("FrmKondral", CAPTION, 0, 1, 1)]),
        ("get TabSetup", [state("TabSetup", "セットアップ", 0, 1, 1)]),
        ("get TabServer", [state("TabServer", "サーバ設定・その他", 0, 1, 0)]),
        ("get PnlSyori1", [state("PnlSyori1", "", 0, 1, 0)]),
        ("get BtnSyori1Cancel", [state("BtnSyori1Cancel", "Cancel", 0, 1, 1)]),
        ("get BtnApply", [state("BtnApply", "適用", 0, 1, 1)]),
        ("click RdoFtp", []),
        ("get RdoHttp", [state("RdoHttp", "HTTP", 0, 1, 1)]),
        ("get ChkPassive", [state("ChkPassive", "Passive Mode", 0, 1, 1)]),
        ("click ChkPassive", []),
        ("click RdoHttp", []),
        ("get ChkPassive", [state("ChkPassive", "Passive Mode", 1, 0, 1)]),
        ("click ChkPassive", [], "error: ChkPassive is disabled"),
        # TLS is for both types.
        ("click ChkTls", []),
        ("get ChkTls", [state("ChkTls", "TLSで暗号化する", 1, 1, 1)]),
        ("click RdoFtp", []),
        ("set EdtServer ftp.example.jp:2121", []),
        ("set EdtPath /共有 フォルダ/", []),
        ("set EdtPasswd  p w ", []),
        ("get EdtPath", [state("EdtPath", "/共有 フォルダ/", 0, 1, 1)]),
        ("click ChkClose", []),
        ("click BtnApply", []),
        ("get FrmKondral", [state("FrmKondral", CAPTION, 0, 1, 1)]),
        # Clearing asks first, naming the server and the path; No clears nothing.
        ("click BtnClear", []),
        ("wait-box 20", []),
        ("boxes", [re.escape("box: サーバ上のアドレス帳をクリアしますか？\\nサーバ: "
                             "ftp.example.jp:2121　パス: /共有 フォルダ/")]),
        ("answer no", []),
        ("wait-idle 5", []),
        ("get FrmKondral", [state("FrmKondral", CAPTION, 0, 1, 1)]),
        ("set EdtUser 次郎", []),
        ("click BtnCancel", []),
        ("get FrmKondral", [state("FrmKondral", CAPTION, 0, 1, 0)]),
        ("get EdtUser", [state("EdtUser", "太郎", 0, 1, 1)]),
        ("command", []),
        ("command", []),
        ("get FrmKondral", [state("FrmKondral", CAPTION, 0, 1, 1)]),
        ("wait-idle 5", []),
        ("boxes", []),
        ("dismiss", [], "error: no message box is open"),
        ("get NoSuch", [], "error: no control NoSuch"),
        ("get LblStatus2", [state("LblStatus2", "", 0, 1, 1)]),
        ("frobnicate", [], "error: unknown step: frobnicate"),
    ])
    # Apply wrote the controls of that moment (Cancel wrote nothing); a value with spaces at
    # its ends is quoted so that it reads back whole.
    expected = ("[setup]\r\nusername=太郎\r\nChkAuto=1\r\nChkClose=0\r\nPasswd=\" p w \"\r\n"
                "ChkUpload=0\r\nChkStart=0\r\n\r\n"
                "[Server]\r\nType=0\r\nChkPassive=1\r\nServerName=ftp.example.jp:2121\r\n"
                "ChkTls=1\r\nPath=/共有 フォルダ/\r\n\r\n").encode("cp932")
    with open(ini["A"], "rb") as f:
        got = f.read()
    if got != expected:
        failures.append("Apply's bytes")
        print(f"FAIL Apply's bytes\n     got  {got!r}\n     want {expected!r}")
    else:
        print("ok   Apply's bytes")

    # A read-only file: OK keeps the window open behind its box, Apply shows the message.
    os.chmod(ini["A"], stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
    failed = r"Cannot create file .*Kondral\.ini"
    expect("a read-only file: the save error boxes, the window stays", [
        ("setup", []),
        ("click BtnOk", []),
        ("wait-box 20", []),
        ("boxes", ["box: Becky2 plug-in Kondral の設定保存中にエラーが発生しました。"
                   r"\\nEFCreateError\\n" + failed]),
        ("dismiss", []),
        ("get FrmKondral", [state("FrmKondral", CAPTION, 0, 1, 1)]),
        ("click BtnApply", []),
        ("wait-box 20", []),
        ("boxes", ["box: " + failed + r"\."]),
        ("dismiss", []),
        ("get FrmKondral", [state("FrmKondral", CAPTION, 0, 1, 1)]),
    ])
    expect("boxes answered at once are printed", [
        ("setup", []),
        ("click BtnApply", []),
        ("wait-box 20", ["box: " + failed + r"\."]),
        ("boxes", []),
    ], boxes="auto")
    with open(ini["A"], "rb") as f:
        if f.read() != expected:
            failures.append("read-only file unchanged")
            print("FAIL the read-only file changed")

    # The second installation has a file of its own.
    expect("a second installation keeps its own file", [
        ("get EdtUser", [state("EdtUser", "", 0, 1, 1)]),
        ("setup", []),
        ("set EdtUser hanako", []),
        ("click BtnOk", []),
        ("get FrmKondral", [state("FrmKondral", CAPTION, 0, 1, 0)]),
    ], install="B")
    with open(ini["B"], "rb") as f:
        got = f.read()
    want = (b"[Setup]\r\nUserName=hanako\r\nPasswd=\r\nChkUpload=0\r\nChkAuto=0\r\nChkStart=0\r\n"
            b"ChkClose=0\r\n\r\n[Server]\r\nType=0\r\nChkPassive=0\r\nServerName=\r\nPath=\r\n\r\n")
    if got != want:
        failures.append("B's bytes")
        print(f"FAIL B's bytes\n     got  {got!r}\n     want {want!r}")

    # A file an editor saved as UTF-8 with a byte-order mark: every setting is read.
    with open(ini["B"], "wb") as f:
        f.write("\ufeff[Setup]\r\nUserName=花子\r\nPasswd=\" secret \"\r\nChkAuto=1\r\n"
                "[Server]\r\nPath=/共有/\r\n".encode("utf-8"))
    expect("a UTF-8 file with a byte-order mark", [
        ("get EdtUser", [state("EdtUser", "花子", 0, 1, 1)]),
        ("get EdtPasswd", [state("EdtPasswd", " secret ", 0, 1, 1)]),
        ("get ChkAuto", [state("ChkAuto", "定期的（10分ごと）にダウンロードする", 1, 1, 1)]),
        ("get EdtPath", [state("EdtPath", "/共有/", 0, 1, 1)]),
    ], install="B")

    os.chmod(ini["A"], stat.S_IRUSR | stat.S_IWUSR)
    shutil.rmtree(root, ignore_errors=True)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
