"""The jobs end to end through kondral-host: the plug-in as the client loads it, real servers.

  ftp_servers.py -- with_http_servers.py -- jobs_e2e.py --bin-dir DIR --plugin NAME
                    [--suffix .exe] [--runner wine]

The servers come from the environment the two helpers set (pyftpdlib and vsftpd, nginx and
the scripted HTTP server).
1. Every trigger, two installations and pyftpdlib: the upload button, the download at
   start-up (which uploads nothing), an upload on a change in AddrBook and in a subfolder but
   none after a same-size rewrite, the periodic download, the upload at exit.
2. One installation whose settings window is set case by case: an upload and a download with
   FTP (both servers, passive and active) and HTTP (nginx, with and without Basic
   authentication); failures with their exact boxes and the data folder left as it was; an
   archive from the server naming files outside AddrBook.
3. The exit while a job waits for a silent server (HTTP, FTP): BKC_OnExit ends it at once
   without a box, and no thread of the plug-in or its sockets is left (counted natively;
   under Wine the process's threads include Wine's own). Over HTTP the progress panel's Cancel
   first ends such a job the same way, with the window left open.
"""
import argparse
import base64
import ftplib
import io
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zipfile

ARCHIVE = "D2IzeVuve.zip"
# The boxes' texts as the host prints them: each CR LF as the two characters \n.
FTP_DOWNLOAD = ("Becky2 plug-in Kondral FtpDownload でダウンロードエラーが発生しました。\\n"
                "再度やり直してみてください。\\n")
HTTP_DOWNLOAD = ("Becky2 plug-in Kondral　でダウンロードエラーが発生しました。\\n"
                 "サーバ、パスなどを確認し再度やり直してみてください。\\n")
UNPACK = ("Becky2 plug-in Kondral でアドレス帳の解凍時にエラーが発生しました。\\n"
          "再度やり直してみてください。\\n")


def scripted_ftp(answers, unanswered=()):
    """A small FTP server on loopback that gives each verb its fixed answer (502 for others) and
    leaves the verbs in `unanswered` without one. Its port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)

    def session(conn):
        with conn, conn.makefile("rb") as lines:
            conn.sendall(b"220 ready\r\n")
            for line in lines:
                verb = line.split(b" ")[0].strip().upper()
                if verb not in unanswered:
                    conn.sendall(answers.get(verb, b"502 not implemented") + b"\r\n")

    def serve():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=session, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def blocked_data_port_ftp():
    """An FTP server whose 227 names a port where nothing listens (a firewall in the way): the
    download must show its box, not pass for "no copy on the server". Its port."""
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    # RETR is never answered: only the data connection fails.
    return scripted_ftp({b"USER": b"331 ok", b"PASS": b"230 in", b"CWD": b"250 ok",
                         b"TYPE": b"200 ok",
                         b"PASV": b"227 Entering Passive Mode (127,0,0,1,%d,%d)" % (
                             port >> 8, port & 255)}, unanswered=(b"RETR",))


def passwordless_ftp():
    """An FTP server that logs the user in on USER (230) and takes a PASS after that as out of
    sequence, as some servers for anonymous users do. Its port."""
    return scripted_ftp({b"USER": b"230 logged in, no password needed",
                         b"PASS": b"503 already logged in", b"CWD": b"250 ok",
                         b"TYPE": b"200 ok"})


class Server:
    """A place the book is kept: an FTP server's folder or an HTTP folder."""

    def __init__(self, name, kind, address, path, user="", password="", passive=True):
        self.name, self.kind, self.address, self.path = name, kind, address, path
        self.user, self.password, self.passive = user, password, passive

    def _ftp(self):
        """A client of the FTP server, logged in and in the folder."""
        host, port = self.address.rsplit(":", 1)
        ftp = ftplib.FTP()
        ftp.connect(host.strip("[]"), int(port), timeout=30)  # an IPv6 address in brackets
        ftp.login(self.user, self.password)
        ftp.cwd(self.path)
        return ftp

    def _url(self):
        return "http://%s%s%s" % (self.address, self.path, ARCHIVE)

    def _open(self, request):
        return urllib.request.urlopen(request, timeout=30)

    def fetch(self):
        """The archive the server holds, or None."""
        if self.kind == "ftp":
            ftp = self._ftp()
            try:
                out = io.BytesIO()
                ftp.retrbinary("RETR " + ARCHIVE, out.write)
                return out.getvalue()
            except ftplib.error_perm:
                return None
            finally:
                ftp.close()
        try:
            with self._open(self._request("GET")) as r:
                return r.read()
        except urllib.error.HTTPError:
            return None

    def put(self, data):
        """Stores `data` as the server's archive."""
        if self.kind == "ftp":
            ftp = self._ftp()
            try:
                ftp.storbinary("STOR " + ARCHIVE, io.BytesIO(data))
            finally:
                ftp.close()
            return
        self._open(self._request("PUT", data)).close()

    def _request(self, method, data=None):
        r = urllib.request.Request(self._url(), data=data, method=method)
        if self.user:
            token = base64.b64encode(("%s:%s" % (self.user, self.password)).encode()).decode()
            r.add_header("Authorization", "Basic " + token)
        return r


