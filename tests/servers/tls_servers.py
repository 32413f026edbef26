#!/usr/bin/python3
"""TLS line-echo servers on loopback, one per certificate case, around a command.

  tls_servers.py -- COMMAND...

Makes the test CA (test_ca.py) in a temp folder and starts, each on a free 127.0.0.1 port:
  good     the test CA's localhost certificate, TLS 1.2 and 1.3
  other    a certificate for another name
  expired  a certificate valid only in 2020
  rogue    a localhost certificate from a CA nobody trusts
  tls10    the good certificate, TLS 1.0 only
  tls12    the good certificate, TLS 1.2 only
Each connection: the handshake, then every line received is sent back; the line "bye" is
answered with close_notify and the end of the connection, the line "cut" with the end alone.
The command sees KONDRAL_TLS_CA (the CA's PEM file), KONDRAL_TLS_SERVERS (name=port entries
separated by ";"), KONDRAL_TLS_CERTS (name=PEM file, same form) and its exit status is ours.
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ca  # noqa: E402


def context(cert, key, low=ssl.TLSVersion.TLSv1_2, high=ssl.TLSVersion.MAXIMUM_SUPPORTED):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if low == ssl.TLSVersion.TLSv1:
        warnings.simplefilter("ignore", DeprecationWarning)  # old on purpose
        ctx.set_ciphers("ALL:@SECLEVEL=0")
    ctx.minimum_version, ctx.maximum_version = low, high
    return ctx


def serve_one(ctx, conn):
    try:
        with ctx.wrap_socket(conn, server_side=True) as tls:
            tls.settimeout(60)
            pending = b""
            while True:
                data = tls.recv(65536)
                if not data:
                    return
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    if line == b"bye":
                        tls.unwrap().close()
                        return
                    if line == b"cut":  # the end without close_notify: a cut connection
                        conn.close()
                        return
                    tls.sendall(line + b"\n")
    except (OSError, ssl.SSLError):
        pass


def serve(ctx, listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_one, args=(ctx, conn), daemon=True).start()


def main():
    command = sys.argv[sys.argv.index("--") + 1:]
    folder = tempfile.mkdtemp(prefix="kondral-tls-")
    paths = test_ca.make(folder)
    cases = {
        "good": context(paths["good"], paths["good_key"]),
        "other": context(paths["other"], paths["other_key"]),
        "expired": context(paths["expired"], paths["expired_key"]),
        "rogue": context(paths["rogue"], paths["rogue_key"]),
        "tls10": context(paths["good"], paths["good_key"], ssl.TLSVersion.TLSv1,
                         ssl.TLSVersion.TLSv1),
        "tls12": context(paths["good"], paths["good_key"], ssl.TLSVersion.TLSv1_2,
                         ssl.TLSVersion.TLSv1_2),
    }
    ports = []
    for name, ctx in cases.items():
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        ports.append("%s=%d" % (name, listener.getsockname()[1]))
        threading.Thread(target=serve, args=(ctx, listener), daemon=True).start()
    env = dict(os.environ)
    env["KONDRAL_TLS_CA"] = paths["ca"]
    env["KONDRAL_TLS_SERVERS"] = ";".join(ports)
    env["KONDRAL_TLS_CERTS"] = ";".join(
        "%s=%s" % (name, paths[name]) for name in ("good", "other", "expired", "rogue"))
    sys.exit(subprocess.call(command, env=env))


if __name__ == "__main__":
    main()
