#!/usr/bin/python3
"""Starts real FTP servers on free loopback ports, runs a command with their addresses, stops them.

  ftp_servers.py [--only pyftpdlib|vsftpd] [--refusals] [--tls [--tls-no-reuse]] -- COMMAND...

Each server gets its configuration and folders under a fresh temp folder:
  pyftpdlib  a user with a password, a home folder with the sub-folder "abook"
  vsftpd     standalone (listen=YES, background=NO) as the launching user; anonymous login
             with uploads and deletes in "pub"; one banned password acts as a wrong password
The command sees KONDRAL_FTP_SERVERS = entries separated by ";", each
  name|127.0.0.1:port|user|password|wrong password|folder
and, where ::1 can be bound, KONDRAL_FTP_SERVER6 = [::1]:port|user|password|folder for a
pyftpdlib listening on ::1 only, on which the user "no-epsv" (same password) is refused EPSV;
and the command's exit status is ours. With --refusals, a pyftpdlib that refuses as some real
servers do (ftp_refusals.py) runs too, and the command also sees
  KONDRAL_FTP_REFUSALS = 127.0.0.1:port|password|folder
where each user name is a refusal. With --tls, servers with explicit TLS run too, with
certificates from a test CA made for the run (test_ca.py), and the command also sees
  KONDRAL_TLS_CA = the CA's certificate (PEM)
  KONDRAL_FTPS_SERVER = an entry as above for a vsftpd that requires TLS for the login and
    the data, and the data connections to resume the control connection's session (not with
    --tls-no-reuse: a client that cannot resume, such as Schannel under Wine)
  KONDRAL_FTPS_CERTS = other=port;expired=port;rogue=port: pyftpdlib with TLS (user kondral,
    password "s3cret pass", folder /abook) offering a certificate for another name, an
    expired one, and one from a CA nobody trusts
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

PYFTPD = r'''
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
home, user, password = sys.argv[1:4]
auth = DummyAuthorizer()
auth.add_user(user, password, home, perm="elradfmwMT")
FTPHandler.authorizer = auth
FTPHandler.banner = "pyftpdlib ready"
server = FTPServer(("127.0.0.1", 0), FTPHandler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever(timeout=0.5)
'''

PYFTPD6 = r'''
import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
home, user, password = sys.argv[1:4]
auth = DummyAuthorizer()
for name in (user, "no-epsv"):
    os.makedirs(os.path.join(home, name, "abook"))
    auth.add_user(name, password, os.path.join(home, name), perm="elradfmwMT")
class Handler(FTPHandler):
    authorizer = auth
    banner = "pyftpdlib on ::1 ready"
    def ftp_EPSV(self, line):
        if self.username == "no-epsv":
            self.respond("502 EPSV not offered here")
            return
        return FTPHandler.ftp_EPSV(self, line)
server = FTPServer(("::1", 0), Handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever(timeout=0.5)
'''


PYFTPD_TLS = r'''
import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer
home, user, password, cert, key = sys.argv[1:6]
os.makedirs(os.path.join(home, "abook"), exist_ok=True)
auth = DummyAuthorizer()
auth.add_user(user, password, home, perm="elradfmwMT")
class Handler(TLS_FTPHandler):
    authorizer = auth
    certfile = cert
    keyfile = key
    tls_control_required = True
    tls_data_required = True
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever(timeout=0.5)
'''


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
            return True
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_greeting(port, proc, limit=30.0, host="127.0.0.1"):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("server exited with %s" % proc.returncode)
        try:
            with socket.create_connection((host, port), timeout=2) as s:
                if s.recv(64).startswith(b"220"):
                    return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("no greeting on port %d" % port)


def start_pyftpdlib(tmp):
    home = os.path.join(tmp, "pyftpd")
    os.makedirs(os.path.join(home, "abook"))
    proc = subprocess.Popen(["/usr/bin/python3", "-c", PYFTPD, home, "kondral", "s3cret pass"],
                            stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, "pyftpd.log"), "w"))
    port = int(proc.stdout.readline())
    wait_greeting(port, proc)
    return proc, "pyftpdlib|127.0.0.1:%d|kondral|s3cret pass|not the password|/abook" % port


def start_pyftpdlib6(tmp):
    home = os.path.join(tmp, "pyftpd6")
    proc = subprocess.Popen(["/usr/bin/python3", "-c", PYFTPD6, home, "kondral", "s3cret pass"],
                            stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, "pyftpd6.log"), "w"))
    port = int(proc.stdout.readline())
    wait_greeting(port, proc, host="::1")
    return proc, "[::1]:%d|kondral|s3cret pass|/abook" % port


def start_refusals(tmp):
    home = os.path.join(tmp, "refusals")
    os.makedirs(home)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ftp_refusals.py")
    proc = subprocess.Popen(["/usr/bin/python3", script, home, "pw"], stdout=subprocess.PIPE,
                            stderr=open(os.path.join(tmp, "refusals.log"), "w"))
    port = int(proc.stdout.readline())
    wait_greeting(port, proc)
    return proc, "127.0.0.1:%d|pw|/abook" % port


def start_pyftpdlib_tls(tmp, name, cert, key):
    home = os.path.join(tmp, "pyftpd-" + name)
    proc = subprocess.Popen(
        ["/usr/bin/python3", "-c", PYFTPD_TLS, home, "kondral", "s3cret pass", cert, key],
        stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, "pyftpd-%s.log" % name), "w"))
    port = int(proc.stdout.readline())
    wait_greeting(port, proc)
    return proc, "%s=%d" % (name, port)


def start_vsftpd(tmp, tls=None):
    tmp = os.path.join(tmp, "vsftpd-tls" if tls else "vsftpd")
    os.makedirs(tmp)
    root = os.path.join(tmp, "vsroot")
    os.makedirs(os.path.join(root, "pub"))
    os.chmod(os.path.join(root, "pub"), 0o777)
    os.makedirs(os.path.join(tmp, "vsempty"))
    with open(os.path.join(tmp, "banned"), "w") as f:
        f.write("wrong-password\n")
    port = free_port()
    pasv = free_port()
    lo, hi = max(1024, pasv - 20), min(65535, pasv + 20)
    conf = os.path.join(tmp, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "listen=YES", "listen_address=127.0.0.1", "listen_port=%d" % port, "background=NO",
            "run_as_launching_user=YES", "anonymous_enable=YES", "local_enable=NO",
            "write_enable=YES", "anon_upload_enable=YES", "anon_other_write_enable=YES",
            "anon_mkdir_write_enable=YES", "anon_root=" + root, "anon_umask=022",
            "no_anon_password=NO", "deny_email_enable=YES",
            "banned_email_file=" + os.path.join(tmp, "banned"),
            "secure_chroot_dir=" + os.path.join(tmp, "vsempty"), "seccomp_sandbox=NO",
            "connect_from_port_20=NO", "pasv_enable=YES", "port_enable=YES",
            "pasv_min_port=%d" % lo, "pasv_max_port=%d" % hi, "xferlog_enable=NO",
            "vsftpd_log_file=" + os.path.join(tmp, "vsftpd.log")] + ([
                "ssl_enable=YES", "allow_anon_ssl=YES", "force_anon_logins_ssl=YES",
                "force_anon_data_ssl=YES", "rsa_cert_file=" + tls["good"],
                "rsa_private_key_file=" + tls["good_key"], "ssl_sslv2=NO", "ssl_sslv3=NO",
                "ssl_ciphers=HIGH",
                "require_ssl_reuse=" + ("NO" if tls.get("no_reuse") else "YES")] if tls else [])
            + [""]))
    proc = subprocess.Popen(["/usr/sbin/vsftpd", conf], stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(tmp, "vsftpd.err"), "w"))
    wait_greeting(port, proc)
    # Run as the launching user, vsftpd cannot chroot: the folder is the real path.
    return proc, "%s|127.0.0.1:%d|anonymous|kondral@|wrong-password|%s" % (
        "vsftpd-tls" if tls else "vsftpd", port, os.path.join(root, "pub"))


def main():
    args = sys.argv[1:]
    only = None
    refusals = False
    if args[:1] == ["--only"]:
        only, args = args[1], args[2:]
    if args[:1] == ["--refusals"]:
        refusals, args = True, args[1:]
    tls = no_reuse = False
    if args[:1] == ["--tls"]:
        tls, args = True, args[1:]
    if args[:1] == ["--tls-no-reuse"]:
        no_reuse, args = True, args[1:]
    if args[:1] == ["--"]:
        args = args[1:]
    procs = []
    entries = []
    with tempfile.TemporaryDirectory(prefix="kondral-ftp-") as tmp:
        try:
            for name, start in (("pyftpdlib", start_pyftpdlib), ("vsftpd", start_vsftpd)):
                if only in (None, name):
                    proc, entry = start(tmp)
                    procs.append(proc)
                    entries.append(entry)
            env = dict(os.environ, KONDRAL_FTP_SERVERS=";".join(entries))
            if only in (None, "pyftpdlib") and ipv6_loopback():
                proc, env["KONDRAL_FTP_SERVER6"] = start_pyftpdlib6(tmp)
                procs.append(proc)
            if refusals:
                proc, env["KONDRAL_FTP_REFUSALS"] = start_refusals(tmp)
                procs.append(proc)
            if tls:
                sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
                import test_ca
                certs = test_ca.make(os.path.join(tmp, "ca"))
                env["KONDRAL_TLS_CA"] = certs["ca"]
                env["KONDRAL_TEST_CA_DIR"] = os.environ["KONDRAL_TEST_CA_DIR"]  # one CA for all
                proc, env["KONDRAL_FTPS_SERVER"] = start_vsftpd(
                    tmp, dict(certs, no_reuse=no_reuse))
                procs.append(proc)
                refused = []
                for name in ("other", "expired", "rogue"):
                    proc, entry = start_pyftpdlib_tls(tmp, name, certs[name],
                                                      certs[name + "_key"])
                    procs.append(proc)
                    refused.append(entry)
                env["KONDRAL_FTPS_CERTS"] = ";".join(refused)
            return subprocess.call(args, env=env)
        finally:
            for proc in procs:
                proc.terminate()
            for proc in procs:
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    sys.exit(main())
