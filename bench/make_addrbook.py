#!/usr/bin/python3
"""Makes a synthetic address book: DATA/AddrBook with COUNT vCard-like files in a few
subfolders, some of them with Japanese names (Shift-JIS in the archive). Deterministic.
With --ascii-names every file and folder name is ASCII (the cards keep their Japanese text):
a book that tools without code-page 932 support (Debian's unzip has no -O) read alike."""
import os
import random
import sys

FAMILY = ["山田", "佐藤", "鈴木", "高橋", "田中", "伊藤", "渡辺", "表", "能登", "ソノ"]
GIVEN = ["太郎", "花子", "一郎", "美咲", "健", "陽子", "翔太", "さくら"]
LATIN = ["smith", "jones", "tanaka", "suzuki", "garcia", "miller", "sato", "kato"]
# "表", "能" and "ソ" have 0x5C as their second Shift-JIS byte.
FOLDERS = ["", "Personal", "Work", "Work/Projects", "取引先", "表計算ソフト"]
ASCII_FOLDERS = ["", "Personal", "Work", "Work/Projects", "Clients", "Sheets"]


def card(rng, i):
    fam, giv = rng.choice(FAMILY), rng.choice(GIVEN)
    user = f"{rng.choice(LATIN)}.{i}"
    lines = [
        "BEGIN:VCARD",
        "VERSION:3.0",
        f"N:{fam};{giv};;;",
        f"FN:{fam} {giv}",
        f"EMAIL;TYPE=INTERNET:{user}@example.{rng.choice(['com', 'jp', 'org'])}",
        f"TEL;TYPE=CELL:090-{rng.randrange(10000):04d}-{rng.randrange(10000):04d}",
        f"ORG:{rng.choice(['株式会社', '有限会社', 'Ltd.'])} {rng.choice(LATIN).title()} {i % 97}",
        f"ADR;TYPE=WORK:;;{rng.randrange(1, 30)}-{rng.randrange(1, 20)} 丁目;東京都;;"
        f"{rng.randrange(100, 999)}-{rng.randrange(1000, 9999)};Japan",
        f"NOTE:{' '.join(rng.choice(LATIN) for _ in range(rng.randrange(3, 40)))}",
        f"X-BECKY-ID:{rng.getrandbits(64):016x}",
        "END:VCARD",
        "",
    ]
    return "\r\n".join(lines).encode("utf-8")


def main():
    count, data = int(sys.argv[1]), sys.argv[2]
    ascii_names = "--ascii-names" in sys.argv[3:]
    folders = ASCII_FOLDERS if ascii_names else FOLDERS
    rng = random.Random(count)
    book = os.path.join(data, "AddrBook")
    for f in folders:
        os.makedirs(os.path.join(book, f), exist_ok=True)
    for i in range(count):
        folder = folders[i % len(folders)]
        if i % 5 == 0 and ascii_names:
            name = f"{rng.choice(LATIN)}{i}.vcf"
        elif i % 5 == 0:
            name = f"{rng.choice(FAMILY)}{rng.choice(GIVEN)}{i}.vcf"
        else:
            name = f"{i:06d}.vcf"
        with open(os.path.join(book, folder, name), "wb") as out:
            out.write(card(rng, i))


if __name__ == "__main__":
    main()
