#!/usr/bin/python3
"""The whole upload and download jobs through kondral-host against the zip/curl chain; run by
bench/job-bench.sh, which builds and starts the servers (see its header for the method).
    job_bench.py BUILD_DIR WORK_DIR RUNS SIZES...
The servers come in KONDRAL_FTP_SERVERS (pyftpdlib first) and KONDRAL_NGINX_PORT."""
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from paired_time import paired, run_timed  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")


class Host:
    """One kondral-host kept running, driven step by step on its standard input, as the
    user's client stays running between clicks."""

    def __init__(self, command, log):
        self.proc = subprocess.Popen(command + ["--script", "-"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=log)

    def cpu(self):
        # utime and stime of the whole process, its worker threads included.
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def job(self, button):
        """Clicks BUTTON and waits until the plug-in is idle: wall and CPU seconds from
        handing over the click to the host's reply that no job runs. Any box fails."""
        before = self.cpu()
        start = time.perf_counter()
        self.proc.stdin.write(("click %s\nwait-idle 600\n" % button).encode())
        self.proc.stdin.flush()
        replies, boxes = [], []
        while len(replies) < 2:
            line = self.proc.stdout.readline().decode("utf-8", "replace").rstrip("\n")
            if not line:
                sys.exit("kondral-host ended during %s" % button)
            (boxes if line.startswith("box:") else replies).append(line)
        wall = time.perf_counter() - start
        cpu = self.cpu() - before
        if boxes or replies != ["ok", "ok"]:
            sys.exit("%s: %s" % (button, "; ".join(boxes + replies)))
        return wall, cpu

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait(120) != 0:
            sys.exit("kondral-host exited with %d" % self.proc.returncode)


def write_ini(path, http, server, user, password, folder):
    with open(path, "wb") as f:
        f.write(("[Setup]\r\nUserName=%s\r\nPasswd=%s\r\nChkUpload=0\r\nChkAuto=0\r\n"
                 "ChkStart=0\r\nChkClose=0\r\n\r\n[Server]\r\nType=%d\r\nChkPassive=1\r\n"
                 "ServerName=%s\r\nPath=%s\r\n" %
                 (user, password, 1 if http else 0, server, folder)).encode("cp932"))


def same_tree(a, b):
    return subprocess.run(["diff", "-r", a, b], stdout=subprocess.DEVNULL).returncode == 0


def main():
    build, work, runs, sizes = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    _, ftp_server, ftp_user, ftp_password, _, ftp_folder = \
        os.environ["KONDRAL_FTP_SERVERS"].split(";")[0].split("|")
    nginx = "127.0.0.1:" + os.environ["KONDRAL_NGINX_PORT"]
    protocols = {
        # name: INI settings, the chain's URL of the folder, its extra curl arguments
        "ftp": ((False, ftp_server, ftp_user, ftp_password, ftp_folder),
                "ftp://%s%s/" % (ftp_server, ftp_folder),
                ["--user", "%s:%s" % (ftp_user, ftp_password)]),
        "http": ((True, nginx, "", "", "/dav/"), "http://%s/dav/" % nginx, []),
    }
    # The same work in the support tools, one process each, for PARTS=1.
    tools = os.path.join(build, "tools")
    ftp_tool = [os.path.join(tools, "kondral-ftp"), "--server", ftp_server, "--user", ftp_user,
                "--password", ftp_password, "--path", ftp_folder, "--passive"]
    http_tool = [os.path.join(tools, "kondral-http")]
    http_archive = "http://%s/dav/D2IzeVuve.zip" % nginx
    transfers = {  # name: put FILE, get FILE, both of the server's D2IzeVuve.zip
        "ftp": (lambda f: ftp_tool + ["put", f], lambda f: ftp_tool + ["get", f]),
        "http": (lambda f: http_tool + ["put", http_archive, f],
                 lambda f: http_tool + ["get", http_archive, f]),
    }
    archive_tool = os.path.join(tools, "kondral-archive")
    host_bin = os.path.join(build, "kondral-host")
    plugin_so = os.path.join(build, "Kondral.so")
    log = open(os.path.join(work, "host.log"), "ab")

    def row(*cells):
        print("%-7s %-5s %-9s %10s %10s %6s %6s" % cells, flush=True)

    row("files", "proto", "job", "kondral ms", "chain ms", "ratio", "cpu")
    start_exit = {}
    for n in sizes:
        base = os.path.join(work, n)
        book = os.path.join(base, "book")
        subprocess.run([sys.executable, os.path.join(HERE, "make_addrbook.py"), n, book,
                        "--ascii-names"], check=True)
        n_runs = runs if runs > 0 else (3 if int(n) >= 10000 else 10)
        for name, (settings, url, creds) in protocols.items():
            plugin = os.path.join(base, name, "plugin")
            data = os.path.join(base, name, "data")
            chain = os.path.join(base, name, "chain")
            os.makedirs(plugin)
            os.makedirs(chain)
            shutil.copy(plugin_so, plugin)
            write_ini(os.path.join(plugin, "Kondral.ini"), *settings)
            shutil.copytree(os.path.join(book, "AddrBook"), os.path.join(data, "AddrBook"))
            shutil.copytree(os.path.join(book, "AddrBook"), os.path.join(chain, "AddrBook"))
            command = [host_bin, "--plugin", os.path.join(plugin, "Kondral.so"), "--data", data]
            # For reference only: the host's own start, plug-in load and exit, no job.
            start_exit.setdefault(name, []).append(
                (n, sorted(run_timed(command + ["exit"])[0] for _ in range(5))[2]))
            host = Host(command, log)
            peer_zip = os.path.join(chain, "c.zip")
            chain_archive = os.path.join(chain, "D2IzeVuve.zip")
            curl = ["curl", "-sfS"] + creds

            def ratio_row(job, prepare, chain_timer, button):
                o, p, r, oc, _, rc = paired(n_runs, prepare, lambda: host.job(button),
                                            chain_timer)
                # The host's CPU time comes in clock ticks: too coarse below a few of them.
                row(n, name, job, "%.1f" % (o * 1000), "%.1f" % (p * 1000), "%.2f" % r,
                    "%.2f" % rc if oc >= 5 / TICK else "-")

            # The server copy of the previous size is cleared (an empty file, as the plug-in
            # clears it): an upload over another book would merge that book into this one.
            empty_file = os.path.join(base, "empty")
            open(empty_file, "wb").close()
            subprocess.run(curl + ["-T", empty_file, url + "D2IzeVuve.zip"], check=True)
            # Upload: both build their archive from scratch (zip -r would otherwise update
            # the previous one) and store it, each under its own name.
            ratio_row("upload", lambda: os.path.exists(peer_zip) and os.remove(peer_zip),
                      lambda: run_timed(["zip", "-9", "-r", "-q", "c.zip", "AddrBook"],
                                        curl + ["-T", "c.zip", url + "c.zip"], cwd=chain),
                      "BtnUpload")
            # Download: both fetch the archive the plug-in stored and apply it; over the same
            # book (the usual periodic or start-up download), and into a data folder without
            # one (a new installation: every file written).
            get = lambda: run_timed(curl + ["-o", chain_archive, url + "D2IzeVuve.zip"],
                                    ["unzip", "-o", "-q", chain_archive, "-d", chain])
            ratio_row("down same", lambda: None, get, "BtnDownload")

            def new_installation():
                # Neither a book nor the record of the last sync (whose files a download would
                # otherwise take for deleted here), nor a history.
                shutil.rmtree(os.path.join(data, "AddrBook"), ignore_errors=True)
                shutil.rmtree(os.path.join(data, "D2IzeVuve.history"), ignore_errors=True)
                if os.path.exists(os.path.join(data, "D2IzeVuve.base")):
                    os.remove(os.path.join(data, "D2IzeVuve.base"))

            def empty():
                new_installation()
                shutil.rmtree(os.path.join(chain, "AddrBook"), ignore_errors=True)
            ratio_row("down new", empty, get, "BtnDownload")
            # Both must have applied the same book, or the timings compare different work
            # (the last preparation emptied the plug-in's folder too).
            new_installation()
            host.job("BtnDownload")
            for got in (data, chain):
                if not same_tree(os.path.join(book, "AddrBook"), os.path.join(got, "AddrBook")):
                    sys.exit("%s holds another book than was uploaded" % got)
            if os.environ.get("PARTS") == "1":
                put_file, get_file = transfers[name]
                book_folder = os.path.join(data, "AddrBook")

                def part(command, prepare=lambda: None):
                    times = []
                    for _ in range(n_runs):
                        prepare()
                        times.append(run_timed(command)[0])
                    return "%.1f" % (statistics.median(times) * 1000)
                print("%-7s %-5s parts in ms, a process each: pack %s, put %s, get %s, unpack "
                      "same %s, unpack new %s" % (
                          n, name, part([archive_tool, "pack", data]),
                          part(put_file(os.path.join(data, "D2IzeVuve.zip"))),
                          part(get_file(os.path.join(chain, "parts.zip"))),
                          part([archive_tool, "unpack", data]),
                          part([archive_tool, "unpack", data],
                               lambda: shutil.rmtree(book_folder, ignore_errors=True))),
                      flush=True)
            host.close()
        shutil.rmtree(base)
    for name, figures in start_exit.items():
        print("kondral-host start, plug-in load and exit without a job (%s, not in the "
              "ratios): %s" % (name, ", ".join("%.0f ms at %s files" % (t * 1000, n)
                                               for n, t in figures)))


if __name__ == "__main__":
    main()