def ftp_servers():
    out = {}
    for entry in os.environ["KONDRAL_FTP_SERVERS"].split(";"):
        name, address, user, password, wrong, folder = entry.split("|")
        out[name] = Server(name, "ftp", address, folder, user, password)
        out[name].wrong = wrong
    return out


def ini_bytes(server, upload=0, start=0, auto=0, close=0):
    return ("[Setup]\r\nUserName=%s\r\nPasswd=%s\r\nChkUpload=%d\r\nChkAuto=%d\r\n"
            "ChkStart=%d\r\nChkClose=%d\r\n\r\n[Server]\r\nType=%d\r\nChkPassive=%d\r\n"
            "ServerName=%s\r\nPath=%s\r\n" %
            (server.user, server.password, upload, auto, start, close,
             0 if server.kind == "ftp" else 1, 1 if server.passive else 0, server.address,
             server.path)).encode("cp932")


def book_files(data):
    """AddrBook's files, by name relative to the data folder, with their bytes."""
    out = {}
    for d, _, fs in os.walk(os.path.join(data, "AddrBook")):
        for f in fs:
            path = os.path.join(d, f)
            with open(path, "rb") as h:
                out[os.path.relpath(path, data).replace(os.sep, "/")] = h.read()
    return out


def tree(folder):
    """Every file below `folder` with its bytes."""
    out = {}
    for d, _, fs in os.walk(folder):
        for f in fs:
            with open(os.path.join(d, f), "rb") as h:
                out[os.path.relpath(os.path.join(d, f), folder)] = h.read()
    return out


def archive_names(data):
    z = zipfile.ZipFile(io.BytesIO(data))
    return sorted(i.filename.encode("cp437").decode("cp932") if not i.flag_bits & 0x800
                  else i.filename for i in z.infolist() if not i.filename.endswith("/"))


