// Archives that break a rule, applied as a download applies them: each shows the unpack box
// with its own error and leaves the data folder exactly as it was, whatever entries came before
// the failing one. Only a file without any ZIP signature passes in silence.
#include <gtest/gtest.h>

#include <functional>

#include "ZipTestSupport.h"
#include "archive/ZipArchive.h"
#include "archive/ZipCommit.h"
#include "base/Exception.h"
#include "platform/MessageBox.h"
#include "sync/AddrBookArchive.h"

using namespace ztest;
using kondral::TZipArchive;
using kondral::UnpackResult;

namespace {

// The fixed sentence that opens every unpack error box; apply checks each box starts with it and
// returns only what follows, so the cases below are matched against the error part alone.
const std::string kUnpackSentence =
    "Becky2 plug-in Kondral でアドレス帳の解凍時にエラーが発生しました。\r\n"
    "再度やり直してみてください。\r\n";
// Both messages end in '*', so matches compares only the text before it; whatever the message adds
// after the colon is not checked.
const std::string kIncomplete = "Exception\r\nIncomplete archive (no central directory): *";
const std::string kDamaged = "Exception\r\nDamaged archive (central directory): *";

// One row of the table: the first test builds the archive by calling the function when the loop
// reaches the row, applies it and compares the box and the data folder.
struct BadCase {
    const char* title;
    std::function<std::string()> archive;  // the fixture's bytes
    // The box after its fixed sentence: the error's class, CR LF, its message; the start of it
    // when ending in '*'. Empty: no box, nothing applied.
    std::string box;
    // Files and folders the archive rightly adds (names that are mapped, not refused).
    std::map<std::string, std::string> applied = {};
};

// Offset of the `n`th (from 0) record with the four-byte signature `signature`.
std::size_t nthRecord(const std::string& bytes, const char* signature, int n) {
    // Passing the count 4 compares exactly four bytes rather than stopping at a NUL. Each later
    // search starts 4 bytes past the last match, so n = 4 returns the fifth match, and npos if
    // there are fewer.
    std::size_t at = bytes.find(signature, 0, 4);
    while (n-- > 0 && at != std::string::npos)
        at = bytes.find(signature, at + 4, 4);
    return at;
}

// Writes `value` little-endian into `size` bytes already present: put(bytes, at, 0xFFFF, 2) sets
// bytes[at] and bytes[at+1] to 0xFF, and at() throws rather than grow the string.
void put(std::string& bytes, std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i)
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<char>(value >> (8 * i));
}

// Six 3000-byte entries seeded by their index, so the archive is the same on each run and has
// enough records to cut or alter one in the middle.
std::string sixCards() {
    std::vector<FixtureEntry> cards;
    for (int i = 0; i < 6; ++i) {
        cards.emplace_back("AddrBook/card" + std::to_string(i) + ".vcf",
                           kondral::test::pseudoRandomBytes(3000, static_cast<unsigned>(i)));
    }
    return buildArchive(cards);
}

// Prefixes the mapped folder, so each case changes only the one field it is about.
FixtureEntry good(const std::string& name, const std::string& content) {
    return FixtureEntry{"AddrBook/" + name, content};
}

