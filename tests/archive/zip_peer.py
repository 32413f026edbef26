#!/usr/bin/python3
"""Python's zipfile as a peer of the interoperability tests.

  zip_peer.py write MODE ARCHIVE SOURCE_FOLDER   pack SOURCE_FOLDER/AddrBook, names relative
                                                 to SOURCE_FOLDER
      MODE: utf8        deflate, non-ASCII names in UTF-8 with flag bit 11 (zipfile's own way)
            cp932       deflate, names as raw code page 932 bytes without bit 11
            stream      as cp932, written to a stream that cannot seek: data descriptors
            comment200  as cp932, then a 200-byte archive comment
            comment1000 as cp932, then a 1000-byte archive comment
            bzip2       as cp932, bzip2-compressed
  zip_peer.py extract ARCHIVE TARGET             extract with names read as code page 932
                                                 (bit 11 names as UTF-8), checking CRCs
"""
import io
import os
import sys
import zipfile


class Cp932Info(zipfile.ZipInfo):
    # zipfile writes non-ASCII names only as UTF-8; the Japanese systems write code page 932.
    def _encodeFilenameFlags(self):
        return self.filename.encode("cp932"), self.flag_bits


class Unseekable(io.RawIOBase):
    def __init__(self, out):
        self.out = out

    def writable(self):
        return True

    def seekable(self):
        return False

    def write(self, b):
        return self.out.write(b)


def write(mode, archive, source):
    info_class = zipfile.ZipInfo if mode == "utf8" else Cp932Info
    method = zipfile.ZIP_BZIP2 if mode == "bzip2" else zipfile.ZIP_DEFLATED
    with open(archive, "wb") as raw:
        target = Unseekable(raw) if mode == "stream" else raw
        with zipfile.ZipFile(target, "w") as z:
            for folder, dirs, files in os.walk(os.path.join(source, "AddrBook")):
                dirs.sort()
                rel = os.path.relpath(folder, source).replace(os.sep, "/")
                info = info_class(rel + "/")
                info.external_attr = 0x10
                z.writestr(info, b"")
                for name in sorted(files):
                    info = info_class(f"{rel}/{name}")
                    info.compress_type = method
                    info.external_attr = 0x20
                    with open(os.path.join(folder, name), "rb") as f:
                        data = f.read()
                    if mode == "stream":
                        with z.open(info, "w") as entry:
                            entry.write(data)
                    else:
                        z.writestr(info, data)
            if mode.startswith("comment"):
                size = int(mode[len("comment"):])
                z.comment = bytes((i * 7 + 32) % 95 + 32 for i in range(size))


def extract(archive, target):
    with zipfile.ZipFile(archive, metadata_encoding="cp932") as z:
        bad = z.testzip()
        if bad is not None:
            sys.exit(f"bad CRC: {bad}")
        z.extractall(target)


def main():
    if sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "extract":
        extract(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
