"""A scripted HTTP server for what real servers will not do.

Each scenario is a list of answers, given in turn to the requests whose path begins with
/s/<scenario>/; the last answer repeats. Every request is recorded byte for byte, and
GET /__transcript/<scenario> returns the record (then clears it and restarts the scenario).
Given a server-side ssl.SSLContext, two more ports serve the same scenarios over TLS (the
second stands for another server; their connections end without close_notify, as a cut
connection does, unless the client sends its own first).

An answer is a dict:
  send    bytes to send ("{self}" becomes 127.0.0.1:<port>)
  dribble send one byte at a time
  after   "close" (default), "keep" (read the next request on this connection),
          "hang" (send, then hold the connection open), "reset" (close with RST)
  read    False: answer without waiting for the request body
  trickle then send a byte every so many seconds until the client goes
  endless then send bytes until the client goes
"""

import base64
import socket
import ssl
import struct
import threading
import time

CHALLENGE = bytes.fromhex("0123456789abcdef")


def ntlm_challenge_b64():
    target = "Domain".encode("utf-16-le")
    flags = 0x00028201
    header = (b"NTLMSSP\0" + struct.pack("<I", 2) +
              struct.pack("<HHI", len(target), len(target), 48) +
              struct.pack("<I", flags) + CHALLENGE + b"\0" * 8 +
              struct.pack("<HHI", 0, 0, 0))
    return base64.b64encode(header + target).decode()


def r(text, **kw):
    d = {"send": text.encode("latin-1") if isinstance(text, str) else text}
    d.update(kw)
    return d


OK_BODY = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"
DENY = "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: {}\r\nContent-Length: 4\r\n\r\ndeny"
BIG_CHUNKED = ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
               "".join("%x\r\n%s\r\n" % (n, chr(ord('a') + n % 26) * n) for n in range(1, 40)) +
               "0\r\n\r\n")

