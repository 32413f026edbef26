#!/usr/bin/python3
"""TLS line-echo servers on loopback, one per certificate case, around a command.

  tls_servers.py -- COMMAND...

Makes the test CA (test_ca.py) in a temp folder and starts, each on a free 127.0.0.1 port:
  good     the test CA's localhost certificate, TLS 1.2 and 1.3
  other    a certificate for another name
  expired  a certificate valid only in 2020
  rogue    a localhost certificate from a CA nobody trusts
  rogueroot  the same, sent with that CA's certificate (its chain ends at an untrusted root)
  tls10    the good certificate, TLS 1.0 only
  tls12    the good certificate, TLS 1.2 only
  greet    as tls12, and the line "welcome" sent right after the handshake
  askcert  as good, asking for a client certificate that it does not require
Each connection: the handshake, then every line received is sent back; the line "bye" is
answered with close_notify and the end of the connection, the line "cut" with the end alone,
the line "half" with close_notify and the connection kept open until the client ends it,
and the client's close_notify with the server's own.
The command sees KONDRAL_TLS_CA (the CA's PEM file), KONDRAL_TLS_STORE (a folder holding
it as OpenSSL's system store does), KONDRAL_TLS_SERVERS (name=port entries
separated by ";"), KONDRAL_TLS_CERTS (name=PEM file, same form), KONDRAL_TLS_FINGERPRINTS
(name=SHA-256 of the certificate as "AB:CD:...", same form) and its exit status is ours.
"""
import hashlib
import os
import shutil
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


def serve_one(ctx, conn, greeting):
    try:
        with ctx.wrap_socket(conn, server_side=True) as tls:
            tls.settimeout(60)
            tls.sendall(greeting)
            pending = b""
            while True:
                data = tls.recv(65536)
                if not data:
                    tls.unwrap()  # the client's close_notify (a cut connection raises here)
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
                    if line == b"half":  # close_notify, then the connection kept open
                        raw = tls.unwrap()
                        raw.settimeout(60)
                        while raw.recv(65536):
                            pass
                        raw.close()
                        return
                    tls.sendall(line + b"\n")
    except (OSError, ssl.SSLError):
        pass


def serve(ctx, listener, greeting):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_one, args=(ctx, conn, greeting), daemon=True).start()


def fingerprint(pem_file):
    with open(pem_file) as f:
        digest = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def main():
    command = sys.argv[sys.argv.index("--") + 1:]
    folder = tempfile.mkdtemp(prefix="kondral-tls-")
    paths = test_ca.make(folder)
    cases = {
        "good": context(paths["good"], paths["good_key"]),
        "other": context(paths["other"], paths["other_key"]),
        "expired": context(paths["expired"], paths["expired_key"]),
        "rogue": context(paths["rogue"], paths["rogue_key"]),
        "rogueroot": context(paths["rogue_chain"], paths["rogue_key"]),
        "tls10": context(paths["good"], paths["good_key"], ssl.TLSVersion.TLSv1,
                         ssl.TLSVersion.TLSv1),
        "tls12": context(paths["good"], paths["good_key"], ssl.TLSVersion.TLSv1_2,
                         ssl.TLSVersion.TLSv1_2),
        "greet": context(paths["good"], paths["good_key"], ssl.TLSVersion.TLSv1_2,
                         ssl.TLSVersion.TLSv1_2),
    }
    cases["askcert"] = context(paths["good"], paths["good_key"])
    cases["askcert"].verify_mode = ssl.CERT_OPTIONAL
    cases["askcert"].load_verify_locations(paths["ca"])
    greetings = {"greet": b"welcome\n"}
    ports = []
    for name, ctx in cases.items():
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        ports.append("%s=%d" % (name, listener.getsockname()[1]))
        threading.Thread(target=serve, args=(ctx, listener, greetings.get(name, b"")),
                         daemon=True).start()
    env = dict(os.environ)
    env["KONDRAL_TLS_CA"] = paths["ca"]
    # The CA alone in a folder of OpenSSL's kind (a link by subject hash): a system store.
    store = os.path.join(folder, "store")
    os.makedirs(store)
    shutil.copy(paths["ca"], store)
    subprocess.run(["openssl", "rehash", store], check=True)
    env["KONDRAL_TLS_STORE"] = store
    env["KONDRAL_TLS_SERVERS"] = ";".join(ports)
    certs = ("good", "other", "expired", "rogue")
    env["KONDRAL_TLS_CERTS"] = ";".join("%s=%s" % (name, paths[name]) for name in certs)
    env["KONDRAL_TLS_FINGERPRINTS"] = ";".join(
        "%s=%s" % (name, fingerprint(paths[name])) for name in certs)
    try:
        status = subprocess.call(command, env=env)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
