"""Uploads that replace the server's copy whole or not at all, through kondral-host.

  ftp_servers.py --refusals -- with_http_servers.py -- wire_e2e.py --bin-dir DIR --plugin NAME
                                                       [--suffix .exe] [--runner wine]

1. On FTP servers that refuse to rename over a file (proftpd) or to rename at all
   (pure-ftpd), as ftp_refusals.py plays them: two installations upload in turn, each
   merging the other's book first; the server ends with both, and no temporary file is left.
2. A cut upload keeps the server's previous copy: the host killed during a (slowed) STOR, and
   a server that takes half an upload for a whole one (the job says so in its box).
3. HTTP with a server that keeps entity tags (http_dav.py, as Apache): another installation
   uploads between the look at the server's copy and the PUT; the PUT's If-Match gets 412, the
   upload merges that copy and goes again, and the server ends with both books; when that
   happens at every look, the upload gives up after three rounds and says so in its box. A
   server whose tags are all weak (so If-Match never matches) still takes the upload.
"""
import ftplib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jobs_e2e import (ARCHIVE, Host, Server, archive_names, checker, host_arguments,  # noqa: E402
                      ini_bytes, write)

FTP_UPLOAD = ("Becky2 plug-in Kondral FtpUpload でアップロードエラーが発生しました。\\n"
              "再度やり直してみてください。\\nサーバ %s がファイルの保存を拒否しました。\\n"
              "アップロード中にエラーが発生しました。")


HTTP_UPLOAD = ("Becky2 plug-in Kondral HttpUpload でアップロードエラーが発生しました。\\n"
               "サーバ、パスなどを確認し再度やり直してみてください。\\n")
KEEPS_CHANGING = "サーバ上のアドレス帳が更新され続けているため、アップロードできませんでした。"


def ftp_session(server):
    host, port = server.address.split(":")
    ftp = ftplib.FTP()
    ftp.connect(host, int(port), timeout=30)
    ftp.login(server.user, server.password)
    ftp.cwd(server.path)
    return ftp


def parts_on(server):
    """The temporary files in the server's folder, with their sizes."""
    ftp = ftp_session(server)
    try:
        names = [n for n in ftp.nlst() if ".part-" in n]
        ftp.voidcmd("TYPE I")  # the listing left ASCII, where SIZE is refused
        sizes = {}
        for n in names:
            try:
                sizes[n] = ftp.size(n)
            except ftplib.error_perm:
                pass  # gone since the listing
        return sizes
    finally:
        ftp.close()


def ftp_put(server, name, data):
    ftp = ftp_session(server)
    try:
        ftp.storbinary("STOR " + name, io.BytesIO(data))
    finally:
        ftp.close()


