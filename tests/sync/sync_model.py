"""The model test: three installations share one server copy through kondral-host, driven by a
seeded random sequence of what users do; then every installation syncs until quiet.

  ftp_servers.py -- sync_model.py --bin-dir DIR --plugin NAME [--suffix .exe] [--runner wine]
                    [--sequences N] [--steps N] [--seed S]

Operations: create, edit (growing or same size), delete, rename, the upload and download
buttons, a change upload (upload on change is on), exit (which uploads) and restart, and
kill -9 during a download. Before each operation the installation is let run until quiet, so
that what the user acted on is known, and after it too: two installations never upload at the
same moment (with --concurrent they may; an upload then can overwrite another made between its
check of the server copy and its replacement, which the transfer's replace-after-re-check
narrows to milliseconds). The periodic download is the button's job on a timer.
The oracle, after the final syncs:
- every version a user wrote that no later action superseded (an edit, delete or rename made
  on top of it, on any installation) is in every book, live or as a conflict copy;
- no superseded version is (a deletion with no concurrent edit stays deleted, an edit is not
  undone);
- all books are the same, and the server holds that book.
Each sequence prints its seed; a failing one reruns with --seed S --sequences 1.
"""
import ftplib
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jobs_e2e import ARCHIVE, Host, book_files, ftp_servers, host_arguments, ini_bytes, write  # noqa: E402
from sync_e2e import conflict_origin, server_files  # noqa: E402

NAMES = ["f%d.vcf" % i for i in range(8)] + ["友人/g%d.vcf" % i for i in range(3)]


def remove_server_copy(server):
    host, port = server.address.split(":")
    ftp = ftplib.FTP()
    ftp.connect(host, int(port), timeout=30)
    try:
        ftp.login(server.user, server.password)
        ftp.cwd(server.path)
        try:
            ftp.delete(ARCHIVE)
        except ftplib.error_perm:
            pass  # none yet
    finally:
        ftp.close()


class Log(list):
    """The operations, and with --verbose every book, base and the server before each."""
    def __init__(self):
        super().__init__()
        self.trace = []


class Installation:
    def __init__(self, root, command, env):
        self.root, self.command, self.env = root, command, env
        self.host = None

    @property
    def book(self):
        return os.path.join(self.root, "data", "AddrBook")

    def files(self):
        return book_files(os.path.join(self.root, "data"))

    def start(self):
        self.host = Host(self.command, self.env)
        self.host.say("pump 50")

    def say(self, step, limit=120):
        ok, out = self.host.say(step, limit)
        return ok, out

    def stop(self, kill=False):
        if self.host is None:
            return
        if kill:
            self.host.proc.kill()
            self.host.proc.wait()
        else:
            self.host.say("exit")
            self.host.close()
        self.host = None


