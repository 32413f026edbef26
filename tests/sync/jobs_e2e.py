"""The jobs end to end through kondral-host: two installations and pyftpdlib on loopback.

  jobs_e2e.py --bin-dir DIR --plugin NAME [--suffix .exe] [--runner wine]

Every trigger with FTP: the upload button, the download at start-up, an upload on a change
(in AddrBook and a subfolder), the periodic download, the upload at exit; a wrong password
shows the download job's box.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

PYTHON = "/usr/bin/python3"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def ini(path, port, password="secret", upload=0, start=0, auto=0, close=0):
    with open(path, "wb") as f:
        f.write(("[Setup]\r\nUserName=kondral\r\nPasswd=%s\r\nChkUpload=%d\r\nChkAuto=%d\r\n"
                 "ChkStart=%d\r\nChkClose=%d\r\n\r\n[Server]\r\nType=0\r\nChkPassive=1\r\n"
                 "ServerName=127.0.0.1:%d\r\nPath=book\r\n" %
                 (password, upload, auto, start, close, port)).encode("cp932"))


def files(folder):
    out = []
    for d, _, fs in os.walk(os.path.join(folder, "AddrBook")):
        out += [os.path.relpath(os.path.join(d, f), folder).replace(os.sep, "/") for f in fs]
    return sorted(out)


def server_files(work):
    z = zipfile.ZipFile(os.path.join(work, "ftp", "book", "D2IzeVuve.zip"))
    return sorted(i.filename.encode("cp437").decode("cp932") if not i.flag_bits & 0x800
                  else i.filename for i in z.infolist() if not i.filename.endswith("/"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin-dir", required=True)
    p.add_argument("--plugin", required=True)
    p.add_argument("--suffix", default="")
    p.add_argument("--runner", default="")
    args = p.parse_args()
    host = ([args.runner] if args.runner else []) + [
        os.path.join(args.bin_dir, "kondral-host" + args.suffix)]
    work = tempfile.mkdtemp(prefix="kondral-jobs-e2e-")
    port = free_port()
    os.makedirs(os.path.join(work, "ftp", "book"))
    ftp = subprocess.Popen([PYTHON, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(port),
                            "-u", "kondral", "-P", "secret", "-d", os.path.join(work, "ftp"),
                            "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                time.sleep(0.05)
        inst = {}
        for who in "AB":
            os.makedirs(os.path.join(work, who, "plugin"))
            os.makedirs(os.path.join(work, who, "data", "AddrBook"))
            shutil.copy(os.path.join(args.bin_dir, args.plugin), os.path.join(work, who, "plugin"))
            inst[who] = os.path.join(work, who)
        a_data = os.path.join(inst["A"], "data")
        b_data = os.path.join(inst["B"], "data")
        os.makedirs(os.path.join(a_data, "AddrBook", "友人"))
        with open(os.path.join(a_data, "AddrBook", "山田太郎.vcf"), "wb") as f:
            f.write(b"FN:yamada\r\n")
        with open(os.path.join(a_data, "AddrBook", "友人", "鈴木一郎.vcf"), "wb") as f:
            f.write(b"FN:suzuki\r\n")

        def run(who, steps, env=None, stdin=None):
            e = dict(os.environ)
            e.update(env or {})
            cmd = host + ["--plugin", os.path.join(inst[who], "plugin", args.plugin),
                          "--data", os.path.join(inst[who], "data")] + steps
            return subprocess.run(cmd, env=e, input=stdin, capture_output=True, timeout=120)

        # The button.
        ini(os.path.join(inst["A"], "plugin", "Kondral.ini"), port)
        r = run("A", ["click", "BtnUpload", "wait-idle", "60", "exit"])
        check(r.returncode == 0 and b"box:" not in r.stdout, "A uploads with the button")
        check(server_files(work) == files(a_data), "the server holds A's book")

        # The download at start-up, then a change in B's book and in a subfolder.
        ini(os.path.join(inst["B"], "plugin", "Kondral.ini"), port, upload=1, start=1)
        proc = subprocess.Popen(
            host + ["--plugin", os.path.join(inst["B"], "plugin", args.plugin),
                    "--data", b_data, "--script", "-"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=dict(os.environ, KONDRAL_STARTUP_DELAY_MS="300"))

        def say(line):
            proc.stdin.write((line + "\n").encode())
            proc.stdin.flush()
            out = []
            while True:
                got = proc.stdout.readline().decode("utf-8", "replace").rstrip("\r\n")
                out.append(got)
                if got == "ok" or got.startswith("error") or got == "":
                    return out

        say("wait-idle 60")
        check(files(b_data) == files(a_data), "B receives A's book at start-up")
        with open(os.path.join(b_data, "AddrBook", "佐藤花子.vcf"), "wb") as f:
            f.write(b"FN:sato\r\n")
        say("pump 300")
        say("wait-idle 60")
        check("AddrBook/佐藤花子.vcf" in server_files(work), "a contact added at B is uploaded")
        with open(os.path.join(b_data, "AddrBook", "友人", "田中.vcf"), "wb") as f:
            f.write(b"FN:tanaka\r\n")
        say("pump 300")
        say("wait-idle 60")
        check("AddrBook/友人/田中.vcf" in server_files(work), "a change in a subfolder is uploaded")
        say("exit")
        proc.stdin.close()
        proc.wait(60)
        check(proc.returncode == 0, "B ends cleanly")

        # The periodic download, then the upload at exit.
        ini(os.path.join(inst["A"], "plugin", "Kondral.ini"), port, auto=1, close=1)
        with open(os.path.join(a_data, "AddrBook", "伊藤.vcf"), "wb") as f:
            f.write(b"FN:ito\r\n")
        r = run("A", ["pump", "800", "wait-idle", "60", "exit"],
                env={"KONDRAL_TIMER_INTERVAL_MS": "500"})
        check(r.returncode == 0 and b"box:" not in r.stdout, "A runs without a box")
        check(set(files(b_data)) <= set(files(a_data)), "the periodic download brings B's book to A")
        check("AddrBook/伊藤.vcf" in server_files(work), "A's exit uploads its book")

        # A wrong password: the download job's box.
        ini(os.path.join(inst["A"], "plugin", "Kondral.ini"), port, password="wrong")
        r = run("A", ["click", "BtnDownload", "wait-idle", "60", "exit"],
                env={"KONDRAL_FTP_TIMEOUT_S": "5"})
        out = r.stdout.decode("utf-8", "replace")
        check("FtpDownload でダウンロードエラーが発生しました。" in out and
              "設定されたパスワードが不正です。" in out, "a wrong password shows the download box")
    finally:
        ftp.terminate()
        ftp.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