std::vector<BadCase> badCases() {
    // One mebibyte of zero bytes, taken into the bomb lambda by value.
    const std::string big(1 << 20, '\0');
    return {
        {"crc mismatch",
         [] {
             auto e = good("keep.txt", "new content");
             e.crc = 0x12345678;
             return buildArchive({e});
         },
         "EDecompressionError\r\nerror: \"AddrBook/keep.txt\"*"},
        {"declared size larger than the data",
         [] {
             auto e = good("keep.txt", "new content");
             // 500 declared bytes for the 11 of "new content".
             e.usize = 500;
             return buildArchive({e});
         },
         "EDecompressionError\r\nerror: \"AddrBook/keep.txt\"*"},
        {"stored entry whose sizes disagree",
         [] {
             auto e = good("keep.txt", "new content");
             // Method 0 keeps the data as is; a declared size of 3 then disagrees with the 11
             // stored bytes.
             e.method = 0;
             e.usize = 3;
             return buildArchive({e});
         },
         "EDecompressionError\r\nerror: \"AddrBook/keep.txt\"*"},
        {"zip bomb: inflates far beyond its declared size",
         [big] {
             auto e = good("bomb.txt", big);
             e.usize = 100;
             // The CRC covers only the first 100 bytes, matching the declared size, so the CRC
             // alone would pass the first 100 bytes of output.
             e.crc = crcOf(big.substr(0, 100));
             return buildArchive({e});
         },
         "EDecompressionError\r\nerror: \"AddrBook/bomb.txt\"*"},
        {"corrupt deflate data",
         [] {
             auto e = good("keep.txt", "new content");
             // The expected box has no '*', so it must be exactly the class and "error" with
             // nothing after.
             e.data = std::string("\xff\xff\xff\xff\xff\xff", 6);
             return buildArchive({e});
         },
         "ECompressionError\r\nerror"},
        {"bzip2 crc mismatch",
         [] {
             auto e = good("keep.txt", "new content");
             // Method 12 is bzip2 in the ZIP format, here with a CRC that the content is not
             // expected to match.
             e.method = 12;
             e.crc = 1;
             return buildArchive({e});
         },
         "EBZDecompressionError\r\nerror: \"AddrBook/keep.txt\"*"},
        {"bzip2 garbage",
         [] {
             auto e = good("keep.txt", "new content");
             e.method = 12;
             // The data opens like a bzip2 stream header and then is plain text.
             e.data = "BZh9 this is not bzip2 at all";
             return buildArchive({e});
         },
         "EBZCompressionError\r\nerror -*"},
        {"wrong local header signature",
         [] {
             auto e = good("keep.txt", "new content");
             // Only the local header's signature changes; the directory still points at it.
             e.localSignature = 0x08074B50;
             return buildArchive({e});
         },
         "EDecompressionError\r\nerror: \"AddrBook/keep.txt\"*"},
        {"method 9",
         [] {
             auto e = good("keep.txt", "new content");
             // Exact match: the expected text ends in a space and has no '*'.
             e.method = 9;
             e.data = "whatever";
             return buildArchive({e});
         },
         "Exception\r\nCannot process this file: AddrBook/keep.txt "},
        {"encrypted flag",
         [] {
             auto e = good("keep.txt", "new content");
             // Bit 0 of the general purpose flags marks an encrypted entry in the ZIP format.
             e.flags = 1;
             return buildArchive({e});
         },
         "Exception\r\nCannot process this file: AddrBook/keep.txt "},
        {"entries before the failing one are not written either",
         [] {
             auto bad = good("keep.txt", "new content");
             bad.crc = 7;
             // A good entry before the bad one and one after it; the snapshot check shows neither
             // reached the disk.
             return buildArchive({good("first.txt", "1st"), bad, good("after.txt", "never")});
         },
         "EDecompressionError\r\nerror: \"AddrBook/keep.txt\"*"},
        {"declared empty with a CRC other than 0 does not empty a good file",
         [] {
             // An empty entry whose CRC is not 0; the expected box is matched whole, and keep.txt
             // must keep its local content.
             FixtureEntry e("AddrBook/keep.txt", "", 0);
             e.crc = 0x1234;
             return buildArchive({e});
         },
         "EDecompressionError\r\nerror: \"AddrBook/keep.txt\" fails its CRC check"},
        {"a streamed archive (sizes after the data) cut before its directory",
         [] {
             auto e = good("keep.txt", "new content");
             e.streamed = true;
             FixtureOptions cut;
             cut.withCentralDirectory = false;
             cut.withEndRecord = false;
             // Sizes follow the data and neither the directory nor the end record is written, so
             // nothing records the entry's size.
             return buildArchive({e}, cut);
         },
         kIncomplete},
        {"our archive cut inside its fifth entry (four entries whole)",
         [] {
             const std::string whole = sixCards();
             // Cut 40 bytes into the fifth local record (index 4), after four whole entries.
             return whole.substr(0, nthRecord(whole, "PK\x03\x04", 4) + 40);
         },
         kIncomplete},
        {"an archive cut inside its first entry", [] { return sixCards().substr(0, 100); },
         kDamaged},
        {"one flipped byte in the central directory",
         [] {
             std::string bytes = sixCards();
             // The byte two past the start of the fourth directory header lies inside its
             // four-byte signature; XOR 0x40 turns its 0x01 into 0x41.
             bytes[nthRecord(bytes, "PK\x01\x02", 3) + 2] ^= 0x40;
             return bytes;
         },
         kDamaged},
        {"a ZIP64 end record (sizes and offsets in the ZIP64 records only)",
         [] {
             std::string bytes = sixCards();
             const std::size_t end = nthRecord(bytes, "PK\x05\x06", 0);
             // Offsets 8, 10, 12 and 16 of the end record hold the entry counts, the directory
             // size and the directory offset; all are set to all-ones values.
             put(bytes, end + 8, 0xFFFF, 2);
             put(bytes, end + 10, 0xFFFF, 2);
             put(bytes, end + 12, 0xFFFFFFFF, 4);
             put(bytes, end + 16, 0xFFFFFFFF, 4);
             return bytes;
         },
         kDamaged},
        {"an end record announcing more headers than the directory holds",
         [] {
             FixtureOptions wrongCount;
             // The end record claims 3 entries while the archive has one.
             wrongCount.entryCount = 3;
             return buildArchive({good("a.txt", "a")}, wrongCount);
         },
         kDamaged},
        {"an end record cut short", [] { return std::string("PK\x05\x06", 4); }, kDamaged},
        {"folders so deep that their paths would take more than the directory's budget",
         [] {
             std::string name = "AddrBook/";
             for (int i = 0; i < 8000; ++i)
                 name += "a/";
             // The name holds 8000 "a/" levels after the prefix (16,009 bytes before the file
             // name); substr(9) drops "AddrBook/" because good adds it back.
             return buildArchive({good(name.substr(9) + "card.vcf", "x")});
         },
         "Exception\r\nArchive directory too large: more than 67108864 bytes of "
         "names"},
        {"an empty file (a cleared server copy)", [] { return std::string(); }, ""},
        {"an error page", [] { return std::string("<html><body>404 Not Found</body></html>"); },
         ""},
        {"many directory headers share one entry's data (output far beyond the archive)",
         [] {
             // 49 headers of 64 KiB each; the 48 copies alias entry 0's data, so the error names
             // copy0, the first to share it.
             std::vector<FixtureEntry> entries{good("a.txt", std::string(1 << 16, 'a'))};
             for (int i = 0; i < 48; ++i) {
                 entries.push_back(
                     good("copy" + std::to_string(i) + ".txt", std::string(1 << 16, 'a')));
                 entries.back().aliasOf = 0;
             }
             return buildArchive(entries);
         },
         "EDecompressionError\r\nerror: \"AddrBook/copy0.txt\" overlaps another entry"},
        {"entry data running into the directory",
         [] {
             auto e = good("keep.txt", "new content");
             e.method = 0;
             e.data = std::string("new content");
             FixtureOptions options;
             // With no archive comment the 22-byte end record ends the file, putting its
             // directory-offset field at size - 6; offset 20 of the directory header holds the
             // compressed size.
             auto bytes = buildArchive({e}, options);
             // The compressed size in the directory grows by 20: the data would take in part
             // of the directory itself.
             const std::size_t central = get32(bytes, bytes.size() - 6);
             const std::uint32_t size = get32(bytes, central + 20) + 20;
             for (int i = 0; i < 4; ++i)
                 bytes[central + 20 + i] = static_cast<char>(size >> (8 * i));
             return bytes;
         },
         "EDecompressionError\r\nerror: \"AddrBook/keep.txt\" runs past the archive's data"},
        {"declared total beyond the limit",
         [] {
             auto e = good("huge.txt", "x");
             // 0x50000000 is 1,342,177,280 bytes, past the 1,073,741,824 the message names.
             e.usize = 0x50000000;
             return buildArchive({e});
         },
         "Exception\r\nArchive too large to extract: more than 1073741824 bytes"},
        {"declared total beyond the free space of the disk (64 MiB here)",
         [] {
             auto e = good("huge.txt", "x");
             // 100 MiB is under that limit but over the 64 MiB the first test's free-space hook
             // reports.
             e.usize = 100 << 20;
             return buildArchive({e});
         },
         "Exception\r\nNot enough disk space to extract *"},
        {"a good duplicate followed by a damaged one",
         [] {
             auto bad = good("keep.txt", "second");
             bad.crc = 7;
             // The duplicate is the error shown, not the second entry's bad CRC.
             return buildArchive({good("keep.txt", "first"), bad});
         },
         "Exception\r\nDuplicate file name in archive: \"AddrBook/keep.txt\""},
        {"names differing only in case are one file on Windows",
         [] {
             // The message names the second of the two names.
             return buildArchive({good("Card.vcf", "1"), good("card.vcf", "2")});
         },
         "Exception\r\nDuplicate file name in archive: \"AddrBook/card.vcf\""},
        {"full-width letters differing only in case",
         [] {
             // Ａ and ａ, the names stored as UTF-8 (flag bit 11)
             auto upper = good("\xEF\xBC\xA1.vcf", "1");
             auto lower = good("\xEF\xBD\x81.vcf", "2");
             // Bit 11 marks the names as UTF-8, so the comparison of case must know full-width
             // letters.
             upper.flags = lower.flags = 0x0800;
             return buildArchive({upper, lower});
         },
         "Exception\r\nDuplicate file name in archive: \"AddrBook/\xEF\xBD\x81.vcf\""},
        {"a file that is also a folder",
         [] {
             // "x" is written as a file and also needed as the folder of x/y.vcf.
             return buildArchive({good("x", "file"), good("x/y.vcf", "inside")});
         },
         "Exception\r\nFile name in archive is also a folder: \"AddrBook/x\""},
        {"a file named AddrBook",
         [] {
             // A file whose name is the target folder itself.
             return buildArchive({FixtureEntry{"AddrBook", "not a folder"}});
         },
         "Exception\r\nFile name in archive is also a folder: \"AddrBook\""},
        {"a first folder AddrBook in other case lands in AddrBook, as on Windows",
         [] {
             // The only name-mapping case with no box: the entry is expected under AddrBook, and
             // the test deletes it after checking.
             return buildArchive({FixtureEntry{"addrbook/evil.vcf", "e"}});
         },
         "",
         {{"AddrBook/evil.vcf", "e"}}},
        {"a path longer than 260 characters",
         [] {
             // 254 bytes within the archive; "<dir>" is how the expected map lists the folder the
             // entry creates.
             return buildArchive({FixtureEntry{
                 "AddrBook/" + std::string(120, 'd') + "/" + std::string(120, 'e') + ".vcf",
                 "deep"}});
         },
         "",
         {{"AddrBook/" + std::string(120, 'd') + "/", "<dir>"},
          {"AddrBook/" + std::string(120, 'd') + "/" + std::string(120, 'e') + ".vcf", "deep"}}},
    };
}

