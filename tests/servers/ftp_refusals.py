#!/usr/bin/python3
"""pyftpdlib refusing what some real FTP servers refuse, one refusal per user name.

  ftp_refusals.py HOME PASSWORD      (prints its port, then serves until terminated)

Every user has the folder HOME/<user>/abook and the password PASSWORD:
  plain                a server that refuses nothing (the control case)
  rnto-over-existing   RNTO onto an existing file: 550 (proftpd without overwriting)
  no-rename            RNFR: 550, DELE still works (pure-ftpd with renaming disabled)
  cut-upload           every STOR keeps only the first half of what came and still answers
                       226 (a client that died mid-transfer closes cleanly in stream mode)
  no-rest              REST: 502
  no-size              SIZE: 502
  slow-upload          takes uploads at 64 KB/s (time to cut one short)
"""
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

USERS = ("plain", "rnto-over-existing", "no-rename", "cut-upload", "no-rest", "no-size",
         "slow-upload")


class DataHandler(ThrottledDTPHandler):
    def __init__(self, sock, cmd_channel):
        # The limit is the class's; only the slow user's transfers get one.
        if cmd_channel.username == "slow-upload":
            self.read_limit = 64 * 1024
        super().__init__(sock, cmd_channel)


class Handler(FTPHandler):
    banner = "refusals ready"
    dtp_handler = DataHandler

    def ftp_RNFR(self, path):
        if self.username == "no-rename":
            self.respond("550 Renaming not allowed.")
            return None
        return super().ftp_RNFR(path)

    def ftp_RNTO(self, path):
        if self.username == "rnto-over-existing" and self._rnfr and self.fs.lexists(path):
            self._rnfr = None
            self.respond("550 Rename failed: file exists.")
            return None
        return super().ftp_RNTO(path)

    def ftp_REST(self, line):
        if self.username == "no-rest":
            self.respond("502 Command not implemented.")
            return None
        return super().ftp_REST(line)

    def ftp_SIZE(self, path):
        if self.username == "no-size":
            self.respond("502 Command not implemented.")
            return None
        return super().ftp_SIZE(path)

    def on_file_received(self, file):
        if self.username == "cut-upload":
            size = os.path.getsize(file)
            with open(file, "r+b") as f:
                f.truncate(size // 2)


def main():
    home, password = sys.argv[1:3]
    auth = DummyAuthorizer()
    for user in USERS:
        folder = os.path.join(home, user)
        os.makedirs(os.path.join(folder, "abook"), exist_ok=True)
        auth.add_user(user, password, folder, perm="elradfmwMT")
    Handler.authorizer = auth
    server = FTPServer(("127.0.0.1", 0), Handler)
    print(server.socket.getsockname()[1], flush=True)
    server.serve_forever(timeout=0.5)


if __name__ == "__main__":
    main()