def served(host, server, name, limit=60):
    """Whether `name` reaches the server's archive within `limit` seconds, the host serving
    its messages meanwhile; the server is looked at only when no job runs."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        host.say("pump 100")
        host.say("wait-idle 60")
        if name in archive_names(server.fetch() or b""):
            return True
    return False


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class Host:
    """A kondral-host driven step by step through --script -."""

    def __init__(self, command, env):
        self.proc = subprocess.Popen(command + ["--script", "-"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            # The Windows host ends its lines with CR LF.
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self.lines.put(None)

    def say(self, step, limit=120):
        """Runs one step: (ok, the lines it printed before its ok or error)."""
        self.proc.stdin.write((step + "\n").encode("utf-8"))
        self.proc.stdin.flush()
        out = []
        end = time.monotonic() + limit
        while True:
            try:
                got = self.lines.get(timeout=max(0.1, end - time.monotonic()))
            except queue.Empty:
                return False, out + ["<no reply to %s within %d s>" % (step, limit)]
            if got is None:
                return False, out + ["<the host ended>"]
            if got == "ok":
                return True, out
            if got.startswith("error"):
                return False, out + [got]
            out.append(got)

    def close(self, limit=60):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


def host_arguments(more=None):
    """The command line of the end-to-end scripts: (arguments, the host's command). `more`,
    optional, adds a script's own options to the parser."""
    p = argparse.ArgumentParser()
    p.add_argument("--bin-dir", required=True)
    p.add_argument("--plugin", required=True)
    p.add_argument("--suffix", default="")
    p.add_argument("--runner", default="")
    if more:
        more(p)
    args = p.parse_args()
    runner = [args.runner] if args.runner else []
    return args, runner + [os.path.join(args.bin_dir, "kondral-host" + args.suffix)]


def installations(work, names, args):
    """A plug-in folder (with the plug-in) and a data folder (with an empty AddrBook) for each
    name: the installation's folder, by name."""
    inst = {}
    for who in names:
        os.makedirs(os.path.join(work, who, "plugin"))
        os.makedirs(os.path.join(work, who, "data", "AddrBook"))
        shutil.copy(os.path.join(args.bin_dir, args.plugin), os.path.join(work, who, "plugin"))
        inst[who] = os.path.join(work, who)
    return inst


def checker(failures):
    """check(ok, what, detail): prints the outcome and collects the failures."""
    def check(ok, what, detail=None):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)
            if detail is not None:
                print("     %r" % (detail,))
    return check