// Names that would write outside the target folder refuse the whole archive up front.
std::vector<std::string> traversalNames() {
    // Each name follows a good entry in the second test, so refusing up front means that entry is
    // not written either.
    return {"../evil.txt", "AddrBook/../../evil.txt", "/etc/evil.txt", "\\evil.txt", "C:/evil.txt",
            "C:evil.txt", "a\\..\\..\\evil.txt", "AddrBook/..", "AddrBook/.. /x", "AddrBook/.../x",
            "x\x01y",
            // a device on Windows: the data would go to it
            "AddrBook/AUX.vcf",
            // outside the address book
            "Other/x.vcf", "AddrBookX/x.vcf",
            // what Windows cannot hold, or would take for another name
            "AddrBook/what?.vcf", "AddrBook/a<b", "AddrBook/a>b", "AddrBook/a\"b", "AddrBook/a|b",
            "AddrBook/a*", "AddrBook/a.vcf.", "AddrBook/b.vcf ", "AddrBook/sub./a.vcf",
            "AddrBook//a.vcf"};
}

// SetUp seeds two local files that every case must leave as they were, and records each box
// instead of showing it, answering OK.
class BadArchive : public ::testing::Test {
  protected:
    void SetUp() override {
        pf::createFolders(data + "AddrBook");
        writeFile(data + "AddrBook/keep.txt", "good local data");
        writeFile(data + "AddrBook/other.txt", "untouched");
        kondral::platform::setMessageBoxInterceptor(
            [this](const std::string& text, const std::string&, unsigned, void*) {
                boxes.push_back(text);
                return kondral::platform::kIdOk;
            });
    }
    void TearDown() override {
        // Clearing both hooks keeps the first test's free-space figure and the interceptor from
        // reaching later tests.
        kondral::platform::setMessageBoxInterceptor(nullptr);
        kondral::zip::freeSpaceHook = nullptr;
    }

