// Archives that break a rule: each gives its own error and leaves the target folder exactly
// as it was, whatever entries came before the failing one.
#include <gtest/gtest.h>

#include <functional>

#include "ZipTestSupport.h"
#include "archive/ZipArchive.h"
#include "base/Exception.h"

using namespace ztest;
using kondral::TZipArchive;

namespace {

struct BadCase {
    const char* title;
    std::function<std::string()> archive;  // the fixture's bytes
    const char* errorClass;                // className() of the error
    std::string message;                   // the whole message, or its start when ending in '*'
};

FixtureEntry good(const std::string& name, const std::string& content) {
    return FixtureEntry{"AddrBook/" + name, content};
}

std::vector<BadCase> badCases() {
    const std::string big(1 << 20, '\0');
    return {
        {"crc mismatch",
         [] {
             auto e = good("keep.txt", "new content");
             e.crc = 0x12345678;
             return buildArchive({e});
         },
         "EDecompressionError", "error: \"AddrBook/keep.txt\"*"},
        {"declared size larger than the data",
         [] {
             auto e = good("keep.txt", "new content");
             e.usize = 500;
             return buildArchive({e});
         },
         "EDecompressionError", "error: \"AddrBook/keep.txt\"*"},
        {"stored entry whose sizes disagree",
         [] {
             auto e = good("keep.txt", "new content");
             e.method = 0;
             e.usize = 3;
             return buildArchive({e});
         },
         "EDecompressionError", "error: \"AddrBook/keep.txt\"*"},
        {"zip bomb: inflates far beyond its declared size",
         [big] {
             auto e = good("bomb.txt", big);
             e.usize = 100;
             e.crc = crcOf(big.substr(0, 100));
             return buildArchive({e});
         },
         "EDecompressionError", "error: \"AddrBook/bomb.txt\"*"},
        {"corrupt deflate data",
         [] {
             auto e = good("keep.txt", "new content");
             e.data = std::string("\xff\xff\xff\xff\xff\xff", 6);
             return buildArchive({e});
         },
         "ECompressionError", "error"},
        {"bzip2 crc mismatch",
         [] {
             auto e = good("keep.txt", "new content");
             e.method = 12;
             e.crc = 1;
             return buildArchive({e});
         },
         "EBZDecompressionError", "error: \"AddrBook/keep.txt\"*"},
        {"bzip2 garbage",
         [] {
             auto e = good("keep.txt", "new content");
             e.method = 12;
             e.data = "BZh9 this is not bzip2 at all";
             return buildArchive({e});
         },
         "EBZCompressionError", "error -*"},
        {"wrong local header signature",
         [] {
             auto e = good("keep.txt", "new content");
             e.localSignature = 0x08074B50;
             return buildArchive({e});
         },
         "EDecompressionError", "error: \"AddrBook/keep.txt\"*"},
        {"method 9",
         [] {
             auto e = good("keep.txt", "new content");
             e.method = 9;
             e.data = "whatever";
             return buildArchive({e});
         },
         "Exception", "Cannot process this file: AddrBook/keep.txt "},
        {"encrypted flag",
         [] {
             auto e = good("keep.txt", "new content");
             e.flags = 1;
             return buildArchive({e});
         },
         "Exception", "Cannot process this file: AddrBook/keep.txt "},
        {"entries before the failing one are not written either",
         [] {
             auto bad = good("keep.txt", "new content");
             bad.crc = 7;
             return buildArchive({good("first.txt", "1st"), bad, good("after.txt", "never")});
         },
         "EDecompressionError", "error: \"AddrBook/keep.txt\"*"},
        {"declared empty with a CRC other than 0 does not empty a good file",
         [] {
             FixtureEntry e("AddrBook/keep.txt", "", 0);
             e.crc = 0x1234;
             return buildArchive({e});
         },
         "EDecompressionError", "error: \"AddrBook/keep.txt\" fails its CRC check"},
        {"streamed entry found without its directory has no size to trust",
         [] {
             auto e = good("keep.txt", "new content");
             e.streamed = true;
             FixtureOptions cut;
             cut.withCentralDirectory = false;
             cut.withEndRecord = false;
             return buildArchive({e}, cut);
         },
         "EDecompressionError", "error: \"AddrBook/keep.txt\" has no recorded size"},
        {"many directory headers share one entry's data (output far beyond the archive)",
         [] {
             std::vector<FixtureEntry> entries{good("a.txt", std::string(1 << 16, 'a'))};
             for (int i = 0; i < 48; ++i) {
                 entries.push_back(
                     good("copy" + std::to_string(i) + ".txt", std::string(1 << 16, 'a')));
                 entries.back().aliasOf = 0;
             }
             return buildArchive(entries);
         },
         "EDecompressionError", "error: \"AddrBook/copy0.txt\" overlaps another entry"},
        {"entry data running into the directory",
         [] {
             auto e = good("keep.txt", "new content");
             e.method = 0;
             e.data = std::string("new content");
             FixtureOptions options;
             auto bytes = buildArchive({e}, options);
             // The compressed size in the directory grows by 20: the data would take in part
             // of the directory itself.
             const std::size_t central = get32(bytes, bytes.size() - 6);
             const std::uint32_t size = get32(bytes, central + 20) + 20;
             for (int i = 0; i < 4; ++i)
                 bytes[central + 20 + i] = static_cast<char>(size >> (8 * i));
             return bytes;
         },
         "EDecompressionError", "error: \"AddrBook/keep.txt\" runs past the archive's data"},
        {"declared total beyond the limit",
         [] {
             auto e = good("huge.txt", "x");
             e.usize = 0x50000000;
             return buildArchive({e});
         },
         "Exception", "Archive too large to extract: more than 1073741824 bytes"},
        {"a good duplicate followed by a damaged one",
         [] {
             auto bad = good("keep.txt", "second");
             bad.crc = 7;
             return buildArchive({good("keep.txt", "first"), bad});
         },
         "Exception", "Duplicate file name in archive: \"AddrBook/keep.txt\""},
        {"names differing only in case are one file on Windows",
         [] {
             return buildArchive({good("Card.vcf", "1"), good("card.vcf", "2")});
         },
         "Exception", "Duplicate file name in archive: \"AddrBook/card.vcf\""},
        {"full-width letters differing only in case",
         [] {
             // Ａ and ａ, the names stored as UTF-8 (flag bit 11)
             auto upper = good("\xEF\xBC\xA1.vcf", "1");
             auto lower = good("\xEF\xBD\x81.vcf", "2");
             upper.flags = lower.flags = 0x0800;
             return buildArchive({upper, lower});
         },
         "Exception", "Duplicate file name in archive: \"AddrBook/\xEF\xBD\x81.vcf\""},
        {"a file that is also a folder",
         [] {
             return buildArchive({good("x", "file"), good("x/y.vcf", "inside")});
         },
         "Exception", "File name in archive is also a folder: \"AddrBook/x\""},
        {"a file named AddrBook",
         [] {
             return buildArchive({FixtureEntry{"AddrBook", "not a folder"}});
         },
         "Exception", "File name in archive is also a folder: \"AddrBook\""},
    };
}

// Names that would write outside the target folder refuse the whole archive up front.
std::vector<std::string> traversalNames() {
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

class BadArchive : public ::testing::Test {
  protected:
    void SetUp() override {
        pf::createFolders(target / "AddrBook");
        writeFile(target / "AddrBook/keep.txt", "good local data");
        writeFile(target / "AddrBook/other.txt", "untouched");
        before = snapshot(target.path());
    }

    // Opens and extracts; returns the error raised (empty class when none).
    std::pair<std::string, std::string> extract(const std::string& bytes) {
        const std::string archive = dir / "D2IzeVuve.zip";
        writeFile(archive, bytes);
        TZipArchive zip;
        try {
            zip.OpenArchive(archive);
            if (zip.IsZipFile())
                zip.ExtractAllTo(target.path(), "AddrBook");
        } catch (const kondral::Exception& e) {
            return {e.className(), e.what()};
        }
        return {};
    }

    TempDir dir;
    TempDir target;
    std::map<std::string, std::string> before;
};

bool matches(const std::string& pattern, const std::string& text) {
    if (!pattern.empty() && pattern.back() == '*') {
        return text.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return text == pattern;
}

}  // namespace

TEST_F(BadArchive, EachBrokenRuleGivesItsErrorAndLeavesTheFolderAsItWas) {
    for (const BadCase& c : badCases()) {
        SCOPED_TRACE(c.title);
        const auto [cls, message] = extract(c.archive());
        EXPECT_EQ(cls, c.errorClass);
        EXPECT_TRUE(matches(c.message, message)) << message;
        EXPECT_EQ(snapshot(target.path()), before);
    }
}

TEST_F(BadArchive, TraversalNamesRefuseTheWholeArchiveBeforeWriting) {
    for (const std::string& name : traversalNames()) {
        SCOPED_TRACE(name);
        const auto [cls, message] =
            extract(buildArchive({good("first.txt", "would be written"), FixtureEntry{name, "x"}}));
        EXPECT_EQ(cls, "Exception");
        EXPECT_EQ(message, "Unsafe file name in archive: \"" + name + "\"");
        EXPECT_EQ(snapshot(target.path()), before);
        EXPECT_EQ(snapshot(dir.path()).size(), 1u);  // nothing escaped next to the target
    }
}

TEST_F(BadArchive, MissingFileRaisesNotFound) {
    TZipArchive zip;
    const std::string path = dir / "nothing.zip";
    try {
        zip.OpenArchive(path);
        FAIL() << "no error";
    } catch (const kondral::Exception& e) {
        EXPECT_STREQ(e.className(), "Exception");
        EXPECT_EQ(e.message(), "File \"" + path + "\" not found!");
    }
    EXPECT_FALSE(zip.IsZipFile());
}

TEST_F(BadArchive, FilesThatAreNoZipOpenAsNotZipWithoutError) {
    FixtureOptions wrongCount;
    wrongCount.entryCount = 3;  // the directory holds one header
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty file", ""},
        {"error page", "<html><body>404 Not Found</body></html>"},
        {"short", "PK\x05\x06"},
        {"directory count too large", buildArchive({good("a.txt", "a")}, wrongCount)},
    };
    for (const auto& [title, bytes] : cases) {
        SCOPED_TRACE(title);
        const std::string archive = dir / "D2IzeVuve.zip";
        writeFile(archive, bytes);
        TZipArchive zip;
        zip.OpenArchive(archive);
        EXPECT_FALSE(zip.IsZipFile());
        EXPECT_TRUE(zip.Entries().empty());
        EXPECT_THROW(zip.ExtractAllTo(target.path()), kondral::Exception);
        EXPECT_EQ(snapshot(target.path()), before);
    }
}