def main():
    args, host_exe = host_arguments()
    ftp = ftp_servers()
    nginx = os.environ["KONDRAL_NGINX_PORT"]
    scripted = os.environ["KONDRAL_SCRIPTED_PORT"]
    work = tempfile.mkdtemp(prefix="kondral-jobs-e2e-")
    failures = []
    hosts = []
    check = checker(failures)

    inst = installations(work, "ABC", args)

    def data(who):
        return os.path.join(inst[who], "data")

    def settings(who, server, **flags):
        write(os.path.join(inst[who], "plugin", "Kondral.ini"), ini_bytes(server, **flags))

    def command(who):
        return host_exe + ["--plugin", os.path.join(inst[who], "plugin", args.plugin),
                           "--data", data(who)]

    def run(who, steps, env=None):
        return subprocess.run(command(who) + steps, env=dict(os.environ, **(env or {})),
                              capture_output=True, timeout=120)

    def start(who, env=None):
        h = Host(command(who), dict(os.environ, **(env or {})))
        hosts.append(h)
        return h

    try:
        # ---- 1. Every trigger, with pyftpdlib.
        py = ftp["pyftpdlib"]
        write(os.path.join(data("A"), "AddrBook", "山田太郎.vcf"), b"FN:yamada\r\n")
        write(os.path.join(data("A"), "AddrBook", "友人", "鈴木一郎.vcf"), b"FN:suzuki\r\n")
        settings("A", py)
        r = run("A", ["click", "BtnUpload", "wait-idle", "60", "exit"])
        check(r.returncode == 0 and b"box:" not in r.stdout, "A uploads with the button",
              r.stdout)
        check(archive_names(py.fetch() or b"") == sorted(book_files(data("A"))),
              "the server holds A's book")

        settings("B", py, upload=1, start=1)
        b = start("B", {"KONDRAL_STARTUP_DELAY_MS": "300"})
        before = py.fetch()
        ok, out = b.say("wait-idle 60")
        check(ok and book_files(data("B")) == book_files(data("A")),
              "B receives A's book at start-up", out)
        ok, out = b.say("pump 500")
        check(ok and not out and py.fetch() == before, "the download uploads nothing", out)
        write(os.path.join(data("B"), "AddrBook", "佐藤花子.vcf"), b"FN:sato\r\n")
        check(served(b, py, "AddrBook/佐藤花子.vcf"), "a contact added at B is uploaded")
        write(os.path.join(data("B"), "AddrBook", "友人", "田中.vcf"), b"FN:tanaka\r\n")
        check(served(b, py, "AddrBook/友人/田中.vcf"), "a change in a subfolder is uploaded")
        # The file's creation and its first write may each start an upload: both end first.
        b.say("pump 500")
        b.say("wait-idle 60")
        before = py.fetch()
        # In place: a rewrite through truncation is a size change for a moment.
        with open(os.path.join(data("B"), "AddrBook", "友人", "田中.vcf"), "r+b") as f:
            f.write(b"FN:tanaka\r\n")
        ok, out = b.say("pump 500")
        check(ok and not out and py.fetch() == before,
              "a rewrite with the same bytes uploads nothing", out)
        with open(os.path.join(data("B"), "AddrBook", "友人", "田中.vcf"), "r+b") as f:
            f.write(b"FN:TANAKA\r\n")
        end = time.monotonic() + 60
        while time.monotonic() < end and py.fetch() == before:
            b.say("pump 100")
            b.say("wait-idle 60")
        check(zipfile.ZipFile(io.BytesIO(py.fetch())).read("AddrBook/友人/田中.vcf".encode(
              "cp932").decode("cp437")) == b"FN:TANAKA\r\n", "a same-size edit is uploaded")
        ok, out = b.say("exit")
        check(ok and b.close() == 0, "B ends cleanly", out)

        settings("A", py, auto=1, close=1)
        write(os.path.join(data("A"), "AddrBook", "伊藤.vcf"), b"FN:ito\r\n")
        r = run("A", ["pump", "800", "wait-idle", "60", "exit"],
                {"KONDRAL_TIMER_INTERVAL_MS": "500"})
        check(r.returncode == 0 and b"box:" not in r.stdout, "A runs without a box", r.stdout)
        check(set(book_files(data("B"))) <= set(book_files(data("A"))),
              "the periodic download brings B's book to A")
        check("AddrBook/伊藤.vcf" in archive_names(py.fetch()), "A's exit uploads its book")

        # ---- 2. One installation, its window set for each case.
        c_data = data("C")
        write(os.path.join(c_data, "AddrBook", "山田太郎.vcf"), b"FN:yamada\r\n")
        write(os.path.join(c_data, "AddrBook", "友人", "鈴木一郎.vcf"), b"FN:suzuki\r\n")
        settings("C", py)
        c = start("C", {"KONDRAL_FTP_TIMEOUT_S": "5"})
        c.say("setup")

        def configure(server):
            steps = ["click RdoFtp" if server.kind == "ftp" else "click RdoHttp"]
            if server.kind == "ftp":
                ok, out = c.say("get ChkPassive")
                if ok and ("checked=1" in out[0]) != server.passive:
                    steps.append("click ChkPassive")
            # Applied (jobs use the saved settings); the click runs before the next step.
            steps += ["set EdtServer " + server.address, "set EdtPath " + server.path,
                      "set EdtUser " + server.user, "set EdtPasswd " + server.password,
                      "click BtnApply", "get FrmKondral"]
            for step in steps:
                ok, out = c.say(step)
                if not ok:
                    return out
            return None

        def job(button):
            """Clicks the button and waits for the job's end: (ok, the boxes shown)."""
            ok1, out1 = c.say("click " + button)
            ok2, out2 = c.say("wait-idle 60")
            return ok1 and ok2, [line for line in out1 + out2 if line.startswith("box: ")], \
                out1 + out2

        private = Server("nginx /private/", "http", "127.0.0.1:" + nginx, "/private/",
                         "kondral", "secret")
        round_trips = [
            Server("pyftpdlib passive", "ftp", py.address, py.path, py.user, py.password),
            Server("pyftpdlib active", "ftp", py.address, py.path, py.user, py.password,
                   passive=False),
            Server("vsftpd passive", "ftp", ftp["vsftpd"].address, ftp["vsftpd"].path,
                   ftp["vsftpd"].user, ftp["vsftpd"].password),
            Server("vsftpd active", "ftp", ftp["vsftpd"].address, ftp["vsftpd"].path,
                   ftp["vsftpd"].user, ftp["vsftpd"].password, passive=False),
            Server("nginx", "http", "127.0.0.1:" + nginx, "/"),
            private,
        ]
        # The server's address as IPv6 in brackets, where this machine has ::1.
        if os.environ.get("KONDRAL_FTP_SERVER6"):
            address6, user6, password6, folder6 = os.environ["KONDRAL_FTP_SERVER6"].split("|")
            round_trips += [
                Server("pyftpdlib on ::1 passive", "ftp", address6, folder6, user6, password6),
                Server("pyftpdlib on ::1 active", "ftp", address6, folder6, user6, password6,
                       passive=False)]
        if os.environ.get("KONDRAL_NGINX_PORT6"):
            round_trips.append(Server("nginx on ::1", "http",
                                      "[::1]:" + os.environ["KONDRAL_NGINX_PORT6"], "/"))
        mine = os.path.join(c_data, "AddrBook", "山田太郎.vcf")
        for server in round_trips:
            problem = configure(server)
            if problem:
                check(False, server.name + ": the window takes the settings", problem)
                continue
            content = ("FN:yamada " + server.name + "\r\n").encode()
            write(mine, content)
            ok, boxes, out = job("BtnUpload")
            with open(os.path.join(c_data, ARCHIVE), "rb") as f:
                local = f.read()
            check(ok and not boxes and server.fetch() == local,
                  server.name + ": the upload puts the book on the server", out)
            # The server copy is the one just sent: a download keeps the local edit.
            write(mine, b"FN:edited locally\r\n")
            ok, boxes, out = job("BtnDownload")
            with open(mine, "rb") as f:
                check(ok and not boxes and f.read() == b"FN:edited locally\r\n",
                      server.name + ": a download keeps a local edit", out)

        # Failures: one box, exactly; the data folder as it was.
        down = Server("ftp server down", "ftp", "127.0.0.1:1", py.path, py.user, py.password)
        wrong = Server("ftp wrong password", "ftp", py.address, py.path, py.user, py.wrong)
        anonymous = Server("http 401", "http", private.address, private.path)
        missing = Server("http 404", "http", private.address, "/missing/")
        blocked = Server("ftp data port refused", "ftp", "127.0.0.1:%d" % blocked_data_port_ftp(),
                         "/", "user", "pass")
        nobody = Server("ftp without a user", "ftp", py.address, py.path)
        # Each box: the job's sentence, what to check in Japanese naming the server or the URL
        # (with the server's reply), and the error as it came; * stands for any text.
        for server, box in [
            (blocked, FTP_DOWNLOAD + "サーバ 127.0.0.1:* が接続を拒否しました（Unable to establish "
                                     "data connection - *）。\\nダウンロード中にエラーが発生しました。"),
            (down, FTP_DOWNLOAD + "サーバ 127.0.0.1:1 が接続を拒否しました（*）。\\n"
                                  "Ftpサーバのオープンに失敗しました。"),
            (wrong, FTP_DOWNLOAD + "サーバ %s がログインを拒否しました（530 *）。\\n"
                                   "設定されたパスワードが不正です。" % py.address),
            (nobody, FTP_DOWNLOAD + "ユーザ名が設定されていません（何も送っていません）。\\n"
                                    "設定されたユーザが不正です。"),
            (anonymous, HTTP_DOWNLOAD + "http://%s/private/D2IzeVuve.zip がログインを拒否しました"
                                        "（401 Unauthorized）。\\nUnauthorized" % private.address),
            (missing, HTTP_DOWNLOAD + "http://%s/missing/D2IzeVuve.zip が見つかりません"
                                      "（404 Not Found）。\\nNot Found" % private.address),
        ]:
            configure(server)
            before = tree(c_data)
            ok, boxes, out = job("BtnDownload")
            pattern = ".*".join(re.escape(part) for part in ("box: " + box).split("*"))
            check(ok and len(boxes) == 1 and re.fullmatch(pattern, boxes[0]),
                  server.name + ": the box", out)
            check(tree(c_data) == before, server.name + ": the data folder as it was")

        # The connection test changes nothing; it says what it reached, or the step that
        # failed with the server's reply.
        good_ftp = Server("ftp", "ftp", py.address, py.path, py.user, py.password)
        dav = Server("nginx /dav/", "http", "127.0.0.1:" + nginx, "/dav/")
        free = Server("ftp without a password", "ftp", "127.0.0.1:%d" % passwordless_ftp(), "/",
                      "anonymous")
        for server, want in [
            (free, "box: 接続テストに成功しました。\\nサーバ 127.0.0.1:%s にログインし"
                   % free.address.split(":")[1]),
            (good_ftp, "box: 接続テストに成功しました。\\nサーバ %s にログインし、フォルダ %s に"
                       "移動できました。" % (py.address, py.path)),
            (dav, "box: 接続テストに成功しました。\\nhttp://127.0.0.1:%s/dav/D2IzeVuve.zip "
                  % nginx),
            (wrong, "box: Becky2 plug-in Kondral 接続テストでエラーが発生しました。\\n"
                    "サーバ %s がログインを拒否しました（530 " % py.address),
            # A GET cannot tell a missing folder from a missing file: said so.
            (missing, "box: 接続テストに成功しました。\\nhttp://%s/missing/D2IzeVuve.zip には"
                      "まだアドレス帳がありません。\\n最初のアップロードの前に" % private.address),
        ]:
            configure(server)
            before = tree(c_data)
            ok, boxes, out = job("BtnTest")
            check(ok and len(boxes) == 1 and boxes[0].startswith(want) and
                  tree(c_data) == before, "connection test, " + server.name, out)

        # An archive naming files outside AddrBook: refused whole.
        hostile = Server("nginx /dav/", "http", "127.0.0.1:" + nginx, "/dav/")
        configure(hostile)
        planted = "planted-%d.txt" % os.getpid()
        archive = os.path.join("C", "data", ARCHIVE)
        for bad in ["../" + planted, "AddrBook/../../" + planted, "AddrBook/../../../" + planted,
                    "AddrBook/../Kondral.ini"]:
            z = io.BytesIO()
            with zipfile.ZipFile(z, "w") as f:
                f.writestr("AddrBook/山田太郎.vcf", b"FN:replaced\r\n")
                f.writestr(zipfile.ZipInfo(bad), b"planted\r\n")
            hostile.put(z.getvalue())
            before = tree(work)
            ok, boxes, out = job("BtnDownload")
            check(ok and boxes == ["box: %sException\\nUnsafe file name in archive: \"%s\"" %
                                   (UNPACK, bad)],
                  "%s: the unpack box" % bad, out)
            after = tree(work)
            before.pop(archive, None)
            after.pop(archive, None)
            # The settings file's status line says how the job ended; the rest stays.
            settings_file = os.path.join("C", "plugin", "Kondral.ini")
            for t in (before, after):
                if settings_file in t:
                    t[settings_file] = re.sub(rb"\[Status\]\r\nLastResult=[^\r\n]*\r\n\r\n", b"",
                                             t[settings_file])
            check(after == before and not os.path.exists(os.path.join(work, "..", planted)),
                  "%s: every file as it was, nothing written anywhere" % bad,
                  sorted(k for k in set(after) | set(before) if after.get(k) != before.get(k)))

        ok, out = c.say("exit")
        check(ok and not out and c.close() == 0, "C ends cleanly", out)

        # ---- The window while the download at start-up waits: usable, counting down in the
        # status line; a button's job goes at once and replaces that download.
        settings("C", py, start=1)
        c = start("C", {"KONDRAL_STARTUP_DELAY_MS": "600000"})
        said = [c.say(step) for step in ["setup", "get LblResult", "get EdtUser",
                                          "get PnlSyori1"]]
        check(all(ok for ok, _ in said) and
              re.search(r'text="起動時のダウンロードまであと \d+ 秒"', said[1][1][0]) and
              "enabled=1" in said[2][1][0] and "visible=0" in said[3][1][0],
              "start-up delay: the window is usable and counts down", said)
        c.say("click BtnDownload")
        ok, out = c.say("wait-idle 60")
        ok2, out2 = c.say("get LblResult")
        check(ok and not [line for line in out if "box:" in line] and
              re.search(r'text="最終同期 \d\d/\d\d \d\d:\d\d ダウンロード完了（手動）"', out2[0]),
              "start-up delay: a button's download goes now, the status line says so", out + out2)
        ok, out = c.say("exit")
        check(ok and c.close() == 0, "start-up delay: the host ends at once", out)

        # ---- An automatic job failing again and again: its box once, then the status line.
        settings("C", Server("ftp server down", "ftp", "127.0.0.1:1", py.path, py.user,
                             py.password), auto=1)
        c = start("C", {"KONDRAL_TIMER_INTERVAL_MS": "200"})
        out, line = [], ""
        began = time.monotonic()
        while "失敗" not in line and time.monotonic() - began < 60:
            out += c.say("pump 200")[1]
            got = c.say("get LblResult")[1]  # a box that opened meanwhile is printed first
            out += got[:-1]
            line = got[-1]
        out += c.say("pump 3000")[1]  # many more ticks of 200 ms, each failing the same way
        out += c.say("exit")[1]
        c.close()
        shown = [entry for entry in out if entry.startswith("box: ")]
        check(len(shown) == 1 and "ダウンロード失敗（定期）" in line,
              "an automatic failure: one box, then the status line", out + [line])

        # ---- 3. The exit while a job waits for a silent server: no box, no thread left.
        silent_ftp = socket.socket()
        silent_ftp.bind(("127.0.0.1", 0))
        silent_ftp.listen(4)  # connections complete, and no greeting ever comes
        for server in [
            Server("silent http server", "http", "127.0.0.1:" + scripted, "/s/hang/"),
            Server("silent ftp server", "ftp", "127.0.0.1:%d" % silent_ftp.getsockname()[1],
                   py.path, py.user, py.password),
        ]:
            settings("C", server)
            c = start("C", {"KONDRAL_FTP_TIMEOUT_S": "60", "KONDRAL_HTTP_TIMEOUT_S": "60"})
            c.say("get FrmKondral")
            native = not args.runner
            # Natively the process's threads are counted: the host's own before the job; while
            # it waits, the worker and the socket layer's thread besides.
            baseline = threads(c.proc.pid) if native else 0
            c.say("click BtnDownload")
            ok, out = c.say("wait-idle 1")
            check(not ok and "a job still runs" in out[-1], server.name + ": the job waits", out)
            during = threads(c.proc.pid) if native else 0
            # The panel's Cancel stops it: no box, the window stays open and becomes idle.
            if server.kind == "http":
                c.say("setup")
                ok, out = c.say("click BtnSyori2Cancel")
                ok2, out2 = c.say("wait-idle 20")
                ok3, out3 = c.say("get FrmKondral")
                check(ok and ok2 and not [line for line in out + out2 if "box:" in line] and
                      "visible=1" in out3[0],
                      server.name + ": the panel's Cancel stops the job, the window stays open",
                      out + out2 + out3)
                c.say("click BtnDownload")
                ok, out = c.say("wait-idle 1")
            began = time.monotonic()
            ok, out = c.say("exit")
            took = time.monotonic() - began
            check(ok and not out and took < 30,
                  "%s: BKC_OnExit ends the job without a box (%.1f s)" % (server.name, took), out)
            if native:
                left = threads(c.proc.pid)
                check(during > baseline and left == baseline,
                      "%s: after BKC_OnExit only the host's threads (%d before the job, %d "
                      "during it, %d after)" % (server.name, baseline, during, left))
            ok, out = c.say("unload")
            check(ok and c.close() == 0, server.name + ": the host ends cleanly", out)
        silent_ftp.close()
    finally:
        for h in hosts:
            if h.proc.poll() is None:
                h.close(10)
        shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


if __name__ == "__main__":
    sys.exit(main())
