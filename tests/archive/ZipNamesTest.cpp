// Entry-name rules as tables: relative names, archive form, safety of names to extract.
#include "archive/ZipNames.h"

#include <gtest/gtest.h>

using namespace kondral::zip;

TEST(ZipNames, RelativeToTheRoot) {
    struct Case {
        const char* path;
        const char* root;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\Data\\AddrBook\\a.txt", "C:\\Data\\", "AddrBook\\a.txt"},
        {"C:\\Data\\AddrBook\\a.txt", "c:\\data", "AddrBook\\a.txt"},  // case, no separator
        {"/tmp/x/AddrBook\\a.txt", "/tmp/x\\", "AddrBook\\a.txt"},     // mixed separators
        {"D:\\Other\\a.txt", "C:\\Data\\", "D:\\Other\\a.txt"},        // outside: whole
        {"C:\\Data", "C:\\Data\\", "C:\\Data"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(relativeName(c.path, c.root), c.expected) << c.path;
}

TEST(ZipNames, ArchiveForm) {
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"AddrBook\\sub\\a.txt", "AddrBook/sub/a.txt"},
        {"C:\\Data\\a.txt", "Data/a.txt"},
        {"\\\\server\\share\\dir\\a.txt", "dir/a.txt"},
        {"\\lead\\a.txt", "lead/a.txt"},
        {"AddrBook\\", "AddrBook/"},
        // UTF-8 never holds a 0x5C inside a character: 表 stays whole.
        {"AddrBook\\表\\ソ.txt", "AddrBook/表/ソ.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(archiveForm(c.name), c.expected) << c.name;
}

TEST(ZipNames, SafeNamesToExtract) {
    for (const char* name : {"AddrBook/a.txt", "AddrBook/", "a..b/c", "..a", "a/./b", "表/ソ",
                             "console.vcf", "com10", "lpt0", "auxiliary/a", "x.con", "nul_"}) {
        EXPECT_TRUE(isSafeName(name)) << name;
    }
    for (const char* name : {"", "../a", "a/../../b", "/a", "\\a", "C:/a", "a/b:stream", "a\\..",
                             "a/.../b", "a/.. /b", "a\nb",
                             // devices on Windows, with any extension or case
                             "CON", "AddrBook/aux.vcf", "nul/a.txt", "AddrBook/Com1.tar.gz", "LPT9",
                             "prn .txt", "CONOUT$", "com\xC2\xB9"}) {
        EXPECT_FALSE(isSafeName(name)) << name;
    }
}

TEST(ZipNames, StoredFormRoundTrips) {
    struct Case {
        std::string name;
        std::string stored;
        std::uint16_t flags;
    };
    const Case cases[] = {
        {"plain/a.txt", "plain/a.txt", 0},
        {"表/ソ.txt", "\x95\x5C/\x83\x5C.txt", 0},
        {"ｱｲｳ", "\xB1\xB2\xB3", 0},  // half-width katakana: one byte each
        {"한", "한", 0x0800},
        // Look-alikes that a converter's one-way mappings would turn into "\" and "～".
        {"a¥b.txt", "a¥b.txt", 0x0800},
        {"〜.txt", "〜.txt", 0x0800},
    };
    for (const Case& c : cases) {
        std::uint16_t flags = 0;
        EXPECT_EQ(encodeName(c.name, flags), c.stored) << c.name;
        EXPECT_EQ(flags, c.flags) << c.name;
        EXPECT_EQ(decodeName(c.stored, flags, 20), c.name) << c.name;
    }
}

// Which character set stored names without bit 11 are read in depends on the archiver's system.
TEST(ZipNames, NamesWithoutTheUtf8FlagFollowTheMakingSystem) {
    struct Case {
        std::string stored;
        std::uint16_t madeBy;
        std::string name;
    };
    const Case cases[] = {
        {"表/ソ.txt", 0x031E, "表/ソ.txt"},              // Info-ZIP on Unix: UTF-8
        {"表/ソ.txt", 0x1314, "表/ソ.txt"},              // macOS
        {"\x95\x5C/\x83\x5C.txt", 0x031E, "表/ソ.txt"},  // code page 932 from Unix
        {"\x95\x5C/\x83\x5C.txt", 20, "表/ソ.txt"},      // MS-DOS or Windows
        {"\x95\x5C/\x83\x5C.txt", 0x0A14, "表/ソ.txt"},  // NTFS host byte
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeName(c.stored, 0, c.madeBy), c.name) << std::hex << c.madeBy;
    }
}

TEST(ZipNames, InFolder) {
    for (const char* name : {"AddrBook/", "AddrBook/a.vcf", "addrbook\\sub/b.vcf", "AddrBook"}) {
        EXPECT_TRUE(isInFolder(name, "AddrBook")) << name;
    }
    for (const char* name : {"AddrBookX/a.vcf", "Becky.ini", "Addr/a.vcf", ""}) {
        EXPECT_FALSE(isInFolder(name, "AddrBook")) << name;
    }
}
