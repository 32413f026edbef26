// Packing and unpacking: the layout byte for byte, names, attributes, round trips.
#include "archive/ZipArchive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "ZipTestSupport.h"
#include "base/Exception.h"

using namespace ztest;
using kondral::TZipArchive;

namespace {

// Packs <dir>/AddrBook into <dir>/D2IzeVuve.zip the way the program does.
std::string pack(const TempDir& dir, TZipArchive& zip) {
    const std::string archive = dir / "D2IzeVuve.zip";
    // A previously opened archive is closed first, because WriteEmptyArchive then overwrites that
    // same file.
    zip.CloseArchive();
    TZipArchive::WriteEmptyArchive(archive);
    zip.OpenArchive(archive);
    // The root ends in "/", so every stored name starts with "AddrBook/".
    EXPECT_TRUE(zip.AddPaths({dir / "AddrBook"}, dir.path() + "/", true));
    zip.CloseArchive();
    return archive;
}

std::vector<std::string> namesOf(const TZipArchive& zip) {
    std::vector<std::string> names;
    // Names are collected in the order Entries holds them, so tests compare order as well as
    // content.
    for (const auto& e : zip.Entries())
        names.push_back(e.name);
    return names;
}

// Files whose name holds the batch or extraction suffix: none may be left behind.
bool hasTempFiles(const std::string& root) {
    // snapshot keys are paths relative to root, and this matches the temporary suffix anywhere in
    // them.
    for (const auto& [path, content] : snapshot(root)) {
        if (path.find(".~kz") != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

TEST(ZipArchive, EmptyArchiveIsTheEndRecordAlone) {
    TempDir dir;
    const std::string path = dir / "empty.zip";
    writeFile(path, "an older archive that is longer than 22 bytes");
    // An existing, longer file is replaced entirely by the 22-byte end-of-central-directory
    // record: its signature followed by 18 zero bytes (no entries, zero sizes, no comment).
    TZipArchive::WriteEmptyArchive(path);
    EXPECT_EQ(readFile(path), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    EXPECT_FALSE(hasTempFiles(dir.path()));

    TZipArchive zip;
    // The file that holds only the end record opens as a valid, active archive with no entries.
    zip.OpenArchive(path);
    EXPECT_TRUE(zip.IsZipFile());
    EXPECT_TRUE(zip.Active());
    EXPECT_TRUE(zip.Entries().empty());
    EXPECT_EQ(zip.FileName(), path);
}

// The packed file is walked record by record. Each entry has a 30-byte local header, then its
// name, then its data. Next come the 46-byte central headers, each followed by its name, and last
// the 22-byte end record.
TEST(ZipArchive, PackedTreeHasTheExactLayout) {
    TempDir dir;
    pf::createFolders(dir / "AddrBook/sub");
    writeFile(dir / "AddrBook/a.txt", "hello, hello, hello");
    writeFile(dir / "AddrBook/empty.txt", "");
    writeFile(dir / "AddrBook/one", "x");  // no "." in the name: still added
    writeFile(dir / "AddrBook/sub/b.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n");

    TZipArchive zip;
    const std::string bytes = readFile(pack(dir, zip));

    struct Expected {
        std::string name;
        std::string content;
        bool folder;
    };
    // The records must appear in exactly this order, and each folder has its own entry ending in
    // "/".
    const std::vector<Expected> expected = {
        {"AddrBook/", "", true},
        {"AddrBook/a.txt", "hello, hello, hello", false},
        {"AddrBook/empty.txt", "", false},
        {"AddrBook/one", "x", false},
        {"AddrBook/sub/", "", true},
        {"AddrBook/sub/b.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n", false},
    };

    std::size_t at = 0;
    std::vector<std::uint32_t> offsets;
    std::vector<std::string> localFixed;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        offsets.push_back(static_cast<std::uint32_t>(at));
        ASSERT_EQ(get32(bytes, at), 0x04034B50u);
        EXPECT_EQ(get16(bytes, at + 4), 20);  // version needed
        EXPECT_EQ(get16(bytes, at + 6), 0);   // flags
        const std::uint16_t method = get16(bytes, at + 8);
        // An empty file is stored (method 0) with compressed size 0. Any other content is deflated
        // (method 8).
        EXPECT_EQ(method, e.content.empty() ? 0 : 8);
        EXPECT_EQ(get32(bytes, at + 14), crcOf(e.content));
        const std::uint32_t csize = get32(bytes, at + 18);
        EXPECT_EQ(get32(bytes, at + 22), e.content.size());
        ASSERT_EQ(get16(bytes, at + 26), e.name.size());
        EXPECT_EQ(get16(bytes, at + 28), 0);  // no extra field
        EXPECT_EQ(bytes.substr(at + 30, e.name.size()), e.name);
        const std::string data = bytes.substr(at + 30 + e.name.size(), csize);
        if (method == 8) {
            EXPECT_EQ(inflateRaw(data, e.content.size()), e.content);
        } else {
            EXPECT_EQ(csize, 0u);
        }
        // Bytes 8 to 25 of the local header hold the method, time, date, CRC and both sizes; they
        // are kept so the central copy at offset 10 can be compared with them.
        localFixed.push_back(bytes.substr(at + 8, 18));  // method .. uncompressed size
        // The walk moves past the header, the name and the data. For "AddrBook/one" that is 30 +
        // 12 + csize.
        at += 30 + e.name.size() + csize;
    }

    const std::size_t centralOffset = at;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& e = expected[i];
        SCOPED_TRACE(e.name);
        ASSERT_EQ(get32(bytes, at), 0x02014B50u);
        EXPECT_EQ(get16(bytes, at + 4), 20);  // made by: MS-DOS, 2.0
        EXPECT_EQ(get16(bytes, at + 6), 20);
        EXPECT_EQ(get16(bytes, at + 8), 0);
        EXPECT_EQ(bytes.substr(at + 10, 18), localFixed[i]);  // same method, time, CRC, sizes
        EXPECT_EQ(get16(bytes, at + 28), e.name.size());
        EXPECT_EQ(get16(bytes, at + 30), 0);  // extra
        EXPECT_EQ(get16(bytes, at + 32), 0);  // comment
        EXPECT_EQ(get16(bytes, at + 34), 0);  // disk
        EXPECT_EQ(get16(bytes, at + 36), 0);  // internal attributes
        const std::uint32_t attributes = get32(bytes, at + 38);
        // Only the folder bit 0x10 of the external attributes is checked, and the upper 16 bits
        // must be zero.
        EXPECT_EQ((attributes & 0x10) != 0, e.folder);
        EXPECT_EQ(attributes >> 16, 0u);
        // Offset 42 must point back to the local header whose position the first pass recorded.
        EXPECT_EQ(get32(bytes, at + 42), offsets[i]);
        EXPECT_EQ(bytes.substr(at + 46, e.name.size()), e.name);
        at += 46 + e.name.size();
    }

    // The end record follows the last central header directly, with no comment after it.
    ASSERT_EQ(bytes.size(), at + 22);
    EXPECT_EQ(get32(bytes, at), 0x06054B50u);
    EXPECT_EQ(get16(bytes, at + 4), 0);
    EXPECT_EQ(get16(bytes, at + 6), 0);
    EXPECT_EQ(get16(bytes, at + 8), expected.size());
    EXPECT_EQ(get16(bytes, at + 10), expected.size());
    // The central directory's size is the distance the second loop walked, and its offset is where
    // the first loop stopped.
    EXPECT_EQ(get32(bytes, at + 12), at - centralOffset);
    EXPECT_EQ(get32(bytes, at + 16), centralOffset);
    EXPECT_EQ(get16(bytes, at + 20), 0);
    EXPECT_FALSE(hasTempFiles(dir.path()));
}

TEST(ZipArchive, RoundTripRestoresEveryFile) {
    TempDir dir;
    pf::createFolders(dir / "AddrBook/sub/deeper");
    pf::createFolders(dir / "AddrBook/emptyfolder");
    std::string big;
    // Roughly 3 MiB of numbers makes the data pass through several buffer fills. The empty folder
    // and the zero-length file must also survive the round trip.
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i)
        big += std::to_string(i * 7919LL) + ",";
    writeFile(dir / "AddrBook/big.csv", big);  // larger than every buffer on the way
    writeFile(dir / "AddrBook/sub/deeper/card", "FN:someone\r\n");
    writeFile(dir / "AddrBook/zero", "");

    TZipArchive zip;
    zip.SetCompressionType(kondral::TZipCompressionType::ctMaximum);
    const std::string archive = pack(dir, zip);

    // The big entry's local header was completed after its data left the write buffer.
    const std::string bytes = readFile(archive);
    const std::string name = "AddrBook/big.csv";
    // A name first appears in its local header, 30 bytes after the record starts. The next
    // occurrence after that header is in the central directory, 46 bytes after its record starts.
    const auto local = bytes.find(name) - 30;
    const auto central = bytes.find(name, local + 30 + name.size()) - 46;
    EXPECT_EQ(get32(bytes, local), 0x04034B50u);
    // The local copy of method, CRC and sizes must equal the central copy, which shows the local
    // header was written back after the data.
    EXPECT_EQ(bytes.substr(local + 8, 18), bytes.substr(central + 10, 18));
    EXPECT_EQ(get32(bytes, local + 14), crcOf(big));

    TempDir target;
    zip.OpenArchive(archive);
    ASSERT_TRUE(zip.IsZipFile());
    zip.ExtractAllTo(target.path() + "\\");  // the host's data folder ends in a backslash
    zip.CloseArchive();
    // snapshot compares the whole tree, including the empty folder and the zero-length file.
    EXPECT_EQ(snapshot(target / "AddrBook"), snapshot(dir / "AddrBook"));
    EXPECT_FALSE(hasTempFiles(target.path()));
}

TEST(ZipArchive, MissingListItemAddsNothing) {
    TempDir dir;
    const std::string archive = dir / "D2IzeVuve.zip";
    TZipArchive::WriteEmptyArchive(archive);
    TZipArchive zip;
    zip.OpenArchive(archive);
    // AddPaths on a path that does not exist still returns true, and the archive stays at the
    // 22-byte end record.
    EXPECT_TRUE(zip.AddPaths({dir / "AddrBook"}, dir.path(), true));
    zip.CloseArchive();
    EXPECT_EQ(readFile(archive).size(), 22u);
    EXPECT_FALSE(hasTempFiles(dir.path()));
}

TEST(ZipArchive, AddingToAnOpenArchiveKeepsItsEntriesAndReplacesSameNames) {
    TempDir dir;
    pf::createFolders(dir / "AddrBook");
    writeFile(dir / "AddrBook/a.txt", "first");
    writeFile(dir / "AddrBook/b.txt", "bee");
    TZipArchive zip;
    const std::string archive = pack(dir, zip);

    writeFile(dir / "AddrBook/a.txt", "second version");
    writeFile(dir / "c.txt", "sea");
    zip.OpenArchive(archive);
    // The root has no trailing separator here, yet the names still come out relative, as "c.txt"
    // rather than "/c.txt".
    zip.AddPaths({dir / "AddrBook/a.txt", dir / "c.txt"}, dir.path(), false);
    // The new a.txt replaces the old entry and is appended, so the kept entries stay first and the
    // added ones follow in the order given.
    EXPECT_EQ(namesOf(zip),
              (std::vector<std::string>{"AddrBook/", "AddrBook/b.txt", "AddrBook/a.txt", "c.txt"}));
    zip.CloseArchive();

    TempDir target;
    zip.OpenArchive(archive);
    zip.ExtractAllTo(target.path());
    zip.CloseArchive();
    EXPECT_EQ(readFile(target / "AddrBook/a.txt"), "second version");
    EXPECT_EQ(readFile(target / "AddrBook/b.txt"), "bee");
    EXPECT_EQ(readFile(target / "c.txt"), "sea");
}

TEST(ZipArchive, NamesBeginWithTheRootInOtherLetterCase) {
    TempDir dir;
    writeFile(dir / "x.txt", "x");
    std::string root = dir.path();
    for (char& c : root)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Same folder only on case-insensitive file systems; the name logic must not care.
    const std::string archive = dir / "t.zip";
    TZipArchive::WriteEmptyArchive(archive);
    TZipArchive zip;
    zip.OpenArchive(archive);
    zip.AddPaths({dir / "x.txt"}, root, false);
    // The root's prefix is removed without regard to letter case, which leaves just "x.txt".
    EXPECT_EQ(namesOf(zip), (std::vector<std::string>{"x.txt"}));
}

TEST(ZipArchive, JapaneseNamesAreStoredInCodePage932) {
    TempDir dir;
    // 表 and ソ end in the byte 0x5C in code page 932; 能 too.
    pf::createFolders(dir / "AddrBook/ソフト");
    writeFile(dir / "AddrBook/ソフト/表.txt", "table");
    writeFile(dir / "AddrBook/能力", "ability");
    TZipArchive zip;
    const std::string bytes = readFile(pack(dir, zip));

    const std::string table = "AddrBook/\x83\x5C\x83\x74\x83\x67/\x95\x5C.txt";  // ソフト/表.txt
    const auto at = bytes.find(table);
    ASSERT_NE(at, std::string::npos);
    // Offset 6 of the local header holds the flags, and bit 0x0800 must be clear for a name stored
    // in code page 932.
    EXPECT_EQ(get16(bytes, at - 30 + 6) & 0x0800, 0);  // no UTF-8 flag

    TempDir target;
    zip.OpenArchive(dir / "D2IzeVuve.zip");
    // Names read back are converted to UTF-8, and each folder on the path has its own entry.
    EXPECT_EQ(namesOf(zip), (std::vector<std::string>{"AddrBook/", "AddrBook/ソフト/",
                                                      "AddrBook/ソフト/表.txt", "AddrBook/能力"}));
    zip.ExtractAllTo(target.path());
    EXPECT_EQ(readFile(target / "AddrBook/ソフト/表.txt"), "table");
    EXPECT_EQ(readFile(target / "AddrBook/能力"), "ability");
}

TEST(ZipArchive, NameThatCodePage932CannotHoldIsStoredAsUtf8WithBit11) {
    TempDir dir;
    pf::createFolders(dir / "AddrBook");
    writeFile(dir / "AddrBook/한글.txt", "hangul");
    writeFile(dir / "AddrBook/\xF0\x9F\x98\x80.txt", "emoji");
    TZipArchive zip;
    const std::string bytes = readFile(pack(dir, zip));
    for (const std::string name : {"AddrBook/한글.txt", "AddrBook/\xF0\x9F\x98\x80.txt"}) {
        SCOPED_TRACE(name);
        const auto local = bytes.find(name);
        ASSERT_NE(local, std::string::npos);
        // A name with characters that code page 932 lacks is stored as its UTF-8 bytes and flagged
        // 0x0800 in both its local and its central header.
        EXPECT_EQ(get16(bytes, local - 30 + 6), 0x0800);  // local header flags
        const auto central = bytes.find(name, local + name.size());
        ASSERT_NE(central, std::string::npos);
        EXPECT_EQ(get16(bytes, central - 46 + 8), 0x0800);  // central header flags
    }
    TempDir target;
    zip.OpenArchive(dir / "D2IzeVuve.zip");
    zip.ExtractAllTo(target.path());
    EXPECT_EQ(readFile(target / "AddrBook/한글.txt"), "hangul");
    EXPECT_EQ(readFile(target / "AddrBook/\xF0\x9F\x98\x80.txt"), "emoji");
}

TEST(ZipArchive, ReadsCodePage932NamesWithA5CSecondByte) {
    TempDir dir;
    const std::string archive = dir / "a.zip";
    // The name is written in code page 932 without the UTF-8 flag. The reader must not take a 0x5C
    // second byte for a path separator, so one folder and one file result.
    writeFile(archive, buildArchive({{"\x95\x5C/\x83\x5C.txt", "so", 0}}));  // 表/ソ.txt
    TZipArchive zip;
    zip.OpenArchive(archive);
    EXPECT_EQ(namesOf(zip), (std::vector<std::string>{"表/ソ.txt"}));
    TempDir target;
    zip.ExtractAllTo(target.path());
    // Extraction creates the folder even though the archive has no entry for it.
    EXPECT_EQ(snapshot(target.path()),
              (std::map<std::string, std::string>{{"表/", "<dir>"}, {"表/ソ.txt", "so"}}));
}

TEST(ZipArchive, StoredAttributesAreAppliedAndAReadOnlyFileIsReplacedLater) {
    TempDir dir;
    const std::string archive = dir / "a.zip";
    FixtureEntry ro{"AddrBook/ro.txt", "version 1", 8};
    // The stored attributes make snapshot show the file as [ro]. A second extraction must still
    // replace that read-only file and apply the attributes again.
    ro.attributes = 0x21;
    writeFile(archive, buildArchive({ro}));
    TempDir target;
    TZipArchive zip;
    zip.OpenArchive(archive);
    zip.ExtractAllTo(target.path());
    zip.CloseArchive();
    EXPECT_EQ(snapshot(target.path())["AddrBook/ro.txt"], "version 1 [ro]");

    ro.content = "version 2";
    writeFile(archive, buildArchive({ro}));
    zip.OpenArchive(archive);
    zip.ExtractAllTo(target.path());
    zip.CloseArchive();
    EXPECT_EQ(snapshot(target.path())["AddrBook/ro.txt"], "version 2 [ro]");
    EXPECT_FALSE(hasTempFiles(target.path()));
}

// A download of an unchanged address book must not rewrite (and so not touch the times of)
// the files it already matches; a file of the same size but other bytes is still replaced.
TEST(ZipArchive, FilesThatAlreadyMatchAreLeftAloneOthersAreReplaced) {
    TempDir dir;
    const std::string archive = dir / "a.zip";
    writeFile(archive, buildArchive({{"AddrBook/same.txt", "unchanged card", 8},
                                     {"AddrBook/other.txt", "new", 8}}));
    TempDir target;
    pf::createFolders(target / "AddrBook");
    writeFile(target / "AddrBook/same.txt", "unchanged card");
    writeFile(target / "AddrBook/other.txt", "old");
    // u8path keeps non-ASCII temporary paths intact. The write time is set a month back and the
    // file made read-only, so an unchanged time afterwards shows it was not rewritten.
    const auto samePath = std::filesystem::u8path(target / "AddrBook/same.txt");
    const auto longAgo = std::filesystem::last_write_time(samePath) - std::chrono::hours(24 * 30);
    std::filesystem::last_write_time(samePath, longAgo);
    pf::setAttributes(target / "AddrBook/same.txt", pf::faReadOnly);

    TZipArchive zip;
    zip.OpenArchive(archive);
    zip.ExtractAllTo(target.path());
    zip.CloseArchive();

    auto tree = snapshot(target.path());
    EXPECT_EQ(tree["AddrBook/same.txt"], "unchanged card");  // and no longer read-only
    EXPECT_EQ(tree["AddrBook/other.txt"], "new");
    EXPECT_EQ(std::filesystem::last_write_time(samePath), longAgo);
    EXPECT_FALSE(hasTempFiles(target.path()));
}

TEST(ZipArchive, ReadsStoredAndBzip2Entries) {
    TempDir dir;
    const std::string archive = dir / "a.zip";
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i) + "\n";
    writeFile(
        archive,
        buildArchive({{"s.txt", "stored bytes", 0}, {"b.txt", text, 12}, {"d.txt", text, 8}}));
    TZipArchive zip;
    zip.OpenArchive(archive);
    TempDir target;
    zip.ExtractAllTo(target.path());
    EXPECT_EQ(readFile(target / "s.txt"), "stored bytes");
    EXPECT_EQ(readFile(target / "b.txt"), text);
    EXPECT_EQ(readFile(target / "d.txt"), text);
}

TEST(ZipArchive, FindsTheEndRecordBehindAComment) {
    // 65535 is the longest comment the end record's 16-bit length can hold, so the search must
    // reach back as far as 22 + 65535 bytes from the end.
    for (std::size_t commentLength : {200u, 1000u, 65535u}) {
        SCOPED_TRACE(commentLength);
        TempDir dir;
        const std::string archive = dir / "a.zip";
        FixtureOptions options;
        // A comment that contains a stray signature must not mislead the search.
        options.comment = std::string(commentLength, 'c');
        options.comment.replace(commentLength / 2, 4, "PK\x05\x06");
        writeFile(archive, buildArchive({{"a.txt", std::string(1500, 'a')}}, options));
        TZipArchive zip;
        zip.OpenArchive(archive);
        ASSERT_TRUE(zip.IsZipFile());
        EXPECT_EQ(namesOf(zip), (std::vector<std::string>{"a.txt"}));
    }
}

TEST(ZipArchive, ArchiveWithoutEndRecordIsReadByScanningLocalHeaders) {
    const std::vector<FixtureEntry> entries = {{"d/", "", 0, 0, 0x10}, {"d/a.txt", "alpha"}};
    // With the end record missing, the reader scans local headers, and it must give the same
    // entries whether or not the central directory is present.
    for (bool withCentral : {false, true}) {
        SCOPED_TRACE(withCentral);
        TempDir dir;
        const std::string archive = dir / "a.zip";
        FixtureOptions options;
        options.withEndRecord = false;
        options.withCentralDirectory = withCentral;  // cut off just before its end record
        writeFile(archive, buildArchive(entries, options));
        TZipArchive zip;
        zip.OpenArchive(archive);
        ASSERT_TRUE(zip.IsZipFile());
        EXPECT_EQ(namesOf(zip), (std::vector<std::string>{"d/", "d/a.txt"}));
        TempDir target;
        zip.ExtractAllTo(target.path());
        EXPECT_EQ(readFile(target / "d/a.txt"), "alpha");
    }
}

TEST(ZipArchive, ActiveReopensAndClosesByFileName) {
    TempDir dir;
    const std::string archive = dir / "a.zip";
    TZipArchive zip;
    zip.SetActive(true);  // no file name yet: nothing happens
    EXPECT_FALSE(zip.Active());
    TZipArchive::WriteEmptyArchive(archive);
    zip.OpenArchive(archive);
    std::vector<int> changes;
    // The handler is set after OpenArchive, so the three recorded kinds come only from the two
    // SetActive calls below.
    zip.OnZipChange = [&](int kind) { changes.push_back(kind); };
    zip.SetActive(false);
    EXPECT_FALSE(zip.IsZipFile());
    zip.SetActive(true);
    EXPECT_TRUE(zip.IsZipFile());
    EXPECT_EQ(changes, (std::vector<int>{0, 0, 1}));
}

TEST(ZipArchive, CompressionTypeUnknownMeansNormal) {
    TZipArchive zip;
    EXPECT_EQ(zip.CompressionType(), kondral::TZipCompressionType::ctMaximum);
    zip.SetCompressionType(kondral::TZipCompressionType::ctUnknown);
    // The default is ctMaximum, and ctUnknown is turned into ctNormal.
    EXPECT_EQ(zip.CompressionType(), kondral::TZipCompressionType::ctNormal);
}

TEST(ZipArchive, FolderNamesWithoutTheFolderAttributeAreFolders) {
    TempDir dir;
    const std::string archive = dir / "a.zip";
    // As Unix tools write them: a trailing "/" and Unix bits in the attribute word.
    writeFile(archive, buildArchive({{"d/", "", 0, 0, 0x41ED0000}, {"d/e/f.txt", "f"}}));
    TZipArchive zip;
    zip.OpenArchive(archive);
    TempDir target;
    zip.ExtractAllTo(target.path());
    EXPECT_EQ(snapshot(target.path()),
              (std::map<std::string, std::string>{
                  {"d/", "<dir>"}, {"d/e/", "<dir>"}, {"d/e/f.txt", "f"}}));
}

TEST(ZipArchive, AFolderInTheWayOfAFileRefusesTheArchiveWithCreateError) {
    TempDir dir;
    const std::string archive = dir / "a.zip";
    writeFile(archive, buildArchive({{"a.txt", "a"}, {"busy", "b"}, {"z.txt", "z"}}));
    TempDir target;
    pf::createFolders(target / "busy");
    TZipArchive zip;
    zip.OpenArchive(archive);
    try {
        zip.ExtractAllTo(target.path());
        FAIL() << "no error";
    } catch (const kondral::EFCreateError& e) {
        // The message names the target path joined with a backslash, whatever the platform.
        EXPECT_EQ(e.message(), "Cannot create file " + target.path() + "\\busy");
    }
    // Extraction stops at "busy", and a.txt is not left behind either.
    EXPECT_EQ(snapshot(target.path()), (std::map<std::string, std::string>{{"busy/", "<dir>"}}));
}

TEST(ZipArchive, ReadOnlyArchiveIsOpenedForReadingAndRefusesAdditions) {
    TempDir dir;
    const std::string archive = dir / "a.zip";
    writeFile(archive, buildArchive({{"a.txt", "a"}}));
    writeFile(dir / "b.txt", "b");
    pf::setAttributes(archive, pf::faReadOnly);
    TZipArchive zip;
    zip.OpenArchive(archive);
    // A read-only archive opens for reading only, additions throw EFCreateError and leave the
    // entries unchanged, and CloseArchive clears the flag.
    EXPECT_TRUE(zip.ReadOnly());
    EXPECT_THROW(zip.AddPaths({dir / "b.txt"}, dir.path(), false), kondral::EFCreateError);
    EXPECT_EQ(namesOf(zip), (std::vector<std::string>{"a.txt"}));
    zip.CloseArchive();
    EXPECT_FALSE(zip.ReadOnly());
    // The read-only attribute is cleared so the temporary folder can be removed.
    pf::setAttributes(archive, 0);
}

TEST(ZipArchive, LinkedFoldersAreRecordedButNotFollowed) {
    TempDir dir;
    pf::createFolders(dir / "AddrBook/sub");
    writeFile(dir / "AddrBook/sub/a.txt", "a");
    std::error_code error;
    // A link back up the tree would otherwise make the walk endless.
    std::filesystem::create_directory_symlink(dir / "AddrBook", dir / "AddrBook/sub/loop", error);
    // The test is skipped where the system does not allow folder links.
    if (error)
        GTEST_SKIP() << "no folder links here: " << error.message();
    TZipArchive zip;
    pack(dir, zip);
    zip.OpenArchive(dir / "D2IzeVuve.zip");
    // The link is recorded as the folder entry "loop/", with nothing stored below it.
    EXPECT_EQ(namesOf(zip), (std::vector<std::string>{"AddrBook/", "AddrBook/sub/",
                                                      "AddrBook/sub/a.txt", "AddrBook/sub/loop/"}));
}

TEST(ZipArchive, ABatchReplacesEntriesWhoseRecordsAreNoLongerInMemory) {
    // Enough files that the batch's directory outgrows every buffer: the second listing of
    // the tree replaces entries whose records are only in files by then.
    TempDir dir;
    pf::createFolders(dir / "AddrBook/sub");
    const int count = 1200;
    for (int i = 0; i < count; ++i) {
        writeFile(dir / ("AddrBook/sub/a-rather-long-card-name-for-a-big-directory-" +
                         std::to_string(i) + ".vcf"),
                  "FN:" + std::to_string(i));
    }
    const std::string archive = dir / "D2IzeVuve.zip";
    TZipArchive::WriteEmptyArchive(archive);
    TZipArchive zip;
    zip.OpenArchive(archive);
    // sub is listed a second time, so its 1200 files replace entries that were already written
    // during the same batch.
    zip.AddPaths({dir / "AddrBook", dir / "AddrBook/sub/"}, dir.path(), true);
    zip.CloseArchive();
    EXPECT_FALSE(hasTempFiles(dir.path()));

    zip.OpenArchive(archive);
    const std::vector<std::string> names = namesOf(zip);
    ASSERT_EQ(names.size(), std::size_t{count} + 2);
    EXPECT_EQ(names[0], "AddrBook/");
    EXPECT_EQ(names[1], "AddrBook/sub/");
    // No name appears twice, so each replacement removed the entry it superseded.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    const std::string bytes = readFile(archive);
    // The entry count sits at offset 10 of the 22-byte end record, which is size - 12, and it
    // counts the two folders as well.
    EXPECT_EQ(get16(bytes, bytes.size() - 12), count + 2);  // entries in the end record

    TempDir target;
    zip.ExtractAllTo(target.path());
    zip.CloseArchive();
    EXPECT_EQ(snapshot(target / "AddrBook"), snapshot(dir / "AddrBook"));
}

// Windows keeps other programs from writing the archive while it is open; where the system
// cannot (POSIX has no share modes), a change is caught before anything is written.
TEST(ZipArchive, AnArchiveChangedSinceOpeningIsRefusedBeforeWriting) {
    TempDir dir;
    const std::string archive = dir / "a.zip";
    writeFile(archive, buildArchive({{"a.txt", "alpha"}, {"b.txt", "bee"}}));
    TZipArchive zip;
    zip.OpenArchive(archive);
    ASSERT_TRUE(zip.IsZipFile());
    TempDir target;
    pf::File f;
    const pf::FileStatus status =
        f.open(archive, pf::FileAccess::Write, pf::FileDisposition::OpenExisting,
               pf::FileShare::ReadWrite);
    // Where the archive is held open against writers, the write open is refused with AccessDenied
    // and extraction goes ahead as usual.
    if (status != pf::FileStatus::Ok) {
        EXPECT_EQ(status, pf::FileStatus::AccessDenied);
        zip.ExtractAllTo(target.path());
        EXPECT_EQ(snapshot(target.path())["a.txt"], "alpha");
        return;
    }
    // Another program overwrites it in place.
    const std::string zeros(static_cast<std::size_t>(f.size()), '\0');
    ASSERT_TRUE(f.write(zeros.data(), zeros.size()));
    f.close();
    // Once the archive has been overwritten with zeros in place, extraction must throw before it
    // writes anything into the target.
    EXPECT_THROW(zip.ExtractAllTo(target.path()), kondral::Exception);
    EXPECT_TRUE(snapshot(target.path()).empty());
}
