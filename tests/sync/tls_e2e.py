"""The jobs over TLS end to end through kondral-host: the plug-in as the client loads it.

  ftp_servers.py --tls [--tls-no-reuse] -- with_http_servers.py -- tls_e2e.py
      --bin-dir DIR --plugin NAME [--suffix .exe] [--runner wine]

1. Two installations share a book through vsftpd with explicit TLS (login and data in TLS,
   natively also the data connections resuming the session) and through nginx's https, the
   test CA trusted through KONDRAL_CA_FILE; the server's copy, read with Python's own TLS,
   is the book.
2. Refusals, each with its reason in the box and nothing stored: a certificate for another
   name, an expired one, a server that refuses AUTH TLS.
3. A certificate nobody vouches for: the button job asks with its fingerprint; No stores
   nothing, Yes stores TlsPin and the job goes through; an automatic job with the pin works,
   and another certificate under that pin, however valid, is refused without a question.
"""
import ftplib
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jobs_e2e import (ARCHIVE, Host, Server, archive_names, book_files,  # noqa: E402
                      checker, host_arguments, installations, write)


class ResumingFtpTls(ftplib.FTP_TLS):
    """Python's FTP over TLS with each data connection resuming the control connection's
    session, as vsftpd requires."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


class TlsServer(Server):
    """A place the book is kept over TLS, read back with Python's own TLS and the test CA."""

    def __init__(self, kind, address, path, user="", password="", verify=True):
        super().__init__(kind, kind, address, path, user, password)
        # A server nobody vouches for is read all the same: only what it holds matters here.
        self.context = (ssl.create_default_context(cafile=os.environ["KONDRAL_TLS_CA"])
                        if verify else ssl._create_unverified_context())
        # A TLS 1.2 session is there to resume as soon as the handshake ends.
        self.context.maximum_version = ssl.TLSVersion.TLSv1_2

    def _ftp(self):
        host, port = self.address.rsplit(":", 1)
        ftp = ResumingFtpTls(context=self.context)
        ftp.connect(host, int(port), timeout=30)
        ftp.login(self.user, self.password)
        ftp.prot_p()
        ftp.cwd(self.path)
        return ftp

    def _url(self):
        return "https://%s%s%s" % (self.address, self.path, ARCHIVE)

    def _open(self, request):
        return urllib.request.urlopen(request, timeout=30, context=self.context)


def ini_bytes(server, pin=None):
    text = ("[Setup]\r\nUserName=%s\r\nPasswd=%s\r\nChkUpload=0\r\nChkAuto=0\r\n"
            "ChkStart=0\r\nChkClose=0\r\n\r\n[Server]\r\nType=%d\r\nChkPassive=1\r\n"
            "ServerName=%s\r\nPath=%s\r\nChkTls=1\r\n" %
            (server.user, server.password, 0 if server.kind == "ftp" else 1, server.address,
             server.path))
    if pin:
        text += "TlsPin=%s\r\n" % pin
    return text.encode("cp932")


def ini_text(path):
    with open(path, "rb") as f:
        return f.read().decode("cp932")