def run_sequence(args, host_exe, seed, server, log):
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="kondral-model-")
    env = dict(os.environ)
    insts = []
    versions = {}       # (name, content) -> the installation that wrote it there
    superseded = set()  # (name, content) that a later action was made on top of
    counter = [0]
    boxes = []
    try:
        # Clear the server copy with a throw-away installation.
        for who in "ABC":
            root = os.path.join(work, who)
            os.makedirs(os.path.join(root, "plugin"))
            os.makedirs(os.path.join(root, "data", "AddrBook"))
            shutil.copy(os.path.join(args.bin_dir, args.plugin), os.path.join(root, "plugin"))
            write(os.path.join(root, "plugin", "Kondral.ini"),
                  ini_bytes(server, upload=1, close=1))
            command = host_exe + ["--plugin", os.path.join(root, "plugin", args.plugin),
                                  "--data", os.path.join(root, "data")]
            insts.append(Installation(root, command, env))
        # One synced (empty) book to start from: every installation has a base.
        remove_server_copy(server)
        insts[0].start()
        for step in ["click BtnUpload", "wait-idle 60"]:
            insts[0].say(step)
        for inst in insts[1:]:
            inst.start()
            inst.say("click BtnDownload")
            inst.say("wait-idle 60")

        def new_content(who, size=None):
            counter[0] += 1
            tag = "%s%06d|" % (who, counter[0])
            size = size if size is not None else len(tag) + rng.randrange(0, 40)
            return (tag + "." * max(0, size - len(tag))).encode()

        def collect(out):
            if args.verbose and out:
                log.trace.append("   > " + "\n   > ".join(out))
            boxes.extend(line for line in out if line.startswith("box: "))

        for step in range(args.steps):
            i = rng.randrange(3)
            inst, who = insts[i], "ABC"[i]
            # What the user acts on is what the book holds once the plug-in is quiet: the
            # change uploads of earlier edits have run (each may merge the server's changes).
            collect(inst.say("pump 200")[1])
            collect(inst.say("wait-idle 60")[1])
            files = inst.files()
            present = [n for n in NAMES if "AddrBook/" + n in files]
            absent = [n for n in NAMES if "AddrBook/" + n not in files]
            op = rng.choice(["create", "grow", "same", "delete", "rename", "upload", "download",
                             "change", "restart", "kill"])
            if op in ("grow", "same", "delete", "rename") and not present:
                op = "create"
            # Emptying a book is no step here: an empty book never replaces a server copy with
            # files unless its user says yes to the question first (the boxes here close with
            # their default, No), so it could not converge; that guard has tests of its own.
            if op == "delete" and len(present) == 1:
                op = "create" if absent else "grow"
            if op in ("create", "rename") and not absent:
                op = "grow"
            log.append("%s %s" % (who, op))
            trace = log.trace
            if args.verbose:
                trace.append("step %d: %s %s" % (step, who, op))
                for x, y in zip("ABC", insts):
                    trace.append("   %s %s" % (x, {k[9:]: v[:8].decode()
                                                  for k, v in y.files().items()}))
                    try:
                        with open(os.path.join(y.root, "data", "D2IzeVuve.base")) as f:
                            trace.append("     base " + " ".join(
                                l.split("\t")[-1][9:] if l.startswith("file") else
                                l.split("\t")[1][:6] for l in f.read().split("\n")
                                if l.startswith("file") or l.startswith("generation")))
                    except OSError:
                        trace.append("     no base")
                try:
                    trace.append("   S %s" % {k[9:]: v[:8].decode()
                                               for k, v in server_files(server).items()})
                except Exception as e:  # an upload in progress
                    trace.append("   S %s" % e)
            if op == "create":
                name = rng.choice(absent)
                content = new_content(who)
                write(os.path.join(inst.book, name), content)
                versions[(name, content)] = who
            elif op in ("grow", "same"):
                name = rng.choice(present)
                old = files["AddrBook/" + name]
                superseded.add((name, old))
                content = new_content(who, len(old) + (rng.randrange(1, 20) if op == "grow" else 0))
                if op == "same":
                    content = content[:len(old)]
                    # In place, as an editor saving over the file does.
                    with open(os.path.join(inst.book, name), "r+b") as f:
                        f.write(content)
                else:
                    write(os.path.join(inst.book, name), content)
                versions[(name, content)] = who
            elif op == "delete":
                name = rng.choice(present)
                superseded.add((name, files["AddrBook/" + name]))
                os.remove(os.path.join(inst.book, name))
            elif op == "rename":
                name, to = rng.choice(present), rng.choice(absent)
                os.makedirs(os.path.dirname(os.path.join(inst.book, to)), exist_ok=True)
                os.rename(os.path.join(inst.book, name), os.path.join(inst.book, to))
                content = files["AddrBook/" + name]
                superseded.add((name, content))
                # Renamed back where it was once: made again, by this latest action.
                superseded.discard((to, content))
                versions[(to, content)] = who
            elif op in ("upload", "download"):
                collect(inst.say("click " + ("BtnUpload" if op == "upload" else "BtnDownload"))[1])
                collect(inst.say("wait-idle 60")[1])
            elif op == "change":
                collect(inst.say("pump 300")[1])
                collect(inst.say("wait-idle 60")[1])
            elif op == "restart":
                inst.stop()
                inst.start()
            elif op == "kill":
                inst.say("click BtnDownload")
                # A random point of the download and its apply.
                time.sleep(rng.random() * 0.3)
                inst.stop(kill=True)
                inst.start()
            if not args.concurrent:
                # One installation at a time: its change upload ends before another acts.
                collect(inst.say("pump 200")[1])
                collect(inst.say("wait-idle 60")[1])

        # Quiet: each uploads (merging first), then each downloads, twice.
        def snapshot(what):
            if args.verbose:
                log.trace.append(what)
                for x, y in zip("ABC", insts):
                    log.trace.append("   %s %s" % (x, {k[9:]: v[:8].decode()
                                                      for k, v in y.files().items()}))

        for _ in range(2):
            for who, inst in zip("ABC", insts):
                collect(inst.say("wait-idle 60")[1])
                collect(inst.say("click BtnUpload")[1])
                collect(inst.say("wait-idle 60")[1])
                snapshot("final: %s upload" % who)
            for who, inst in zip("ABC", insts):
                collect(inst.say("click BtnDownload")[1])
                collect(inst.say("wait-idle 60")[1])
                snapshot("final: %s download" % who)
        books = [inst.files() for inst in insts]
        for inst in insts:
            inst.stop()
        problems = []
        if not (books[0] == books[1] == books[2]):
            problems.append("the books differ: %s" % sorted(
                set(books[0].items()) ^ set(books[1].items()) ^ set(books[2].items())))
        on_server = server_files(server)
        if on_server != books[0]:
            problems.append("the server differs: %s" % sorted(
                set(on_server.items()) ^ set(books[0].items())))
        # A name's family: the name and its conflict copies.
        family = {}
        for path, data in books[0].items():
            name = path[len("AddrBook/"):]
            family.setdefault(conflict_origin(name) or name, []).append((name, data))
        for (name, content), who in versions.items():
            held = [n for n, data in family.get(name, []) if data == content]
            if (name, content) not in superseded and not held:
                problems.append("lost: %s's %s %r" % (who, name, content[:8]))
            if (name, content) in superseded and name in held:
                problems.append("came back: %s's %s %r" % (who, name, content[:8]))
        # Boxes other than the guards' are failures.
        for box in boxes:
            if "自動アップロードを行いませんでした" not in box and "ますか" not in box:
                problems.append(box)
        return problems
    finally:
        for inst in insts:
            if inst.host is not None:
                inst.host.close(10)
        shutil.rmtree(work, ignore_errors=True)


def main():
    def more(p):
        p.add_argument("--sequences", type=int, default=6)
        p.add_argument("--steps", type=int, default=25)
        p.add_argument("--seed", type=int, default=None)
        p.add_argument("--verbose", action="store_true")
        p.add_argument("--concurrent", action="store_true",
                       help="let an installation's change upload run on while the next acts")
    args, host_exe = host_arguments(more)
    server = ftp_servers()["pyftpdlib"]
    first = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 30)
    failed = 0
    began = time.monotonic()
    for n in range(args.sequences):
        seed = first + n
        log = Log()
        problems = run_sequence(args, host_exe, seed, server, log)
        print("%s seed %d: %d steps%s" % ("ok  " if not problems else "FAIL", seed, args.steps,
                                          "" if not problems else ""))
        if problems:
            failed += 1
            print("     steps: " + ", ".join(log))
            for problem in problems:
                print("     " + problem)
            print("\n".join(log.trace))
        sys.stdout.flush()
    print("%d of %d sequences failed (%.1f s)" % (failed, args.sequences,
                                                 time.monotonic() - began))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