    // Applies `bytes` as the download does; returns the box after its fixed sentence, "" when
    // none was shown. The data folder before is kept in `before`.
    std::string apply(const std::string& bytes) {
        // The archive is written before the snapshot, so `before` holds it and the comparison also
        // requires it to remain.
        writeFile(data + kondral::kArchiveName, bytes);
        before = snapshot(data);
        boxes.clear();
        TZipArchive zip;
        const UnpackResult result = kondral::UnpackAddrBook(zip, data, data);
        // A Failed result must come with exactly one box, and any other result with none.
        EXPECT_EQ(result == UnpackResult::Failed, boxes.size() == 1);
        if (boxes.size() != 1)
            return {};
        EXPECT_EQ(boxes[0].compare(0, kUnpackSentence.size(), kUnpackSentence), 0) << boxes[0];
        // min keeps substr from throwing when a box is shorter than the sentence, which the check
        // above has already reported.
        return boxes[0].substr(std::min(kUnpackSentence.size(), boxes[0].size()));
    }

    TempDir dir;
    const std::string data = dir / "data/";  // as the host gives it: with a separator
    std::vector<std::string> boxes;
    std::map<std::string, std::string> before;
};

bool matches(const std::string& pattern, const std::string& text) {
    // A trailing '*' compares only the characters before it; otherwise the text must match
    // exactly, so an empty pattern wants no box at all.
    if (!pattern.empty() && pattern.back() == '*') {
        return text.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return text == pattern;
}

}  // namespace