def main():
    args, host_exe = host_arguments()
    address, password, folder = os.environ["KONDRAL_FTP_REFUSALS"].split("|")
    dav = "127.0.0.1:" + os.environ["KONDRAL_DAV_PORT"]
    work = tempfile.mkdtemp(prefix="kondral-wire-e2e-")
    failures = []
    hosts = []
    check = checker(failures)

    def installation(who, server):
        """A fresh installation of the plug-in set to `server`; its data folder."""
        root = os.path.join(work, who)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "plugin"))
        os.makedirs(os.path.join(root, "data", "AddrBook"))
        shutil.copy(os.path.join(args.bin_dir, args.plugin), os.path.join(root, "plugin"))
        write(os.path.join(root, "plugin", "Kondral.ini"), ini_bytes(server))
        return os.path.join(root, "data")

    def command(who):
        return host_exe + ["--plugin", os.path.join(work, who, "plugin", args.plugin),
                           "--data", os.path.join(work, who, "data")]

    def upload(who):
        """The upload button, to the job's end: (ok, the boxes shown, all output)."""
        r = subprocess.run(command(who) + ["click", "BtnUpload", "wait-idle", "60", "exit"],
                           capture_output=True, timeout=180,
                           env=dict(os.environ, KONDRAL_FTP_TIMEOUT_S="20"))
        out = r.stdout.decode("utf-8", "replace").splitlines()
        return r.returncode == 0, [line for line in out if line.startswith("box: ")], out

    def contact(data, name, text):
        write(os.path.join(data, "AddrBook", name), text.encode())

    def member(archive, name):
        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            return z.read(name.encode("cp932").decode("cp437"))

    try:
        # ---- 1. Renaming refused, over a file or at all.
        for refusal in ("rnto-over-existing", "no-rename"):
            server = Server(refusal, "ftp", address, folder, refusal, password)
            a = installation("A", server)
            b = installation("B", server)
            contact(a, "阿部.vcf", "FN:abe\r\n")
            ok, boxes, out = upload("A")
            check(ok and not boxes and archive_names(server.fetch() or b"") ==
                  ["AddrBook/阿部.vcf"], refusal + ": A's first upload", out)
            contact(b, "馬場.vcf", "FN:baba\r\n")
            ok, boxes, out = upload("B")
            check(ok and not boxes and archive_names(server.fetch() or b"") ==
                  ["AddrBook/阿部.vcf", "AddrBook/馬場.vcf"],
                  refusal + ": B merges A's copy first and replaces it", out)
            contact(a, "阿部.vcf", "FN:abe edited\r\n")
            ok, boxes, out = upload("A")
            copy = server.fetch() or b""
            check(ok and not boxes and archive_names(copy) ==
                  ["AddrBook/阿部.vcf", "AddrBook/馬場.vcf"] and
                  member(copy, "AddrBook/阿部.vcf") == b"FN:abe edited\r\n",
                  refusal + ": A's edit replaces the merged copy", out)
            check(parts_on(server) == {}, refusal + ": no temporary file is left")

        # ---- 2. A cut upload: the previous copy stays.
        slow = Server("slow-upload", "ftp", address, folder, "slow-upload", password)
        a = installation("A", slow)
        contact(a, "阿部.vcf", "FN:abe\r\n")
        ok, boxes, out = upload("A")
        before = slow.fetch()
        check(ok and not boxes and before is not None, "slow server: the first upload", out)
        # Random bytes do not compress: about six seconds at the server's 64 KB/s.
        write(os.path.join(a, "AddrBook", "写真.jpg"), os.urandom(400 * 1024))
        h = Host(command("A"), dict(os.environ, KONDRAL_FTP_TIMEOUT_S="20"))
        hosts.append(h)
        h.say("click BtnUpload")
        seen = {}
        end = time.monotonic() + 60
        while time.monotonic() < end and not any(seen.values()):
            seen = parts_on(slow)
            time.sleep(0.1)
        h.proc.kill()
        h.proc.wait()
        check(any(seen.values()), "slow server: the host is killed during the STOR", seen)
        check(slow.fetch() == before, "slow server: the server keeps its previous copy")
        listed = open(os.path.join(a, ARCHIVE + ".parts"), encoding="utf-8").read() \
            if os.path.exists(os.path.join(a, ARCHIVE + ".parts")) else ""
        check(all(name in listed for name in seen),
              "slow server: the temporary name is listed for later removal", listed)

        cut = Server("cut-upload", "ftp", address, folder, "cut-upload", password)
        a = installation("A", cut)
        previous = b"PK\x05\x06" + b"\0" * 18  # an empty archive, put in place by a rename
        ftp = ftp_session(cut)
        ftp.storbinary("STOR setup", io.BytesIO(previous * 2))
        ftp.rename("setup", ARCHIVE)
        ftp.close()
        contact(a, "阿部.vcf", "FN:abe\r\n")
        ok, boxes, out = upload("A")
        check(ok and boxes == ["box: " + FTP_UPLOAD % cut.address],
              "half taken for a whole: the upload's box", out)
        check(cut.fetch() == previous and parts_on(cut) == {},
              "half taken for a whole: the previous copy stays, the temporary file goes")

        # ---- 3. HTTP: 412 sends the upload round again.
        mine = Server("dav", "http", dav, "/mine/")
        theirs = Server("dav", "http", dav, "/theirs/")
        a = installation("A", mine)
        b = installation("B", theirs)
        contact(a, "阿部.vcf", "FN:abe\r\n")
        ok, boxes, out = upload("A")
        check(ok and not boxes, "dav: A's first upload", out)
        contact(b, "馬場.vcf", "FN:baba\r\n")
        ok, boxes, out = upload("B")
        check(ok and not boxes, "dav: B's book, made elsewhere", out)
        # B's copy lands on A's URL right after A's upload has looked at it.
        hook = urllib.request.Request("http://%s/__after-check/mine/%s" % (dav, ARCHIVE),
                                      data=theirs.fetch(), method="PUT")
        urllib.request.urlopen(hook, timeout=30).close()
        contact(a, "阿部.vcf", "FN:abe edited\r\n")
        ok, boxes, out = upload("A")
        copy = mine.fetch() or b""
        check(ok and not boxes and archive_names(copy) ==
              ["AddrBook/阿部.vcf", "AddrBook/馬場.vcf"] and
              member(copy, "AddrBook/阿部.vcf") == b"FN:abe edited\r\n",
              "dav: the stale If-Match is refused, the upload merges and goes again", out)
        check(os.path.exists(os.path.join(a, "AddrBook", "馬場.vcf")),
              "dav: A's book holds B's contact too")
        # A server whose tags are all weak refuses every If-Match: seen to be no upload of
        # someone else's, the PUT goes again without it.
        weak = Server("dav", "http", dav, "/weak/")
        w = installation("W", weak)
        contact(w, "阿部.vcf", "FN:abe\r\n")
        ok, boxes, out = upload("W")
        contact(w, "阿部.vcf", "FN:abe edited\r\n")
        ok2, boxes2, out2 = upload("W")
        check(ok and ok2 and not boxes and not boxes2 and
              member(weak.fetch() or b"", "AddrBook/阿部.vcf") == b"FN:abe edited\r\n",
              "dav: weak tags only: the upload goes through", out + out2)
        # Someone uploads after every look: three rounds, then the upload gives up and says so.
        hook = urllib.request.Request("http://%s/__after-check/mine/%s?times=99" % (dav, ARCHIVE),
                                      data=theirs.fetch(), method="PUT")
        urllib.request.urlopen(hook, timeout=30).close()
        contact(a, "阿部.vcf", "FN:abe edited again\r\n")
        ok, boxes, out = upload("A")
        check(ok and boxes == ["box: %shttp://%s/mine/%s との通信でエラーが発生しました。\\n%s" %
                               (HTTP_UPLOAD, dav, ARCHIVE, KEEPS_CHANGING)] and
              archive_names(mine.fetch() or b"") == ["AddrBook/馬場.vcf"],
              "dav: after three lost rounds the upload says so and the server keeps the other "
              "copy", out)
    finally:
        for h in hosts:
            if h.proc.poll() is None:
                h.close(10)
        shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
