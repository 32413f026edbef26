"""Never lose an edit, end to end through kondral-host: two installations share one server
copy and merge against the book last synced.

  ftp_servers.py -- with_http_servers.py -- sync_e2e.py --bin-dir DIR --plugin NAME
                    [--suffix .exe] [--runner wine]

1. The merge table, one file a row, over FTP (pyftpdlib) and HTTP (nginx): A and B start from
   one synced book, A changes and uploads, B changes and downloads; B's book is checked file by
   file (conflict copies by name, a CP932 name among them), then B uploads, A downloads, and
   both books are the same.
2. Triggers: the exit during the start-up delay uploads (merging first); an exit with the
   book as last synced sends nothing; a new installation with no book sends nothing.
3. Guards: an automatic upload of an empty book over a server copy with files is skipped and
   said once; the upload button asks first (No by default); removing more than half of a
   synced book (and at least 10 files) is not sent by an automatic trigger.
"""
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jobs_e2e import (Host, Server, book_files, checker, ftp_servers,  # noqa: E402
                      host_arguments, ini_bytes, write)

# A conflict copy's name: the stem, the stamp (a number after it when two fell in one second),
# the extension.
CONFLICT = re.compile(r"^(.*) \(競合 \d{4}-\d\d-\d\d \d{6}( \d+)?\)(\.[^./]*)?$")


def conflict_origin(name):
    """The name a conflict copy (or a copy of a copy) was made beside; None for no copy."""
    m = CONFLICT.match(name)
    if not m:
        return None
    while m:
        name = m.group(1) + (m.group(3) or "")
        m = CONFLICT.match(name)
    return name


def server_files(server):
    data = server.fetch()
    if not data:
        return {}
    out = {}
    for i in zipfile.ZipFile(io.BytesIO(data)).infolist():
        if i.filename.endswith("/"):
            continue
        name = i.filename if i.flag_bits & 0x800 else i.filename.encode("cp437").decode("cp932")
        out[name] = zipfile.ZipFile(io.BytesIO(data)).read(i)
    return out


