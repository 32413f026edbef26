#!/usr/bin/python3
"""A test CA and the server certificates the TLS tests need, made with the openssl tool.

  test_ca.py FOLDER    makes them in FOLDER and prints the names

make(folder) returns a dict of paths:
  ca          the test CA's certificate (trusted through KONDRAL_CA_FILE or a prefix's store)
  good, good_key         localhost, 127.0.0.1 and ::1, signed by the test CA, valid now
  other, other_key       other.invalid only, signed by the test CA
  expired, expired_key   localhost, signed by the test CA, valid only in 2020
  rogue, rogue_key       localhost, signed by a CA nobody trusts
Every key is RSA 2048 without a pass phrase. Nothing here is secret: it lives for one test run.
"""
import os
import subprocess
import sys

CA_CONF = """
[ca]
default_ca = test
[test]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
"""


def _run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def _ca(folder, name, subject):
    key, crt = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".crt")
    _run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
         "-subj", "/CN=" + subject, "-days", "30", "-sha256",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, crt


def _request(folder, name, names):
    key, csr = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".csr")
    alt = ",".join(names)
    _run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
         "-subj", "/CN=" + names[0].split(":", 1)[1], "-addext", "subjectAltName=" + alt,
         "-addext", "extendedKeyUsage=serverAuth")
    return key, csr


def _sign(folder, ca_key, ca_crt, csr, crt, dates):
    conf = os.path.join(folder, "ca.conf")
    with open(conf, "w") as f:
        f.write(CA_CONF.format(dir=folder))
    open(os.path.join(folder, "index.txt"), "w").close()
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("%016X\n" % int.from_bytes(os.urandom(7), "big"))
    _run("ca", "-batch", "-config", conf, "-keyfile", ca_key, "-cert", ca_crt, "-in", csr,
         "-out", crt, "-notext", *dates)


def make(folder):
    """The CA of this run: the one a wrapper further out made (KONDRAL_TEST_CA_DIR), so that
    servers started by nested wrappers share one CA, or a new one in `folder`."""
    outer = os.environ.get("KONDRAL_TEST_CA_DIR")
    if outer and os.path.isfile(os.path.join(outer, "rogue.key")):
        folder = outer
        paths = {"ca": os.path.join(folder, "ca.crt")}
        for name in ("good", "other", "expired", "rogue"):
            paths[name] = os.path.join(folder, name + ".crt")
            paths[name + "_key"] = os.path.join(folder, name + ".key")
        return paths
    paths = _make(folder)
    os.environ["KONDRAL_TEST_CA_DIR"] = os.path.abspath(folder)
    return paths


def _make(folder):
    folder = os.path.abspath(folder)
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_crt = _ca(folder, "ca", "Kondral Test CA")
    rogue_ca_key, rogue_ca_crt = _ca(folder, "rogue-ca", "Nobody's CA")
    now = ["-days", "30"]
    past = ["-startdate", "20200101000000Z", "-enddate", "20200201000000Z"]
    paths = {"ca": ca_crt}
    for name, names, (key, crt), dates in (
            ("good", ["DNS:localhost", "IP:127.0.0.1", "IP:::1"], (ca_key, ca_crt), now),
            ("other", ["DNS:other.invalid"], (ca_key, ca_crt), now),
            ("expired", ["DNS:localhost", "IP:127.0.0.1"], (ca_key, ca_crt), past),
            ("rogue", ["DNS:localhost", "IP:127.0.0.1"], (rogue_ca_key, rogue_ca_crt), now)):
        server_key, csr = _request(folder, name, names)
        server_crt = os.path.join(folder, name + ".crt")
        _sign(folder, key, crt, csr, server_crt, dates)
        paths[name], paths[name + "_key"] = server_crt, server_key
    return paths


if __name__ == "__main__":
    for key, value in sorted(make(sys.argv[1]).items()):
        print(key, value)
