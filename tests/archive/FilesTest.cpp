// The platform files API: the parts the archive relies on, on both backends.
#include "platform/Files.h"

#include <gtest/gtest.h>

#include "ZipTestSupport.h"

using namespace ztest;

// One handle is driven through write, seek, read to the end and truncate, and then open is checked
// for three failures: a name that exists, a name that is missing and a folder.
TEST(Files, WriteReadSeekTruncate) {
    TempDir dir;
    const std::string path = dir.path() + "\\f.bin";  // "\" separates on every platform
    pf::File f;
    ASSERT_EQ(f.open(path, pf::FileAccess::ReadWrite, pf::FileDisposition::CreateNew,
                     pf::FileShare::None),
              pf::FileStatus::Ok);
    // Writing 10 bytes leaves the position at the end, so size reports 10.
    ASSERT_TRUE(f.write("0123456789", 10));
    EXPECT_EQ(f.size(), 10);
    ASSERT_TRUE(f.seek(4));
    char buf[16] = {};
    // A seek to 4 leaves 10 - 4 = 6 bytes, so a read into the 16-byte buffer returns 6.
    EXPECT_EQ(f.read(buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    // A read at the end returns 0 rather than failing.
    EXPECT_EQ(f.read(buf, sizeof buf), 0);
    ASSERT_TRUE(f.seek(3));
    // truncate cuts at the current position, so after seek(3) only "012" is left.
    ASSERT_TRUE(f.truncate());
    EXPECT_EQ(f.size(), 3);
    // The handle is closed before readFile looks at the content through another handle.
    EXPECT_TRUE(f.close());
    EXPECT_EQ(readFile(dir / "f.bin"), "012");

    pf::File again;
    // CreateNew on a name that is already taken reports Exists and leaves the file alone.
    EXPECT_EQ(again.open(path, pf::FileAccess::Write, pf::FileDisposition::CreateNew,
                         pf::FileShare::None),
              pf::FileStatus::Exists);
    EXPECT_EQ(again.open(dir / "missing", pf::FileAccess::Read, pf::FileDisposition::OpenExisting,
                         pf::FileShare::ReadWrite),
              pf::FileStatus::NotFound);
    EXPECT_EQ(again.open(dir.path(), pf::FileAccess::Read, pf::FileDisposition::OpenExisting,
                         pf::FileShare::ReadWrite),
              pf::FileStatus::AccessDenied);  // a folder is no file
}

TEST(Files, FoldersListingAndAttributes) {
    TempDir dir;
    // createFolders builds every missing level and accepts backslashes and a trailing separator.
    EXPECT_TRUE(pf::createFolders(dir.path() + "\\a\\b\\c\\"));
    EXPECT_TRUE(pf::createFolders(dir / "a/b"));  // existing: fine
    writeFile(dir / "a/ソ表.txt", "x");
    writeFile(dir / "a/plain", "yz");
    EXPECT_FALSE(pf::createFolders(dir / "a/plain"));  // a file is in the way

    std::vector<pf::FileInfo> items;
    ASSERT_TRUE(pf::listFolder(dir / "a", items));
    // Only the direct children of a are listed: b, the Japanese-named file and plain. The deeper
    // b/c is not among them.
    ASSERT_EQ(items.size(), 3u);
    std::map<std::string, pf::FileInfo> byName;
    for (const auto& i : items)
        byName[i.name] = i;
    EXPECT_TRUE(byName["b"].isFolder());
    EXPECT_FALSE(byName["plain"].isFolder());
    EXPECT_EQ(byName["plain"].size, 2u);
    EXPECT_EQ(byName["ソ表.txt"].size, 1u);
    // The upper 16 bits of dosDateTime hold the DOS date, whose top 7 bits count years from 1980.
    const std::uint32_t date = byName["plain"].dosDateTime >> 16;
    EXPECT_GE(date >> 9, 40u);  // 2020 or later
    EXPECT_FALSE(pf::listFolder(dir / "none", items));

    const std::string file = dir / "a/plain";
    // setAttributes sets the whole attribute set, so a later call with faArchive alone clears
    // faReadOnly.
    ASSERT_TRUE(pf::setAttributes(file, pf::faReadOnly | pf::faArchive));
    EXPECT_TRUE(pf::fileInfo(file)->attributes & pf::faReadOnly);
    ASSERT_TRUE(pf::setAttributes(file, pf::faArchive));
    EXPECT_FALSE(pf::fileInfo(file)->attributes & pf::faReadOnly);
    // fileInfo gives an empty result for a missing path and accepts a folder path that ends in a
    // backslash.
    EXPECT_FALSE(pf::fileInfo(dir / "a/none"));
    EXPECT_TRUE(pf::fileInfo(dir.path() + "\\a\\")->isFolder());
}

TEST(Files, RenameReplacesAndDeleteRemoves) {
    TempDir dir;
    writeFile(dir / "new", "new");
    writeFile(dir / "old", "old");
    // renameFile overwrites an existing target. A second deleteFile on a name that is already gone
    // returns false.
    EXPECT_TRUE(pf::renameFile(dir / "new", dir / "old"));
    EXPECT_EQ(readFile(dir / "old"), "new");
    EXPECT_FALSE(pf::exists(dir / "new"));
    EXPECT_TRUE(pf::deleteFile(dir / "old"));
    EXPECT_FALSE(pf::exists(dir / "old"));
    EXPECT_FALSE(pf::deleteFile(dir / "old"));
}

TEST(Files, ReplaceKeepsTheOriginalUnderTheBackupName) {
    TempDir dir;
    writeFile(dir / "target", "old");
    writeFile(dir / "staged", "new");
    // replaceFile(target, replacement, backup) moves the target's old content to the backup name
    // and the replacement into the target, and the replacement's name is gone afterwards.
    ASSERT_TRUE(pf::replaceFile(dir / "target", dir / "staged", dir / "backup"));
    EXPECT_EQ(readFile(dir / "target"), "new");
    EXPECT_EQ(readFile(dir / "backup"), "old");
    EXPECT_FALSE(pf::exists(dir / "staged"));

    // A missing target, or a backup name in use, changes nothing.
    writeFile(dir / "staged", "newer");
    EXPECT_FALSE(pf::replaceFile(dir / "none", dir / "staged", dir / "backup2"));
    // This call fails because "backup" still exists from the first replace.
    EXPECT_FALSE(pf::replaceFile(dir / "target", dir / "staged", dir / "backup"));
    EXPECT_EQ(readFile(dir / "target"), "new");
    EXPECT_EQ(readFile(dir / "staged"), "newer");
    EXPECT_EQ(readFile(dir / "backup"), "old");
    EXPECT_FALSE(pf::exists(dir / "none"));
    EXPECT_FALSE(pf::exists(dir / "backup2"));

    // The original may take the replacement's own name: the two trade places.
    ASSERT_TRUE(pf::replaceFile(dir / "target", dir / "staged", dir / "staged"));
    EXPECT_EQ(readFile(dir / "target"), "newer");
    EXPECT_EQ(readFile(dir / "staged"), "new");
}

// Windows refuses to delete, replace or write a read-only file, even for an administrator; the
// POSIX backend keeps the same rules itself, so they hold for root too.
TEST(Files, AReadOnlyFileIsNeitherDeletedNorReplacedNorOpenedForWriting) {
    TempDir dir;
    const std::string locked = dir / "locked";
    writeFile(locked, "kept");
    ASSERT_TRUE(pf::setAttributes(locked, pf::faReadOnly | pf::faArchive));
    writeFile(dir / "other", "other");

    EXPECT_FALSE(pf::deleteFile(locked));
    EXPECT_FALSE(pf::renameFile(dir / "other", locked));
    EXPECT_TRUE(pf::exists(dir / "other"));
    // Each row opens the read-only file one way. Write access or CreateAlways gives AccessDenied,
    // CreateNew gives Exists because the name is taken, and Read succeeds.
    struct Open {
        pf::FileAccess access;
        pf::FileDisposition disposition;
        pf::FileStatus expected;
    } opens[] = {
        {pf::FileAccess::Write, pf::FileDisposition::OpenExisting, pf::FileStatus::AccessDenied},
        {pf::FileAccess::ReadWrite, pf::FileDisposition::OpenExisting,
         pf::FileStatus::AccessDenied},
        {pf::FileAccess::Write, pf::FileDisposition::CreateAlways, pf::FileStatus::AccessDenied},
        {pf::FileAccess::Write, pf::FileDisposition::CreateNew, pf::FileStatus::Exists},
        {pf::FileAccess::Read, pf::FileDisposition::OpenExisting, pf::FileStatus::Ok},
    };
    for (const auto& o : opens) {
        // The trace labels a row as access * 10 + disposition, so a failure shows which row it
        // was.
        SCOPED_TRACE(static_cast<int>(o.access) * 10 + static_cast<int>(o.disposition));
        pf::File file;
        EXPECT_EQ(file.open(locked, o.access, o.disposition, pf::FileShare::ReadWrite), o.expected);
    }
    // None of the refused opens truncated or changed the file.
    EXPECT_EQ(readFile(locked), "kept");

    // A read-only file may itself be renamed; what it is keeps its attribute.
    EXPECT_TRUE(pf::renameFile(locked, dir / "moved"));
    EXPECT_TRUE(pf::fileInfo(dir / "moved")->attributes & pf::faReadOnly);
    // Once writable again, everything works.
    ASSERT_TRUE(pf::setAttributes(dir / "moved", pf::faArchive));
    EXPECT_TRUE(pf::renameFile(dir / "other", dir / "moved"));
    EXPECT_EQ(readFile(dir / "moved"), "other");
    EXPECT_TRUE(pf::deleteFile(dir / "moved"));
}

// freeDiskSpace gives a positive byte count for an existing folder and an empty result when the
// path does not exist.
TEST(Files, FreeDiskSpaceIsKnownForAFolder) {
    TempDir dir;
    const auto free = pf::freeDiskSpace(dir.path());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    EXPECT_FALSE(pf::freeDiskSpace(dir / "none/deeper"));
}