TEST_F(BadArchive, EachBrokenRuleShowsItsErrorAndLeavesTheBookAsItWas) {
    // Every query of free space answers 64 MiB, whatever the path.
    kondral::zip::freeSpaceHook = [](const std::string&) {
        return std::optional<std::uint64_t>(64 << 20);
    };
    for (const BadCase& c : badCases()) {
        SCOPED_TRACE(c.title);
        const std::string box = apply(c.archive());
        EXPECT_TRUE(matches(c.box, box)) << box;
        // What the folder should hold: the state before plus the files and folders the case
        // rightly adds.
        auto expected = before;
        for (const auto& [name, bytes] : c.applied)
            expected[name] = bytes;
        EXPECT_EQ(snapshot(data), expected);
        // Files go first; folders are then removed in reverse key order, so a folder goes before
        // any folder whose path is its prefix.
        for (const auto& [name, bytes] : c.applied) {
            if (name.back() != '/')
                pf::deleteFile(data + name);
        }
        for (auto it = c.applied.rbegin(); it != c.applied.rend(); ++it) {
            if (it->first.back() == '/')
                pf::removeFolder(data + it->first);
        }
    }
}

TEST_F(BadArchive, TraversalNamesRefuseTheWholeArchiveBeforeWriting) {
    for (const std::string& name : traversalNames()) {
        SCOPED_TRACE(name);
        // The bad name comes second, after an entry that would otherwise be written.
        const std::string box =
            apply(buildArchive({good("first.txt", "would be written"), FixtureEntry{name, "x"}}));
        EXPECT_EQ(box, "Exception\r\nUnsafe file name in archive: \"" + name + "\"");
        EXPECT_EQ(snapshot(data), before);
        // rfind at position 0 is a starts-with test: every path under the temp folder must lie
        // inside data/.
        for (const auto& entry : snapshot(dir.path()))  // nothing escaped beside the data folder
            EXPECT_EQ(entry.first.rfind("data/", 0), 0u) << entry.first;
    }
}

TEST(ZipOpen, MissingFileRaisesNotFound) {
    TempDir dir;
    TZipArchive zip;
    const std::string path = dir / "nothing.zip";
    try {
        // The missing file must raise an Exception with the quoted path and leave the archive not
        // open as a ZIP.
        zip.OpenArchive(path);
        FAIL() << "no error";
    } catch (const kondral::Exception& e) {
        EXPECT_STREQ(e.className(), "Exception");
        EXPECT_EQ(e.message(), "File \"" + path + "\" not found!");
    }
    EXPECT_FALSE(zip.IsZipFile());
}

// The other callers of the component may extract what the scan finds of a cut archive; an
// entry whose sizes were never written is still refused.
TEST(ZipOpen, AStreamedEntryFoundWithoutItsDirectoryHasNoSizeToTrust) {
    TempDir dir;
    auto e = good("keep.txt", "new content");
    e.streamed = true;
    FixtureOptions cut;
    cut.withCentralDirectory = false;
    cut.withEndRecord = false;
    writeFile(dir / "cut.zip", buildArchive({e}, cut));
    TZipArchive zip;
    // Opening still succeeds on a cut streamed archive: the scan finds the entry but flags it as
    // bad.
    zip.OpenArchive(dir / "cut.zip");
    ASSERT_TRUE(zip.IsZipFile());
    EXPECT_TRUE(zip.HasBadEntries());
    try {
        // Extracting must throw before writing, since the entry carries no size to check its data
        // against.
        zip.ExtractAllTo(dir / "target");
        FAIL() << "no error";
    } catch (const kondral::Exception& x) {
        EXPECT_STREQ(x.className(), "EDecompressionError");
        EXPECT_EQ(x.message(), "error: \"AddrBook/keep.txt\" has no recorded size");
    }
    EXPECT_FALSE(pf::exists(dir / "target/AddrBook/keep.txt"));
}
