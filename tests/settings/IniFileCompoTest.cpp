// The settings file: reading rules over a table of stored files, the bytes a save writes,
// and a write that fails leaving the old file whole.
#include "settings/IniFileCompo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/Exception.h"
#include "platform/Files.h"
#include "../sync/TestTree.h"

using kondral::settings::IniPathOf;
using kondral::settings::TIniFileCompo;
using kondral::test::TempDir;

namespace {

// Binary mode returns the stored bytes exactly, CR and LF included. A path with no file gives an
// empty string, because the stream hands the iterator range nothing to read.
std::string readBytes(const std::string& path) {
    std::ifstream in(kondral::test::u8(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode writes the test's line ends untouched, so the CR-only and LF-only cases reach the
// component exactly as written.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(kondral::test::u8(path), std::ios::binary);
    out << bytes;
}

// The settings file in `dir`, holding `file` (none for nullptr).
std::string iniHolding(const TempDir& dir, const char* file) {
    // The path is always returned, but a file is created only when `file` is non-null. The nullptr
    // rows therefore read from a path where nothing exists.
    const std::string path = (dir.path() / "Kondral.ini").u8string();
    if (file) {
        writeBytes(path, file);
    }
    return path;
}

// One row of the reading table. `what` labels the row in SCOPED_TRACE output, `file` is stored
// verbatim, and `section` with `key` is the lookup whose result must equal `expected`.
struct ReadCase {
    const char* what;
    const char* file;  // code page 932 bytes; nullptr: no file
    const char* section;
    const char* key;
    const char* expected;  // "<default>" when absent
};

// The rows trace the reader's rules. The first of duplicate keys wins, and keys found under a
// later repeat of the same section still count. Only the first = splits key from value. Lines
// before any section and lines starting with ; are ignored. One layer of quotes is removed from `"
// pw "` and from `""pw""`, but `"pw"` keeps its quotes.
const ReadCase kReadCases[] = {
    {"no file", nullptr, "Setup", "UserName", "<default>"},
    {"names in another case", "[setup]\r\nusername=taro\r\n", "Setup", "UserName", "taro"},
    {"comments, blanks and lines before the first section",
     "UserName=early\r\n; [Setup]\r\n\r\n[Setup]\r\n;UserName=comment\r\n  UserName = taro  \r\n",
     "Setup", "UserName", "taro"},
    {"the first of duplicate names", "[Setup]\r\nUserName=first\r\nUSERNAME=second\r\n", "Setup",
     "UserName", "first"},
    {"a section that appears twice", "[Setup]\r\nA=1\r\n[Server]\r\n[Setup]\r\nB=2\r\n", "Setup",
     "B", "2"},
    {"the value after the first =", "[Server]\r\nPath=/a=b/\r\n", "Server", "Path", "/a=b/"},
    {"an empty value", "[Setup]\r\nChkAuto=\r\n", "Setup", "ChkAuto", ""},
    {"tabs and spaces trimmed", "[Setup]\r\n\tPasswd=  secret \t\r\n", "Setup", "Passwd", "secret"},
    {"a key of another section", "[Server]\r\nUserName=x\r\n", "Setup", "UserName", "<default>"},
    {"CR-only lines", "[Setup]\rUserName=taro\rPasswd=p\r", "Setup", "Passwd", "p"},
    {"LF-only lines", "[Setup]\nUserName=taro\nPasswd=p\n", "Setup", "Passwd", "p"},
    {"no line end at the end", "[Setup]\r\nUserName=taro", "Setup", "UserName", "taro"},
    // "太郎" and a trail byte that is "\" and "]" in ASCII ("ソ" 83 5C, "ン" 83 93 "]"...).
    {"Shift-JIS values", "[Setup]\r\nUserName=\x91\xBE\x98\x59\r\nPasswd=\x83\x5C\x83\x5D\r\n",
     "Setup", "UserName", "\xE5\xA4\xAA\xE9\x83\x8E"},
    {"Shift-JIS trail bytes that look like ASCII", "[Setup]\r\nPasswd=\x83\x5C\x83\x5D\r\n",
     "Setup", "Passwd", "\xE3\x82\xBD\xE3\x82\xBE"},
    // An editor's UTF-8, with and without a byte-order mark ("/共有/").
    {"UTF-8 with a byte-order mark",
     "\xEF\xBB\xBF[Setup]\r\nUserName=taro\r\n[Server]\r\nPath=/\xE5\x85\xB1\xE6\x9C\x89/\r\n",
     "Server", "Path", "/\xE5\x85\xB1\xE6\x9C\x89/"},
    {"the first section after a byte-order mark", "\xEF\xBB\xBF[Setup]\r\nUserName=taro\r\n",
     "Setup", "UserName", "taro"},
    {"UTF-8 that is no Shift-JIS text", "[Server]\r\nPath=/\xE5\x85\xB1\xE6\x9C\x89/\r\n", "Server",
     "Path", "/\xE5\x85\xB1\xE6\x9C\x89/"},
    {"a quoted value keeps its spaces", "[Setup]\r\nPasswd=\" pw \"\r\n", "Setup", "Passwd",
     " pw "},
    {"quotes around a plain value stay", "[Setup]\r\nPasswd=\"pw\"\r\n", "Setup", "Passwd",
     "\"pw\""},
    {"a quoted quoted value", "[Setup]\r\nPasswd=\"\"pw\"\"\r\n", "Setup", "Passwd", "\"pw\""},
};

// Each row gets its own TempDir and component, so no file or cached content carries over from one
// row to the next.
TEST(IniFileCompo, ReadsStoredFilesByTheRules) {
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = iniHolding(dir, c.file);
        TIniFileCompo ini;
        ini.SetFileName(path);
        // `<default>` comes back only when the key is not found. The empty-value row shows that an
        // empty stored value is returned as "", not as the default.
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected);
        // FileName echoes the path given to SetFileName, whether or not a file was there.
        EXPECT_EQ(ini.FileName(), path);
    }
}

// The save sequence of the settings window, as it reaches the component.
void saveSequence(TIniFileCompo& ini) {
    // The call order fixes the layout of a new file: sections and keys appear in the order they
    // are first written. The password's leading and trailing spaces force the save to quote it.
    ini.WriteString("Setup", "UserName", "taro");
    ini.WriteString("Setup", "Passwd", " pw ");
    ini.WriteString("Setup", "ChkUpload", "1");
    ini.WriteString("Setup", "ChkAuto", "0");
    ini.WriteString("Setup", "ChkStart", "1");
    ini.WriteString("Setup", "ChkClose", "0");
    ini.WriteString("Server", "Type", "0");
    ini.WriteString("Server", "ChkPassive", "1");
    ini.WriteString("Server", "ServerName", "ftp.example.jp:21");
    ini.WriteString("Server", "Path", "/\xE5\x85\xB1\xE6\x9C\x89/");  // "/共有/"
    // WriteString already reaches the disk with the default settings, as the read-only test shows
    // by its exception, so this call writes the same content once more.
    ini.WriteFile();
}

TEST(IniFileCompo, TheFirstSaveOfANewInstallationWritesTheseBytes) {
    TempDir dir;
    const std::string path = (dir.path() / "Kondral.ini").u8string();
    TIniFileCompo ini;
    ini.SetFileName(path);
    saveSequence(ini);
    // CRLF line ends, one blank line after every section including the last, and Path's UTF-8 text
    // converted to code page 932 bytes.
    const std::string expected =
        "[Setup]\r\nUserName=taro\r\nPasswd=\" pw \"\r\nChkUpload=1\r\nChkAuto=0\r\nChkStart=1\r\n"
        "ChkClose=0\r\n\r\n[Server]\r\nType=0\r\nChkPassive=1\r\nServerName=ftp.example.jp:21\r\n"
        "Path=/\x8B\xA4\x97\x4C/\r\n\r\n";
    EXPECT_EQ(readBytes(path), expected);

    // Saving again changes nothing, and a reload gives the password whole, spaces and all.
    saveSequence(ini);
    // The second run updates every key in place over the existing file, so the bytes come out
    // identical.
    EXPECT_EQ(readBytes(path), expected);
    TIniFileCompo again;
    again.SetFileName(path);
    // Reading strips the quotes the save added, giving back the exact spaces.
    EXPECT_EQ(again.ReadString("Setup", "Passwd", ""), " pw ");
    EXPECT_EQ(again.ReadString("Server", "Path", ""), "/\xE5\x85\xB1\xE6\x9C\x89/");
}

TEST(IniFileCompo, SavingAnExistingFileKeepsItsOrderAndDropsComments) {
    TempDir dir;
    const std::string path = (dir.path() / "Kondral.ini").u8string();
    // The hand-written input mixes LF line ends, a comment, a line with no =, a blank line, a
    // section the save never touches, and names in other letter cases.
    writeBytes(path,
               "; made by hand\n[server]\nPATH=/old/\nOther=keep\nno equals sign\n\n"
               "[Extra]\nX=1\n[setup]\nchkclose=1\n");
    TIniFileCompo ini;
    ini.SetFileName(path);
    saveSequence(ini);
    // Sections keep their file order even though the save writes Setup first. Existing keys keep
    // their own spelling (PATH, chkclose) while taking the new value. New keys are appended to the
    // end of their section in call order. The comment and the blank line go, the line without =
    // stays, [Extra] is copied unchanged, and every line becomes CRLF.
    EXPECT_EQ(readBytes(path),
              "[server]\r\nPATH=/\x8B\xA4\x97\x4C/\r\nOther=keep\r\nno equals sign\r\nType=0\r\n"
              "ChkPassive=1\r\nServerName=ftp.example.jp:21\r\n\r\n"
              "[Extra]\r\nX=1\r\n\r\n"
              "[setup]\r\nchkclose=0\r\nUserName=taro\r\nPasswd=\" pw \"\r\nChkUpload=1\r\n"
              "ChkAuto=0\r\nChkStart=1\r\n\r\n");
}

TEST(IniFileCompo, DeletingAKeyRemovesEveryLineOfItAndWritesOnlyWhenOneWent) {
    // One deletion row. `removed` is what DeleteKey must return, and `after` is the expected file
    // bytes, or nullptr when no file may exist.
    const struct {
        const char* what;
        const char* file;  // nullptr: no file
        bool removed;
        const char* after;  // the file afterwards; nullptr: still none
    } cases[] = {
        {"a key between others", "[Server]\r\nType=0\r\nChkTls=1\r\nPath=/\r\n", true,
         "[Server]\r\nType=0\r\nPath=/\r\n\r\n"},
        {"every duplicate, in any case", "[server]\nchktls=1\nPath=/\nCHKTLS = 0\n", true,
         "[server]\r\nPath=/\r\n\r\n"},
        {"the only key: its section stays", "[Setup]\r\nA=1\r\n[Server]\r\nChkTls=1\r\n", true,
         "[Setup]\r\nA=1\r\n\r\n[Server]\r\n\r\n"},
        // Nothing removed: the file keeps its own line ends, as no write happened.
        {"an absent key", "[Server]\nType=0\n", false, "[Server]\nType=0\n"},
        {"the key in another section", "[Setup]\nChkTls=1\n", false, "[Setup]\nChkTls=1\n"},
        {"a line without =", "[Server]\nChkTls\n", false, "[Server]\nChkTls\n"},
        {"no file", nullptr, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = iniHolding(dir, c.file);
        TIniFileCompo ini;
        ini.SetFileName(path);
        // DeleteKey returns true only when at least one matching line was removed. The "every
        // duplicate" row shows that lines differing in case and spacing all match.
        EXPECT_EQ(ini.DeleteKey("Server", "ChkTls"), c.removed);
        // Whatever DeleteKey returned, the key must now read as absent.
        EXPECT_EQ(ini.ReadString("Server", "ChkTls", "<default>"), "<default>");
        if (c.after) {
            EXPECT_EQ(readBytes(path), c.after);
        } else {
            // With no file and nothing to remove, DeleteKey must not create one.
            EXPECT_FALSE(kondral::platform::fileInfo(path).has_value());
        }
    }

    // Without UpdateAtOnce the removal waits for the next write, like a value.
    TempDir dir;
    const std::string path = (dir.path() / "Kondral.ini").u8string();
    writeBytes(path, "[Server]\r\nChkTls=1\r\n");
    TIniFileCompo ini;
    // UpdateAtOnce is cleared before SetFileName. From then on, changes stay in memory until
    // WriteFile.
    ini.UpdateAtOnce = false;
    ini.SetFileName(path);
    // The return value reports the in-memory removal, even though nothing has reached the disk
    // yet.
    EXPECT_TRUE(ini.DeleteKey("Server", "ChkTls"));
    EXPECT_EQ(readBytes(path), "[Server]\r\nChkTls=1\r\n");
    ini.WriteFile();
    // The pending removal is written now. The emptied section keeps its header and closing blank
    // line.
    EXPECT_EQ(readBytes(path), "[Server]\r\n\r\n");
}

TEST(IniFileCompo, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
    TempDir dir;
    const std::string path = (dir.path() / "Kondral.ini").u8string();
    const std::string before = "[Setup]\r\nUserName=old\r\n\r\n";
    writeBytes(path, before);
    // A read-only attribute makes any write of the file fail.
    ASSERT_TRUE(kondral::platform::setAttributes(path, kondral::platform::faReadOnly));
    TIniFileCompo ini;
    ini.SetFileName(path);
    try {
        ini.WriteString("Setup", "UserName", "new");
        // Reached only if WriteString returned normally instead of throwing.
        FAIL() << "a read-only file was written";
    } catch (const kondral::EFCreateError& e) {
        // The message is exactly "Cannot create file " followed by the path as given.
        EXPECT_EQ(e.message(), "Cannot create file " + path);
    }
    EXPECT_EQ(readBytes(path), before);
    std::vector<kondral::platform::FileInfo> entries;
    ASSERT_TRUE(kondral::platform::listFolder(dir.path().u8string(), entries));
    // The folder still holds only the settings file, so the failed write left no second file
    // behind.
    EXPECT_EQ(entries.size(), 1u);

    // A removal raises as a write does, and leaves the file as it was.
    EXPECT_THROW(ini.DeleteKey("Setup", "UserName"), kondral::EFCreateError);
    EXPECT_EQ(readBytes(path), before);

    // A text the file's code page cannot hold is refused before anything is written.
    ASSERT_TRUE(kondral::platform::setAttributes(path, 0));
    // The attribute was cleared just before, so this failure comes only from the text. A character
    // with no code page 932 form is rejected with the same exception type, and the file bytes stay
    // as they were.
    EXPECT_THROW(ini.WriteString("Setup", "UserName", "\xF0\x9F\x98\x80"), kondral::EFCreateError);
    EXPECT_EQ(readBytes(path), before);
}

TEST(IniFileCompo, AFileThatCannotBeReadIsAnOpenError) {
    TempDir dir;
    // A folder in the file's place cannot be read as a file.
    const std::string path = (dir.path() / "Kondral.ini").u8string();
    // A folder is created at the settings path, so opening that path as a file fails.
    ASSERT_TRUE(kondral::platform::createFolders(path));
    TIniFileCompo ini;
    // SetFileName loads the file straight away, so the unreadable path raises EFOpenError here
    // rather than at the first read.
    EXPECT_THROW(ini.SetFileName(path), kondral::EFOpenError);
    // After the failed load the component still answers, giving the default for every key.
    EXPECT_EQ(ini.ReadString("Setup", "UserName", "none"), "none");
}

TEST(IniFileCompo, TheFileLiesBesideTheLibraryWithTheExtensionReplaced) {
    const struct {
        const char* library;
        const char* ini;
    } cases[] = {
        {"C:\\Becky!\\PlugIns\\Kondral.dll", "C:\\Becky!\\PlugIns\\Kondral.ini"},
        {"C:\\Becky.2\\PlugIns\\Kondral", "C:\\Becky.2\\PlugIns\\Kondral.ini"},
        {"C:Kondral.v2.dll", "C:Kondral.v2.ini"},
        {"/opt/b.2/Kondral.so", "/opt/b.2/Kondral.ini"},
    };
    // Only the final extension of the last path element is replaced. Dots in folder names are
    // ignored, a name without an extension gains .ini, and the drive-relative C: form and forward
    // slashes pass through unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(IniPathOf(c.library), c.ini) << c.library;
    }
}

}  // namespace
