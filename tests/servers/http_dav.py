"""A small HTTP file server that behaves as Apache's mod_dav_fs does where the upload relies on
it: strong entity tags that change with every PUT, If-Match answered with 412 when the tag is
stale, byte ranges (a suffix range gives the last bytes, 416 for an empty file), and a PUT
written aside and swapped in. Every path is a file of its own in a temporary folder. Below
/weak/ the tags are weak, so that no If-Match ever matches (as a strict server behind a
compressing proxy).

One hook stands for another installation uploading at the worst moment:
  PUT /__after-check/<path>[?times=N]   with a body: each of the next N GETs of <path> (1 by
                              default; the upload's look at the server's copy comes first) is
                              answered, then <path> is replaced by that body (a new tag), so
                              the upload's If-Match is stale when it comes. An archive's
                              comment gets a new generation id each time, as each upload
                              writes one.
"""

import os
import re
import struct
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class DavServer:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kondral-dav-")
        self.lock = threading.Lock()
        self.versions = {}  # path -> number of PUTs
        self.pending = {}   # path -> [body to put after a GET, GETs left]
        self.requests = []  # (method, path, If-Match or None)
        handler = self.make_handler()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def local(self, path):
        return os.path.join(self.root, path.lstrip("/").replace("/", "_"))

    def etag(self, path):
        size = os.path.getsize(self.local(path))
        tag = '"%x-%x"' % (self.versions.get(path, 0), size)
        # Below /weak/ every tag is weak, and If-Match compares strongly: it never matches.
        return "W/" + tag if path.startswith("/weak/") else tag

    @staticmethod
    def regenerated(body):
        """`body` with a new generation id ending its archive comment, if it has one."""
        at = body.rfind(b"PK\x05\x06")
        tag = b"kondral-generation:"
        if at < 0 or body.rfind(tag) < at:
            return body
        comment = body[at + 22:body.rfind(tag)] + tag + os.urandom(16).hex().encode()
        return body[:at + 20] + struct.pack("<H", len(comment)) + comment

    def store(self, path, body):
        aside = self.local(path) + ".put"
        with open(aside, "wb") as f:
            f.write(body)
        os.replace(aside, self.local(path))
        self.versions[path] = self.versions.get(path, 0) + 1

    def make_handler(self):
        dav = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def answer(self, status, body=b"", headers=()):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                # Nothing to write after an empty answer: the client may have gone already.
                if body and self.command != "HEAD":
                    self.wfile.write(body)

            def do_GET(self):
                path = self.path
                ranged = self.headers.get("Range")
                with dav.lock:
                    dav.requests.append(("GET", path, None))
                    if not os.path.exists(dav.local(path)):
                        return self.answer(404)
                    with open(dav.local(path), "rb") as f:
                        data = f.read()
                    tag = dav.etag(path)
                    pending = None
                    if path in dav.pending:
                        pending = dav.pending[path][0]
                        dav.pending[path][1] -= 1
                        if dav.pending[path][1] == 0:
                            del dav.pending[path]
                if ranged:
                    m = re.fullmatch(r"bytes=(\d*)-(\d*)", ranged.strip())
                    size = len(data)
                    if not m or size == 0:
                        self.answer(416, headers=[("Content-Range", "bytes */%d" % size)])
                    else:
                        first, last = m.groups()
                        if first == "":
                            start, end = max(0, size - int(last)), size - 1
                        else:
                            start = int(first)
                            end = min(size - 1, int(last)) if last else size - 1
                        self.answer(206, data[start:end + 1],
                                    [("ETag", tag),
                                     ("Content-Range", "bytes %d-%d/%d" % (start, end, size))])
                else:
                    self.answer(200, data, [("ETag", tag)])
                if pending is not None:
                    with dav.lock:
                        dav.store(path, dav.regenerated(pending))

            def do_PUT(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                path = self.path
                match = self.headers.get("If-Match")
                with dav.lock:
                    if path.startswith("/__after-check/"):
                        target, _, times = path[len("/__after-check"):].partition("?times=")
                        dav.pending[target] = [body, int(times or "1")]
                        return self.answer(204)
                    dav.requests.append(("PUT", path, match))
                    exists = os.path.exists(dav.local(path))
                    if match is not None and (not exists or (match.strip() != "*" and
                                                             match.strip() != dav.etag(path))):
                        return self.answer(412)
                    dav.store(path, body)
                self.answer(204 if exists else 201)

        return Handler