def main():
    args, host_exe = host_arguments()
    runner = [args.runner] if args.runner else []
    work = tempfile.mkdtemp(prefix="kondral-sync-e2e-")
    failures = []
    count = [0]

    check = checker(failures)

    def installation(server, **flags):
        """A new installation: its own plug-in copy, data folder and settings."""
        count[0] += 1
        root = os.path.join(work, "i%d" % count[0])
        os.makedirs(os.path.join(root, "plugin"))
        os.makedirs(os.path.join(root, "data", "AddrBook"))
        shutil.copy(os.path.join(args.bin_dir, args.plugin), os.path.join(root, "plugin"))
        write(os.path.join(root, "plugin", "Kondral.ini"), ini_bytes(server, **flags))
        return root

    def book(root):
        return os.path.join(root, "data", "AddrBook")

    def files(root):
        return {k[len("AddrBook/"):]: v for k, v in book_files(os.path.join(root, "data")).items()}

    def set_files(root, content):
        for name, data in content.items():
            path = os.path.join(book(root), name)
            if data is None:
                if os.path.exists(path):
                    os.remove(path)
            else:
                write(path, data)

    def host(root, steps, env=None):
        r = subprocess.run(host_exe + ["--plugin", os.path.join(root, "plugin", args.plugin),
                                       "--data", os.path.join(root, "data")] + steps,
                           env=dict(os.environ, **(env or {})), capture_output=True, timeout=300)
        out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        return r.returncode, [line for line in out.split("\n") if line.startswith("box: ")], out

    def clear(server):
        root = installation(server)
        # Clearing asks first (No by default): the box is held and answered Yes.
        host(root, ["--boxes", "hold", "click", "BtnClear", "wait-box", "60", "answer", "yes",
                    "wait-idle", "60"])

    def job(root, button):
        return host(root, ["click", button, "wait-idle", "60"])

    # ---- 1. The merge table.
    # name: (seed, A's change, B's change, what B holds after its download: bytes, None for
    # deleted, or ("conflict", A's bytes) for B's own bytes live and A's beside them).
    N = None
    rows = {
        "server-changed.vcf": (b"s0", b"s1 by A", b"s0", b"s1 by A"),
        "local-changed.vcf": (b"l0", b"l0", b"l1 by B", b"l1 by B"),
        "same-change.vcf": (b"c0", b"c1 both", b"c1 both", b"c1 both"),
        "鈴木一郎.vcf": (b"k0", b"k1 by A", b"k1 by B, longer", ("conflict", b"k1 by A")),
        "server-deleted.vcf": (b"d0", N, b"d0", N),
        "deleted-there-edited-here.vcf": (b"e0", N, b"e1 by B", b"e1 by B"),
        "edited-there-deleted-here.vcf": (b"f0", b"f1 by A", N, b"f1 by A"),
        "both-new.vcf": (N, b"n by A", b"n by B", ("conflict", b"n by A")),
        "友人/new-there.vcf": (N, b"t by A", N, b"t by A"),
        "new-here": (N, N, b"h by B", b"h by B"),
    }
    ftp = ftp_servers()["pyftpdlib"]
    nginx = Server("nginx", "http", "127.0.0.1:" + os.environ["KONDRAL_NGINX_PORT"], "/")
    try:
        for server in [ftp, nginx]:
            tag = server.name + ": "
            clear(server)
            a, b = installation(server), installation(server)
            set_files(a, {k: v[0] for k, v in rows.items()})
            code, boxes, out = job(a, "BtnUpload")
            check(code == 0 and not boxes, tag + "A uploads the seed", out)
            code, boxes, out = job(b, "BtnDownload")
            check(code == 0 and not boxes and files(b) == files(a), tag + "B takes the seed", out)
            set_files(a, {k: v[1] for k, v in rows.items()})
            code, boxes, out = job(a, "BtnUpload")
            check(code == 0 and not boxes, tag + "A uploads its changes", out)
            set_files(b, {k: v[2] for k, v in rows.items()})
            code, boxes, out = job(b, "BtnDownload")
            check(code == 0 and not boxes, tag + "B downloads", out)
            got = files(b)
            copies = {}
            for name in list(got):
                origin = conflict_origin(name)
                if origin:
                    copies[origin] = got.pop(name)
            for name, row in rows.items():
                want = row[3]
                if isinstance(want, tuple):
                    check(got.get(name) == row[2] and copies.get(name) == want[1],
                          tag + name + ": kept, the server's beside it as a conflict copy",
                          (got.get(name), copies))
                else:
                    check(got.get(name) == want, tag + name + ": " + repr(want), got.get(name))
            check(set(copies) == {k for k, v in rows.items() if isinstance(v[3], tuple)},
                  tag + "conflict copies only for the conflicts", sorted(copies))
            # The names as the file system holds them, e.g. a CP932 name with its stamp.
            listed = os.listdir(book(b))
            check(any(CONFLICT.match(n) and n.startswith("鈴木一郎 (競合 ") and n.endswith(".vcf")
                      for n in listed), tag + "the conflict copy's name", listed)
            code, boxes, out = job(b, "BtnUpload")
            check(code == 0 and not boxes, tag + "B uploads the merged book", out)
            code, boxes, out = job(a, "BtnDownload")
            check(code == 0 and not boxes and files(a) == files(b),
                  tag + "A and B end with the same book", sorted(set(files(a)) ^ set(files(b))))
            check({k[len("AddrBook/"):]: v for k, v in server_files(server).items()} == files(b),
                  tag + "the server holds it too")
            # A download that finds the copy it last synced reads no more than its end: the
            # same copy with its first file's data spoilt (same size, same end) is not fetched,
            # where reading it whole would fail on the spoilt data.
            synced = server.fetch()
            name_len, extra_len = struct.unpack("<HH", synced[26:30])
            at = 30 + name_len + extra_len
            server.put(synced[:at] + bytes([synced[at] ^ 0xFF]) + synced[at + 1:])
            before = files(a)
            code, boxes, out = job(a, "BtnDownload")
            check(code == 0 and not boxes and files(a) == before,
                  tag + "the copy last synced is not fetched again", out)
            server.put(synced)
            # History: what B's download replaced or removed.
            listing = subprocess.run(
                runner + [os.path.join(args.bin_dir, "tools", "kondral-archive" + args.suffix),
                          "history", "-v", os.path.join(b, "data")],
                capture_output=True).stdout.decode("utf-8", "replace").replace("\r", "")
            check("\tAddrBook/server-deleted.vcf" in listing and
                  "\tAddrBook/server-changed.vcf" in listing,
                  tag + "B's history holds what its download replaced and removed", listing)

        # ---- 2. Triggers.
        server = ftp
        clear(server)
        a = installation(server, close=1)
        set_files(a, {"a.vcf": b"first"})
        code, boxes, out = job(a, "BtnUpload")
        check(code == 0 and not boxes, "exit: A uploads", out)
        first = server.fetch()
        # Closing with the book as last synced sends nothing.
        began = time.monotonic()
        code, boxes, out = host(a, ["exit"], {"KONDRAL_STARTUP_DELAY_MS": "600000"})
        check(code == 0 and not boxes and server.fetch() == first and
              time.monotonic() - began < 30, "exit: nothing sent when the book is as synced",
              out)
        # An edit then closing within the start-up delay: uploaded at exit.
        b = installation(server, close=1, start=1)
        set_files(b, {"b.vcf": b"made before the first download"})
        code, boxes, out = host(b, ["exit"], {"KONDRAL_STARTUP_DELAY_MS": "600000"})
        check(code == 0 and not boxes and
              server_files(server) == {"AddrBook/a.vcf": b"first",
                                       "AddrBook/b.vcf": b"made before the first download"},
              "exit: during the start-up delay the book is merged and uploaded",
              (out, server_files(server)))
        # A new installation without a book sends nothing.
        c = installation(server, close=1, upload=1)
        shutil.rmtree(book(c))
        before = server.fetch()
        code, boxes, out = host(c, ["pump", "300", "exit"])
        check(code == 0 and not boxes and server.fetch() == before,
              "exit: a new installation without a book sends nothing", out)

        # ---- 3. Guards.
        clear(server)
        a = installation(server, close=1, upload=1)
        set_files(a, {"x%02d.vcf" % i: b"x" for i in range(12)})
        job(a, "BtnUpload")
        before = server.fetch()
        # Ten of twelve removed: automatic uploads (two changes, then the exit) do not send
        # the removal, and say so once.
        set_files(a, {"x%02d.vcf" % i: None for i in range(10)})
        h = Host(host_exe + ["--plugin", os.path.join(a, "plugin", args.plugin),
                             "--data", os.path.join(a, "data")], dict(os.environ))
        said = []
        for change in [b"one", b"two"]:
            write(os.path.join(book(a), "x11.vcf"), change)
            ok, out = h.say("pump 500")
            said += out
            ok, out = h.say("wait-idle 60")
            said += out
        ok, out = h.say("exit")
        said += out
        h.close()
        boxes = [line for line in said if line.startswith("box: ")]
        check(server.fetch() == before and len(boxes) == 1 and "10件" in boxes[0] and
              "自動アップロードを行いませんでした" in boxes[0],
              "guard: a mass removal is not sent by automatic uploads, said once", said)
        # All removed: the button asks (No by default) and sends nothing; the exit neither.
        set_files(a, {"x%02d.vcf" % i: None for i in range(12)})
        code, boxes, out = job(a, "BtnUpload")
        check(code == 0 and server.fetch() == before and len(boxes) == 2 and
              "置き換えますか" in boxes[0] and "空のため" in boxes[1],
              "guard: an empty book: the button asks, the exit does not send it", out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