def main():
    args, host_exe = host_arguments()
    work = tempfile.mkdtemp(prefix="kondral-tls-e2e-")
    failures = []
    check = checker(failures)
    wine = bool(args.runner)

    def host_path(path):
        if not wine:
            return path
        return subprocess.run(["winepath", "-w", path], capture_output=True,
                              text=True).stdout.strip()

    ca_env = {"KONDRAL_CA_FILE": host_path(os.environ["KONDRAL_TLS_CA"])}
    _, address, user, password, _, folder = os.environ["KONDRAL_FTPS_SERVER"].split("|")
    port = address.rsplit(":", 1)[1]
    # By name: the certificates are for localhost (and under Wine only names are matched).
    vsftpd = TlsServer("ftp", "localhost:" + port, folder, user, password)
    nginx = TlsServer("http", "localhost:" + os.environ["KONDRAL_NGINX_TLS_PORT"], "/dav/")
    certs = dict(e.split("=") for e in os.environ["KONDRAL_FTPS_CERTS"].split(";"))

    def pyftpd(name):
        return TlsServer("ftp", "localhost:" + certs[name], "/abook", "kondral", "s3cret pass",
                         verify=name != "rogue")

    plain = os.environ["KONDRAL_FTP_SERVERS"].split(";")[0].split("|")
    refuses_auth = TlsServer("ftp", "localhost:" + plain[1].rsplit(":", 1)[1], plain[5],
                             plain[2], plain[3])

    inst = installations(work, "AB", args)

    def data(who):
        return os.path.join(inst[who], "data")

    def ini(who):
        return os.path.join(inst[who], "plugin", "Kondral.ini")

    def command(who, boxes="auto"):
        return host_exe + ["--plugin", os.path.join(inst[who], "plugin", args.plugin),
                           "--data", data(who), "--boxes", boxes]

    def run(who, steps, env=None):
        return subprocess.run(command(who) + steps, env=dict(os.environ, **(env or {})),
                              capture_output=True, timeout=180)

    def boxes(result):
        return [line for line in result.stdout.decode("utf-8", "replace").splitlines()
                if line.startswith("box:")]

    try:
        # ---- 1. Two installations share a book over each protocol.
        write(os.path.join(data("A"), "AddrBook", "山田太郎.vcf"), b"FN:yamada\r\n")
        write(os.path.join(data("A"), "AddrBook", "友人", "鈴木一郎.vcf"), b"FN:suzuki\r\n")
        for server in (vsftpd, nginx):
            shutil.rmtree(os.path.join(data("B"), "AddrBook"))
            os.makedirs(os.path.join(data("B"), "AddrBook"))
            for who in "AB":
                write(ini(who), ini_bytes(server))
            r = run("A", ["click", "BtnUpload", "wait-idle", "60", "exit"], ca_env)
            check(r.returncode == 0 and not boxes(r), "A uploads over TLS (%s)" % server.kind,
                  r.stdout)
            check(archive_names(server.fetch() or b"PK\5\6" + bytes(18)) ==
                  sorted(book_files(data("A"))),
                  "the %s server holds A's book" % server.kind)
            r = run("B", ["click", "BtnDownload", "wait-idle", "60", "exit"], ca_env)
            check(r.returncode == 0 and not boxes(r) and
                  book_files(data("B")) == book_files(data("A")),
                  "B downloads A's book over TLS (%s)" % server.kind, r.stdout)

        # ---- 2. Refusals: the reason in the box, nothing stored, nothing asked.
        write(os.path.join(data("B"), "AddrBook", "new.vcf"), b"FN:new\r\n")
        for server, reason in (
                (pyftpd("other"), "の証明書は localhost のものではありません"),
                (pyftpd("expired"), "の証明書は有効期限が切れています"),
                (refuses_auth, "が TLS を受け付けませんでした（暗号化せずには何も送っていません）"),
        ):
            write(ini("B"), ini_bytes(server))
            before = ini_text(ini("B"))
            r = run("B", ["click", "BtnUpload", "wait-idle", "60", "exit"], ca_env)
            shown = boxes(r)
            check(len(shown) == 1 and reason in shown[0] and "信頼しますか" not in shown[0],
                  "refused with its reason: " + reason, shown or r.stdout)
            check(ini_text(ini("B")).startswith(before) and "TlsPin" not in ini_text(ini("B")),
                  "no pin stored for: " + reason)

        # ---- 3. A certificate nobody vouches for: asked from a button, No by default.
        rogue = pyftpd("rogue")
        write(ini("B"), ini_bytes(rogue))
        h = Host(command("B", "hold"), dict(os.environ, **ca_env))
        h.say("click BtnUpload")
        ok, out = h.say("wait-box 60")
        out += h.say("boxes")[1]  # the box's text (the Windows host prints it only here)
        question = " ".join(out)
        fingerprint = re.search(r"SHA-256: ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})", question)
        check(ok and "信頼しますか" in question and fingerprint is not None,
              "the button job asks with the certificate's fingerprint", out)
        h.say("answer no")
        h.say("wait-idle 60")
        check("TlsPin" not in ini_text(ini("B")) and rogue.fetch() is None,
              "No stores no pin and sends nothing")
        h.say("click BtnUpload")
        ok, out = h.say("wait-box 60")
        h.say("answer yes")
        ok, out2 = h.say("wait-idle 60")
        ok3, out3 = h.say("exit")
        pin = fingerprint.group(1) if fingerprint else "?"
        check(("TlsPin=%s" % pin) in ini_text(ini("B")), "Yes stores the fingerprint as TlsPin",
              ini_text(ini("B")))
        h.close()
        check(archive_names(rogue.fetch() or b"PK\5\6" + bytes(18)) ==
              sorted(book_files(data("B"))), "the job ran again with the pin and uploaded")
        # An automatic job with the pin goes through; another certificate under it is refused
        # without a question, also from a button.
        r = run("B", ["pump", "800", "wait-idle", "60", "exit"],
                dict(ca_env, KONDRAL_TIMER_INTERVAL_MS="300"))
        check(r.returncode == 0 and not boxes(r), "the periodic download under the pin",
              r.stdout)
        # vsftpd's certificate is valid for its name and vouched for, but is not the pinned one.
        write(ini("B"), ini_bytes(vsftpd, pin=pin))
        r = run("B", ["click", "BtnUpload", "wait-idle", "60", "exit"], ca_env)
        shown = boxes(r)
        check(len(shown) == 1 and "信頼すると登録した証明書と異なります" in shown[0],
              "another certificate under the pin is refused", shown or r.stdout)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
