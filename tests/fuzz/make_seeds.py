#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

  make_seeds.py            everything: archives, then transcripts of real servers on loopback
  make_seeds.py --hostile  what hostile servers send (no server needed)
  make_seeds.py --ftp      (inside ftp_servers.py) control-connection transcripts
  make_seeds.py --http     (inside with_http_servers.py) responses of nginx and scripted ones

Archives come from Info-ZIP zip, 7z and Python's zipfile; FTP replies from pyftpdlib and
vsftpd; HTTP responses from nginx. Each seed of a protocol target begins with the target's
option bytes (see the target's source). Findings kept as regression cases are not written
here: they are committed as found.
"""
import base64
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
SERVERS = os.path.join(HERE, "..", "servers")


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def archives():
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "book")
        os.makedirs(os.path.join(src, "Group"))
        with open(os.path.join(src, "Address.idx"), "wb") as f:
            f.write(b"idx\r\n" * 8)
        with open(os.path.join(src, "Group", "member.vcf"), "wb") as f:
            f.write(b"BEGIN:VCARD\r\nVERSION:2.1\r\nN:Kondral;Test\r\nEND:VCARD\r\n")
        with open(os.path.join(src, "empty.txt"), "wb"):
            pass

        def tool(name, *command):
            out = os.path.join(tmp, name)
            subprocess.run(list(command) + [out, "."], cwd=src, check=True,
                           stdout=subprocess.DEVNULL)
            put("fuzz_zip", name, open(out, "rb").read())

        tool("infozip-deflate.zip", "zip", "-q", "-r", "-X")
        tool("infozip-stored.zip", "zip", "-q", "-r", "-X", "-0")
        tool("7z-deflate.zip", "7z", "a", "-tzip", "-bd")
        tool("7z-bzip2.zip", "7z", "a", "-tzip", "-mm=BZip2", "-bd")

        # Python: a non-ASCII name (UTF-8 flag), and entries streamed with data descriptors.
        out = os.path.join(tmp, "python.zip")
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("\u4f4f\u6240\u9332/\u540d\u524d.vcf", b"N:\xe5\x90\x8d\r\n" * 4)
            z.writestr("folder/", b"")
            z.writestr("stored.txt", b"plain", compress_type=zipfile.ZIP_STORED)
        data = open(out, "rb").read()
        put("fuzz_zip", "python.zip", data)

        class Unseekable:
            def __init__(self):
                self.data = b""

            def write(self, b):
                self.data += b
                return len(b)

            def flush(self):
                pass

        stream = Unseekable()
        with zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("streamed.txt", b"written without seeking\n" * 3)
        put("fuzz_zip", "python-streamed.zip", stream.data)
        # Cut before its directory: read by scanning the local headers.
        put("fuzz_zip", "infozip-cut.zip",
            open(os.path.join(CORPUS, "fuzz_zip", "infozip-stored.zip"), "rb").read()[:150])


def recv_reply(sock):
    """Bytes until a final reply line has arrived."""
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk
        lines = data.split(b"\r\n")
        for line in lines[:-1]:
            if len(line) >= 4 and line[:3].isdigit() and line[3:4] == b" ":
                return data


def ftp():
    for entry in os.environ["KONDRAL_FTP_SERVERS"].split(";"):
        name, address, user, password, _, folder = entry.split("|")
        host, port = address.split(":")
        transcript = b""
        pasv = b""
        with socket.create_connection((host, int(port)), timeout=10) as s:
            transcript += recv_reply(s)
            for command in ("USER " + user, "PASS " + password, "SYST", "FEAT", "PWD",
                            "CWD " + folder, "TYPE I", "PASV", "SIZE missing.zip",
                            "CWD /no/such/folder", "HELP", "QUIT"):
                s.sendall(command.encode() + b"\r\n")
                reply = recv_reply(s)
                transcript += reply
                if command == "PASV":
                    pasv = reply
        put("fuzz_ftp_reply", name + "-crlf", b"\x00\x00" + transcript)
        put("fuzz_ftp_reply", name + "-lf-pieces", b"\x01\x07" + transcript)
        put("fuzz_ftp_pasv", name, pasv.rstrip(b"\r\n"))


def http():
    port = int(os.environ["KONDRAL_NGINX_PORT"])

    def exchange(request):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(request)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data
                data += chunk

    auth = "Authorization: Basic " + base64.b64encode(b"kondral:secret").decode() + "\r\n"
    book = b"PK\x05\x06" + b"\0" * 18
    put_request = ("PUT /private/book.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                   "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(book)).encode() + book
    cases = [
        ("put-created", 0, put_request),
        ("get-1.1", 0, b"GET /private/book.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         auth.encode() + b"Connection: close\r\n\r\n"),
        ("get-1.0", 1, b"GET /private/book.zip HTTP/1.0\r\n" + auth.encode() + b"\r\n"),
        ("head", 2, b"HEAD /private/book.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         auth.encode() + b"Connection: close\r\n\r\n"),
        ("unauthorized", 0, b"GET /private/book.zip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
        ("not-found", 0, b"GET /dav/none.zip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
        ("moved", 0, b"GET /dav HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
    ]
    for name, options, request in cases:
        put("fuzz_http_response", "nginx-" + name, bytes([options, 0]) + exchange(request))
    # What nginx does not send: chunks with an extension and a trailer, an interim 100, an
    # NTLM challenge; written as the client's scripted test server sends them.
    sys.path.insert(0, SERVERS)
    import http_scripted
    put("fuzz_http_response", "chunked-pieces", b"\x00\x05" + (
        b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
        b"Location: ../other/book.zip#top\r\n\r\n5;ext=1\r\nhello\r\n1A\r\n" + b"z" * 26 +
        b"\r\n0\r\nTrailer: x\r\n\r\n"))
    challenge = http_scripted.ntlm_challenge_b64()
    put("fuzz_http_response", "ntlm-challenge", b"\x01\x00" + (
        "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: NTLM %s\r\n"
        "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n" % challenge).encode())
    put("fuzz_ntlm", "challenge-base64", challenge.encode())
    put("fuzz_ntlm", "challenge", base64.b64decode(challenge))
    target = "Domain".encode("utf-16-le")
    info = struct.pack("<HH", 2, len(target)) + target + b"\0\0\0\0"
    with_info = (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", len(target), len(target), 48) +
                 struct.pack("<I", 0x00828201) + bytes(range(8)) + b"\0" * 8 +
                 struct.pack("<HHI", len(info), len(info), 48 + len(target)) + target + info)
    put("fuzz_ntlm", "challenge-target-info", with_info)


def hostile():
    """What hostile servers send, as the scripted servers of the client tests send it."""
    put("fuzz_ftp_reply", "multi-line-inner-codes", b"\x00\x03" + (
        b"220-Welcome\r\n220-\r\n220 ready\r\n331 ok\r\n230-Welcome\r\n"
        b"200 KB quota on this account\r\n230-\r\n2301 not the end\r\n230 Logged in\r\n"
        b"150 Opening BINARY mode data connection for D2IzeVuve.zip (102400 bytes).\r\n"
        b"226 Transfer complete\r\n"))
    for name, line in [("bare", b"227 Entering Passive Mode 127,0,0,1,4,1"),
                       ("equals", b"227 OK =127,0,0,1,4,1"),
                       ("seven-numbers", b"227 (127,0,0,1,4,1,9)"),
                       ("two-runs", b"227 Mode 2 (1,2,3) then 127, 0, 0, 1, 195, 80."),
                       ("extended", b"229 Entering Extended Passive Mode (|||6446|)"),
                       ("features", b"211-Features:\r\n EPSV\r\n utf8\r\n REST STREAM\r\n211 End\r\n")]:
        put("fuzz_ftp_pasv", name, line)
    # Options byte 0: bit 3 limits the body to 64 bytes.
    for name, options, response in [
        ("two-lengths", 0, b"HTTP/1.0 200 OK\r\nContent-Length: 10\r\nContent-Length: 12\r\n\r\n"
         b"0123456789ab"),
        ("gzip-chunked", 0, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
         b"2\r\nab\r\n0\r\n\r\n"),
        ("status-4digit", 0, b"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok"),
        ("location-ipv6", 0, b"HTTP/1.0 302 Found\r\nLocation: http://u:p@[::1]:8080/dav/b.zip\r\n"
         b"Content-Length: 0\r\n\r\n"),
        ("location-open-bracket", 0, b"HTTP/1.0 302 Found\r\nLocation: http://[fe80::1%2:80/x\r\n"
         b"Content-Length: 0\r\n\r\n"),
        ("no-status", 0, b"Content-Length: 2\r\n\r\nok"),
        ("early-hints", 1, b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"),
        ("over-limit", 8, b"HTTP/1.0 200 OK\r\n\r\n" + b"e" * 100),
        ("trailer-over-limit", 8 | 4, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"40\r\n" + b"c" * 64 + b"\r\n1\r\nc\r\n0\r\nX: y\r\n\r\n"),
    ]:
        put("fuzz_http_response", name, bytes([options, 3]) + response)


def main():
    if sys.argv[1:] == ["--hostile"]:
        return hostile()
    if sys.argv[1:] == ["--ftp"]:
        return ftp()
    if sys.argv[1:] == ["--http"]:
        return http()
    archives()
    hostile()
    me = os.path.abspath(__file__)
    subprocess.run(["/usr/bin/python3", os.path.join(SERVERS, "ftp_servers.py"), "--",
                    "/usr/bin/python3", me, "--ftp"], check=True)
    subprocess.run(["/usr/bin/python3", os.path.join(SERVERS, "with_http_servers.py"), "--",
                    "/usr/bin/python3", me, "--http"], check=True)
    # Code page 932 as the settings file and entry names hold it.
    put("fuzz_cp932", "names", "\u4f4f\u6240\u9332\\\u540d\u524d \uff76\uff85 \u2460 \u9ad9 abc".encode("cp932"))
    put("fuzz_cp932", "utf8", "\u4f4f\u6240\u9332 \uff76\uff85 \u2460 \u00a7 abc".encode("utf-8"))


if __name__ == "__main__":
    main()