SCENARIOS = {
    "ok": [r(OK_BODY)],
    "put": [r("HTTP/1.0 201 Created\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n")],
    "notfound": [r("HTTP/1.0 404 Not Found Here\r\nContent-Length: 3\r\n\r\nnay")],
    "unauthorized": [r(DENY.format('Basic realm="k"'))],
    "basic": [r(DENY.format('Basic realm="k"')), r(OK_BODY)],
    "ntlm": [
        r("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\n"
          "WWW-Authenticate: Basic realm=\"k\"\r\nContent-Length: 0\r\n\r\n"),
        r("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: NTLM " + ntlm_challenge_b64() +
          "\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", after="keep"),
        r(OK_BODY),
    ],
    "ntlm-refused": [
        r("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"),
        r("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: NTLM " + ntlm_challenge_b64() +
          "\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", after="keep"),
        r("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 4\r\n\r\nnope"),
    ],
    "ntlm-bad-challenge": [
        r("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"),
        r("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n"
          "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n", after="keep"),
    ],
    "reloc-abs": [r("HTTP/1.0 302 Found\r\nLocation: http://{self}/s/reloc-abs/b\r\n\r\n"),
                  r(OK_BODY)],
    "reloc-root": [r("HTTP/1.0 301 Moved\r\nLocation: /s/reloc-root/b\r\n\r\n"), r(OK_BODY)],
    "reloc-rel": [r("HTTP/1.0 302 Found\r\nLocation: c/d.zip#frag\r\n\r\n"), r(OK_BODY)],
    "reloc-keep": [r("HTTP/1.0 302 Found\r\nConnection: keep-alive\r\nLocation: /s/reloc-keep/b"
                     "\r\nContent-Length: 0\r\n\r\n", after="keep"), r(OK_BODY)],
    "reloc-loop": [r("HTTP/1.0 302 Found\r\nLocation: /s/reloc-loop/next\r\n\r\n")],
    # Credentials reach the server that asked, not the other port it points to.
    "reloc-other-port": [r(DENY.format('Basic realm="k"')),
                         r("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:{port2}"
                           "/s/reloc-other-port/b\r\n\r\n"), r(OK_BODY)],
    "reloc-tls-port": [r(DENY.format('Basic realm="k"')),
                       r("HTTP/1.0 302 Found\r\nLocation: https://localhost:{tlsport2}"
                         "/s/reloc-tls-port/b\r\n\r\n"), r(OK_BODY)],
    "reloc-crlf": [r("HTTP/1.0 302 Found\r\nLocation: /s/reloc-crlf/b\rX-Injected: 1\r\n\r\n")],
    # Keeps the connection, then drops it as the next request arrives.
    "kept-dropped": [r("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi",
                       after="keep"), r(""), r(OK_BODY)],
    "chunked": [r(BIG_CHUNKED)],
    "chunked-dribble": [r(BIG_CHUNKED, dribble=True)],
    "chunked-cut": [r("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")],
    "until-close": [r("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + "z" * 100000)],
    "dribble": [r(OK_BODY, dribble=True)],
    "short-body": [r("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly this")],
    "mid-header": [r("HTTP/1.0 200 OK\r\nContent-Len")],
    "empty": [r("")],
    "long-line": [r("HTTP/1.0 200 OK\r\nX-Long: " + "a" * 9000 + "\r\n\r\n")],
    "headerless": [r("<HTML><BODY>old</BODY></HTML>\r\n")],
    "continue": [r("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                   "Connection: close\r\n\r\nok")],
    "hang": [r("", after="hang", read=False)],
    "not-allowed": [r("HTTP/1.0 405 Not Allowed\r\nContent-Length: 0\r\n\r\n")],
    "moved": [r("HTTP/1.0 302 Found\r\nContent-Length: 0\r\n\r\n")],
    "hang-body": [r("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nsome", after="hang")],
    "reset": [r("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nsome", after="reset")],
    "bad-chunk": [r("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", after="hang")],
    # Answers that must not pass for a good body.
    "two-lengths": [r("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\nContent-Length: 102400\r\n\r\n" +
                      "x" * 102400)],
    "gzip-chunked": [r("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                       "2\r\nab\r\n0\r\n\r\n")],
    "status-4digit": [r("HTTP/1.0 2000 OK\r\nContent-Length: 2\r\n\r\nok")],
    "no-status": [r("Content-Length: 2\r\n\r\nok")],
    "early-hints": [r("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                      "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")],
    # Every wait bounded: a byte every 50 ms, and bodies without end.
    "trickle": [r("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n", trickle=0.05)],
    "endless": [r("HTTP/1.0 200 OK\r\n\r\n", endless=True)],
    "declared-huge": [r("HTTP/1.0 200 OK\r\nContent-Length: 2000000\r\n\r\n", endless=True)],
    # A PUT refused while its body is still coming, then the connection reset.
    "early-413": [r("HTTP/1.0 413 Request Entity Too Large\r\nContent-Length: 0\r\n\r\n",
                    read=False, after="reset")],
    "early-413-body": [r("HTTP/1.0 413 Request Entity Too Large\r\nContent-Length: 100\r\n\r\n"
                         "too large", read=False, after="reset")],
    "basicx": [r(DENY.format('BasicX realm="k"'))],
    "basic-lower": [r(DENY.format('basic realm="k"')), r(OK_BODY)],
    "bad-length": [r("HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", after="hang")],
    # The tail of a 100-byte file, then a conditional PUT that finds another copy.
    "tail": [r('HTTP/1.0 206 Partial Content\r\nETag: "64-5f"\r\n'
               'Content-Range: bytes 90-99/100\r\nContent-Length: 10\r\n\r\n0123456789')],
    "weak-end": [r('HTTP/1.0 206 Partial Content\r\nETag: W/"77-1"\r\n'
                   'Content-Range: bytes 0-24/25\r\nContent-Length: 25\r\n\r\n'
                   'PK\x05\x06' + '\0' * 16 + '\x03\0gen')],
    "precondition": [r("HTTP/1.0 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n")],
    "etag-crlf": [r('HTTP/1.0 200 OK\r\nETag: "a\rX-Injected: 1"\r\nContent-Length: 0\r\n\r\n')],
}


class ScriptedServer:
    def __init__(self, tls=None):
        self.socks = []
        for _ in range(4 if tls else 2):  # a second port stands for another server
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", 0))
            s.listen(64)
            self.socks.append(s)
        self.port = self.socks[0].getsockname()[1]
        self.port2 = self.socks[1].getsockname()[1]
        self.tls_port = self.socks[2].getsockname()[1] if tls else None
        self.tls_port2 = self.socks[3].getsockname()[1] if tls else None
        self.lock = threading.Lock()
        self.log = {}    # scenario -> bytearray of requests
        self.count = {}  # scenario -> requests answered
        self.hung = []
        for i, s in enumerate(self.socks):
            threading.Thread(target=self.serve, args=(s, tls if i >= 2 else None),
                             daemon=True).start()

    def serve(self, sock, tls):
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=self.handle, args=(conn, tls), daemon=True).start()

    @staticmethod
    def read_request(conn, buf):
        while b"\r\n\r\n" not in buf:
            data = conn.recv(65536)
            if not data:
                return None, buf
            buf += data
        end = buf.index(b"\r\n\r\n") + 4
        head = buf[:end]
        length = 0
        for line in head.split(b"\r\n")[1:]:
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        return head, buf[end:], length

    def handle(self, conn, tls=None):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        try:
            if tls:
                conn = tls.wrap_socket(conn, server_side=True)
            while True:
                got = self.read_request(conn, buf)
                if got[0] is None:
                    return
                head, buf, length = got
                path = head.split(b" ")[1].decode("latin-1") if b" " in head else ""
                if path.startswith("/__transcript/"):
                    self.transcript(conn, path[len("/__transcript/"):])
                    return
                parts = path.split("/")
                name = parts[2] if len(parts) > 2 and parts[1] == "s" else ""
                script = SCENARIOS.get(name, [r("HTTP/1.0 404 No Scenario\r\n\r\n")])
                with self.lock:
                    n = self.count.get(name, 0)
                    self.count[name] = n + 1
                answer = script[min(n, len(script) - 1)]
                body = b""
                if answer.get("read", True):
                    while len(buf) < length:
                        data = conn.recv(65536)
                        if not data:
                            break
                        buf += data
                    body, buf = buf[:length], buf[length:]
                with self.lock:
                    self.log.setdefault(name, bytearray()).extend(head + body)
                out = answer["send"].replace(b"{self}", b"127.0.0.1:%d" % self.port)
                out = out.replace(b"{port2}", b"%d" % self.port2)
                out = out.replace(b"{tlsport2}", b"%d" % (self.tls_port2 or 0))
                if answer.get("dribble"):
                    for i in range(len(out)):
                        conn.sendall(out[i:i + 1])
                        time.sleep(0.0005)
                else:
                    conn.sendall(out)
                if answer.get("trickle"):
                    while True:
                        conn.sendall(b"t")
                        time.sleep(answer["trickle"])
                if answer.get("endless"):
                    block = b"e" * 65536
                    while True:
                        conn.sendall(block)
                after = answer.get("after", "close")
                if after == "keep":
                    continue
                if after == "hang":
                    self.hung.append(conn)
                    while conn.recv(65536):
                        pass
                if after == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def transcript(self, conn, name):
        with self.lock:
            data = bytes(self.log.pop(name, b""))
            self.count.pop(name, None)
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
