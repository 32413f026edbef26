#include "sync/AddrBookArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestTree.h"
#include "archive/ZipArchive.h"
#include "archive/ZipCommit.h"
#include "base/Exception.h"
#include "platform/MessageBox.h"

namespace kondral {
namespace {

using test::readFile;
using test::readTree;
using test::u8;
using test::writeFile;
namespace fs = std::filesystem;

const std::string kPackSentence =
    "Becky2 plug-in Kondral でアドレス帳の圧縮時にエラーが発生しました。\r\n"
    "再度やり直してみてください。\r\n";
const std::string kUnpackSentence =
    "Becky2 plug-in Kondral でアドレス帳の解凍時にエラーが発生しました。\r\n"
    "再度やり直してみてください。\r\n";
const std::string kEmptyArchive = std::string("PK\x05\x06", 4) + std::string(18, '\0');

struct Box {
    std::string text, caption;
    unsigned flags;
};

class AddrBookArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(data());
        // As the data module configures ZipB2.
        zip.SetCompressionType(TZipCompressionType::ctMaximum);
        platform::setMessageBoxInterceptor(
            [this](const std::string& text, const std::string& caption, unsigned flags, void*) {
                boxes.push_back({text, caption, flags});
                return platform::kIdOk;
            });
    }
    void TearDown() override { platform::setMessageBoxInterceptor(nullptr); }

    fs::path data() const { return tmp.path() / "data"; }
    fs::path book() const { return data() / "AddrBook"; }
    fs::path archive() const { return data() / kArchiveName; }
    std::string dataFolder() const { return test::asFolder(data()); }

    bool pack() { return PackAddrBook(zip, dataFolder(), addrBookFolder(dataFolder())); }
    UnpackResult unpack() { return UnpackAddrBook(zip, dataFolder(), dataFolder()); }

    std::vector<std::string> entryNames(const fs::path& path) {
        TZipArchive reader;
        reader.OpenArchive(path.u8string());
        std::vector<std::string> names;
        for (const auto& e : reader.Entries()) {
            names.push_back(e.name);
        }
        reader.CloseArchive();
        std::sort(names.begin(), names.end());
        return names;
    }

    void expectOneBox(const std::string& text) {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, text);
        EXPECT_EQ(boxes[0].caption, kMessageCaption);
        EXPECT_EQ(boxes[0].flags, platform::kMbOk | platform::kMbIconError |
                                      platform::kMbTaskModal);  // no host window
    }

    test::TempDir tmp;
    TZipArchive zip;
    std::vector<Box> boxes;
};

TEST_F(AddrBookArchiveTest, MissingAddressBookPacksTheEmptyArchive) {
    ASSERT_TRUE(pack());
    EXPECT_EQ(readFile(archive()), kEmptyArchive);
    EXPECT_TRUE(boxes.empty());
    // Only the archive is left in the data folder: nothing half-built beside it.
    EXPECT_EQ(readTree(data()).size(), 1u);
}

TEST_F(AddrBookArchiveTest, EmptyAddressBookPacksOnlyItsFolder) {
    fs::create_directories(book());
    ASSERT_TRUE(pack());
    for (const auto& name : entryNames(archive())) {
        EXPECT_EQ(name.back(), '/') << name;
    }
}

TEST_F(AddrBookArchiveTest, PackTakesTheBookAfreshAndRoundTrips) {
    // An old archive with an entry the book no longer has, and a stray file of the data
    // folder: neither may end up in the new archive.
    writeFile(book() / "old.vcf", "gone soon");
    ASSERT_TRUE(pack());
    fs::remove(book() / "old.vcf");
    writeFile(data() / "Becky.ini", "not part of the book");
    writeFile(book() / "a.vcf", "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n");
    writeFile(book() / "empty.txt", "");
    writeFile(book() / u8("表ソ能/山田.vcf"), test::pseudoRandomBytes(70000, 1));
    ASSERT_TRUE(pack());
    EXPECT_TRUE(boxes.empty());

    const std::vector<std::string> expected = {"AddrBook/", "AddrBook/a.vcf", "AddrBook/empty.txt",
                                               "AddrBook/表ソ能/", "AddrBook/表ソ能/山田.vcf"};
    EXPECT_EQ(entryNames(archive()), expected);

    // A second installation with no book receives it whole.
    test::TempDir other;
    const fs::path otherData = other.path() / "data";
    writeFile(otherData / kArchiveName, readFile(archive()));
    EXPECT_EQ(UnpackAddrBook(zip, test::asFolder(otherData), test::asFolder(otherData)),
              UnpackResult::Extracted);
    EXPECT_EQ(readTree(otherData / "AddrBook"), readTree(book()));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(AddrBookArchiveTest, UnpackReplacesFilesAndKeepsTheOnesTheArchiveLacks) {
    writeFile(book() / "a.vcf", "from the server");
    writeFile(book() / "sub/b.vcf", "b");
    ASSERT_TRUE(pack());
    writeFile(book() / "a.vcf", "edited locally, newer than the archive");
    writeFile(book() / "sub/local.vcf", "only here");
    fs::remove(book() / "sub/b.vcf");

    EXPECT_EQ(unpack(), UnpackResult::Extracted);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(readFile(book() / "a.vcf"), "from the server");
    EXPECT_EQ(readFile(book() / "sub/b.vcf"), "b");
    EXPECT_EQ(readFile(book() / "sub/local.vcf"), "only here");
}

TEST_F(AddrBookArchiveTest, UnpackOfNonZipFileChangesNothingAndShowsNothing) {
    const std::string notZip[] = {
        "",
        "<html><body>502 Bad Gateway</body></html>\r\n",
        test::pseudoRandomBytes(5000, 7),
    };
    writeFile(book() / "a.vcf", "local");
    for (const auto& content : notZip) {
        writeFile(archive(), content);
        const auto before = readTree(data());
        EXPECT_EQ(unpack(), UnpackResult::NotZipFile);
        EXPECT_EQ(readTree(data()), before);
        EXPECT_FALSE(zip.IsZipFile());
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(AddrBookArchiveTest, UnpackOfEmptyArchiveChangesNothing) {
    writeFile(book() / "a.vcf", "local");
    writeFile(archive(), kEmptyArchive);
    const auto before = readTree(data());
    EXPECT_EQ(unpack(), UnpackResult::Extracted);
    EXPECT_EQ(readTree(data()), before);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(AddrBookArchiveTest, MissingArchiveShowsTheUnpackBox) {
    writeFile(book() / "a.vcf", "local");
    EXPECT_EQ(unpack(), UnpackResult::Failed);
    expectOneBox(kUnpackSentence + "Exception\r\nFile \"" + archivePath(dataFolder()) +
                 "\" not found!");
    EXPECT_EQ(readFile(book() / "a.vcf"), "local");
    EXPECT_FALSE(zip.IsZipFile());
}

// Archives from the shared server may come from anyone: one that would write beside the address
// book (mailboxes, settings) is refused before anything is written.
TEST_F(AddrBookArchiveTest, UnpackRefusesNamesOutsideTheAddressBook) {
    writeFile(book() / "a.vcf", "from the server");
    writeFile(data() / "Becky.ini", "from the server");
    writeFile(data() / "AddrBookX" / "x.vcf", "from the server");
    for (const char* outside : {"Becky.ini", "AddrBookX"}) {
        SCOPED_TRACE(outside);
        TZipArchive::WriteEmptyArchive(archive().u8string());
        zip.OpenArchive(archive().u8string());
        zip.AddPaths({addrBookFolder(dataFolder()), (data() / outside).u8string()}, dataFolder(),
                     true);
        zip.CloseArchive();
        writeFile(book() / "a.vcf", "local");
        writeFile(data() / "Becky.ini", "local");
        writeFile(data() / "AddrBookX" / "x.vcf", "local");
        const auto before = readTree(data());
        boxes.clear();

        EXPECT_EQ(unpack(), UnpackResult::Failed);
        const std::string first = std::string(outside) == "Becky.ini" ? "Becky.ini" : "AddrBookX/";
        expectOneBox(kUnpackSentence + "Exception\r\nUnsafe file name in archive: \"" + first +
                     "\"");
        EXPECT_EQ(readTree(data()), before);
    }
}

// Sets the compression method of the central header named `name` to `method`.
void patchMethod(const fs::path& path, const std::string& name, std::uint16_t method) {
    std::string bytes = readFile(path);
    const std::string central("PK\x01\x02", 4);
    for (auto pos = bytes.find(central); pos != std::string::npos;
         pos = bytes.find(central, pos + 4)) {
        const auto nameLength = static_cast<unsigned char>(bytes[pos + 28]) |
                                static_cast<unsigned char>(bytes[pos + 29]) << 8;
        if (bytes.compare(pos + 46, nameLength, name) == 0) {
            bytes[pos + 10] = static_cast<char>(method & 0xFF);
            bytes[pos + 11] = static_cast<char>(method >> 8);
            writeFile(path, bytes);
            return;
        }
    }
    FAIL() << name << " not in " << path;
}

TEST_F(AddrBookArchiveTest, UndecodableEntryShowsTheUnpackBox) {
    writeFile(book() / "a.vcf", "a");
    writeFile(book() / "b.vcf", "b");
    ASSERT_TRUE(pack());
    patchMethod(archive(), "AddrBook/b.vcf", 9);
    writeFile(book() / "b.vcf", "local b");

    EXPECT_EQ(unpack(), UnpackResult::Failed);
    expectOneBox(kUnpackSentence + "Exception\r\nCannot process this file: AddrBook/b.vcf ");
    EXPECT_EQ(readFile(book() / "b.vcf"), "local b");
    EXPECT_FALSE(zip.IsZipFile());
}

TEST_F(AddrBookArchiveTest, UnwritableTargetShowsTheUnpackBox) {
    writeFile(book() / "a.vcf", "a");
    ASSERT_TRUE(pack());
    // A folder where the file should go cannot be replaced by it.
    fs::remove(book() / "a.vcf");
    fs::create_directories(book() / "a.vcf" / "inside");

    EXPECT_EQ(unpack(), UnpackResult::Failed);
    ASSERT_EQ(boxes.size(), 1u);
    const std::string prefix = kUnpackSentence + "EFCreateError\r\nCannot create file ";
    EXPECT_EQ(boxes[0].text.substr(0, prefix.size()), prefix) << boxes[0].text;
    EXPECT_NE(boxes[0].text.find("a.vcf"), std::string::npos) << boxes[0].text;
    EXPECT_TRUE(fs::is_directory(book() / "a.vcf" / "inside"));
}

TEST_F(AddrBookArchiveTest, PackFailureShowsThePackBoxAndKeepsThePreviousArchive) {
    writeFile(book() / "a.vcf", "a");
    ASSERT_TRUE(pack());
    const std::string previous = readFile(archive());
    writeFile(book() / "b.vcf", "b");

    // The place where the new archive is built is taken by a folder.
    const fs::path building = u8(archive().u8string() + ".new");
    fs::create_directories(building / "x");
    EXPECT_FALSE(pack());
    ASSERT_EQ(boxes.size(), 1u);
    const std::string prefix = kPackSentence + "EFCreateError\r\nCannot create file ";
    EXPECT_EQ(boxes[0].text.substr(0, prefix.size()), prefix) << boxes[0].text;
    EXPECT_EQ(readFile(archive()), previous);
    fs::remove_all(building);

    // The archive path itself is taken by a folder: the new archive cannot replace it, and
    // nothing half-built stays behind.
    boxes.clear();
    fs::remove(archive());
    fs::create_directories(archive() / "x");
    EXPECT_FALSE(pack());
    expectOneBox(kPackSentence + "EFCreateError\r\nCannot create file " +
                 archivePath(dataFolder()));
    EXPECT_FALSE(fs::exists(building));

    // Once the way is clear, packing works again with the same component.
    fs::remove_all(archive());
    boxes.clear();
    EXPECT_TRUE(pack());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(entryNames(archive()),
              (std::vector<std::string>{"AddrBook/", "AddrBook/a.vcf", "AddrBook/b.vcf"}));
}

// The files of the book after unpacking the archive packed from `files` over `local`.
class ApplyTest : public AddrBookArchiveTest {
  protected:
    void prepare() {
        writeFile(book() / "same.vcf", "unchanged");
        writeFile(book() / "a.vcf", "server a");
        writeFile(book() / "sub/b.vcf", "server b");
        writeFile(book() / "new/c.vcf", "server c");
        writeFile(book() / "d.vcf", "server d");
        ASSERT_TRUE(pack());
        expected = readTree(book());
        fs::remove_all(book() / "new");
        writeFile(book() / "a.vcf", "local a, longer than the server's");
        writeFile(book() / "sub/b.vcf", "local b");
        writeFile(book() / "d.vcf", "local d");
        writeFile(book() / "local.vcf", "only here");
        expected["local.vcf"] = "only here";
        before = readTree(data());
    }
    void TearDown() override {
        zip::commitStepHook = nullptr;
        AddrBookArchiveTest::TearDown();
    }
    // Unpacks, copying the data folder as a crash would leave it at commit step `step`.
    fs::path unpackCopyingAt(std::size_t step, const std::string& name) {
        const fs::path copy = tmp.path() / name;
        zip::commitStepHook = [&](std::size_t done) {
            if (done == step)
                fs::copy(data(), copy, fs::copy_options::recursive);
        };
        EXPECT_EQ(unpack(), UnpackResult::Extracted);
        zip::commitStepHook = nullptr;
        return copy;
    }
    std::map<std::string, std::string> expected;
    std::map<std::string, std::string> before;
};

TEST_F(ApplyTest, AFailureWhileSwappingPutsEveryOriginalBack) {
    prepare();
    for (std::size_t failAt : {1u, 2u, 3u}) {
        SCOPED_TRACE(failAt);
        zip::commitStepHook = [failAt](std::size_t done) {
            if (done == failAt)
                throw EFCreateError("Cannot create file (injected)");
        };
        boxes.clear();
        EXPECT_EQ(unpack(), UnpackResult::Failed);
        expectOneBox(kUnpackSentence + "EFCreateError\r\nCannot create file (injected)");
        EXPECT_EQ(test::treeDifferences(readTree(data()), before), "");
    }
    zip::commitStepHook = nullptr;
    boxes.clear();
    EXPECT_EQ(unpack(), UnpackResult::Extracted);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(test::treeDifferences(readTree(book()), expected), "");
}

// A file that cannot be put back (held open on Windows; here a folder took its name): the
// journal and the staged originals stay, the box says so, and the next start ends the work.
TEST_F(ApplyTest, ARollBackThatCannotPutAFileBackLeavesItToTheNextStart) {
    prepare();
    const auto original = readTree(book());
    zip::commitStepHook = [this](std::size_t done) {
        if (done == 2) {  // a.vcf swapped in
            fs::remove(book() / "a.vcf");
            writeFile(book() / "a.vcf" / "held", "in the way");
            throw EFCreateError("Cannot create file (injected)");
        }
    };
    EXPECT_EQ(unpack(), UnpackResult::Failed);
    zip::commitStepHook = nullptr;
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find("Cannot create file (injected)"), std::string::npos);
    EXPECT_NE(boxes[0].text.find("the next start completes the restore"), std::string::npos);
    EXPECT_TRUE(fs::exists(data() / zip::kJournalFile));
    EXPECT_TRUE(fs::exists(data() / zip::kStagingFolder));
    // Nothing packs or applies over a book in that state.
    boxes.clear();
    EXPECT_FALSE(pack());
    fs::remove_all(book() / "a.vcf");
    EXPECT_TRUE(RecoverAddrBook(dataFolder()));
    EXPECT_EQ(test::treeDifferences(readTree(book()), original), "");
    EXPECT_FALSE(fs::exists(data() / zip::kJournalFile));
    EXPECT_FALSE(fs::exists(data() / zip::kStagingFolder));
}

// The data folder as a crash leaves it at each step of the commit; the next start completes
// the apply, or takes it back whole while the new files were still being written.
TEST_F(ApplyTest, ACrashWhileCommittingIsCompletedOrRolledBackAtTheNextStart) {
    prepare();
    const auto original = readTree(book());
    std::vector<fs::path> crashes;
    zip::commitStepHook = [&](std::size_t done) {
        crashes.push_back(tmp.path() / ("crash" + std::to_string(done)));
        fs::copy(data(), crashes.back(), fs::copy_options::recursive);
    };
    EXPECT_EQ(unpack(), UnpackResult::Extracted);
    zip::commitStepHook = nullptr;
    // Folders made, then new/c.vcf written in place, then a.vcf, d.vcf, sub/b.vcf swapped.
    ASSERT_EQ(crashes.size(), 5u);
    EXPECT_EQ(test::treeDifferences(readTree(book()), expected), "");
    // Cut while new/c.vcf was being written.
    const fs::path cut = tmp.path() / "cut";
    fs::copy(crashes[1], cut, fs::copy_options::recursive);
    writeFile(cut / "AddrBook/new/c.vcf", "ser");
    crashes.push_back(cut);
    for (std::size_t i = 0; i < crashes.size(); ++i) {
        const fs::path& crash = crashes[i];
        SCOPED_TRACE(crash.u8string());
        EXPECT_TRUE(fs::exists(crash / zip::kJournalFile));
        EXPECT_TRUE(RecoverAddrBook(test::asFolder(crash)));
        const bool rolledBack = i == 0 || crash == cut;
        EXPECT_EQ(
            test::treeDifferences(readTree(crash / "AddrBook"), rolledBack ? original : expected),
            "");
        EXPECT_FALSE(fs::exists(crash / zip::kJournalFile));
        EXPECT_FALSE(fs::exists(crash / zip::kStagingFolder));
    }
    EXPECT_TRUE(boxes.empty());
}

// The staged copies are written under the journal: a crash while one was half written is
// taken back whole at the next start, and one after they all were is completed.
TEST_F(ApplyTest, ACrashWhileTheStagedCopiesAreWrittenIsRolledBack) {
    writeFile(book() / "a.vcf", "server a");
    writeFile(book() / "d.vcf", "server d");
    ASSERT_TRUE(pack());
    const auto server = readTree(book());
    writeFile(book() / "a.vcf", "local a, longer");
    writeFile(book() / "d.vcf", "local d, longer");
    const auto local = readTree(book());
    const fs::path staged = unpackCopyingAt(0, "staged");
    const fs::path cut = tmp.path() / "cut";
    fs::copy(staged, cut, fs::copy_options::recursive);
    const auto copies = readTree(cut / zip::kStagingFolder);
    ASSERT_EQ(copies.size(), 2u);
    writeFile(cut / zip::kStagingFolder / copies.begin()->first, "ser");
    for (const fs::path& crash : {cut, staged}) {
        SCOPED_TRACE(crash.u8string());
        EXPECT_TRUE(RecoverAddrBook(test::asFolder(crash)));
        EXPECT_EQ(
            test::treeDifferences(readTree(crash / "AddrBook"), crash == cut ? local : server), "");
        EXPECT_FALSE(fs::exists(crash / zip::kJournalFile));
        EXPECT_FALSE(fs::exists(crash / zip::kStagingFolder));
    }
    EXPECT_TRUE(boxes.empty());
}

// A power loss after the swaps but before the system wrote the new data: files come back
// empty. The apply is then taken back whole: originals back, new files gone.
TEST_F(ApplyTest, NewDataLostInAPowerFailureTakesTheApplyBackWhole) {
    prepare();
    const auto original = readTree(book());
    const fs::path crash = unpackCopyingAt(4, "crash");
    writeFile(crash / "AddrBook/a.vcf", "");
    writeFile(crash / "AddrBook/new/c.vcf", "");
    EXPECT_TRUE(RecoverAddrBook(test::asFolder(crash)));
    EXPECT_EQ(test::treeDifferences(readTree(crash / "AddrBook"), original), "");
    EXPECT_FALSE(fs::exists(crash / zip::kStagingFolder));
}

TEST_F(ApplyTest, NothingOfTheApplyStaysBesideTheBook) {
    prepare();
    EXPECT_EQ(unpack(), UnpackResult::Extracted);
    auto all = readTree(data());
    EXPECT_EQ(all.count(zip::kJournalFile), 0u);
    EXPECT_EQ(all.count(std::string(zip::kStagingFolder) + "/"), 0u);
    // A journal cut while it was written means no file had moved: recovery just cleans up.
    writeFile(data() / zip::kJournalFile, "KZJ1\nx\t1\t2\t-\tAddrBook\\a.vcf\n");
    writeFile(data() / zip::kStagingFolder / "x", "half");
    EXPECT_TRUE(RecoverAddrBook(dataFolder()));
    EXPECT_EQ(readTree(data()), all);
}

// Names are checked as Windows would hold them, so both systems give one result.
TEST_F(AddrBookArchiveTest, NamesLandWhereWindowsPutsThem) {
    writeFile(book() / "x.vcf", "x");
    ASSERT_TRUE(pack());
    // A first folder in other case, and one folder spelt two ways.
    TZipArchive::WriteEmptyArchive(archive().u8string());
    writeFile(data() / "src/AddrBook/Sub/a.vcf", "a");
    writeFile(data() / "src/AddrBook/sub/b.vcf", "b");  // on Windows: the same folder
    writeFile(data() / "src/addrbook/evil.vcf", "e");
    zip.OpenArchive(archive().u8string());
    const std::string src = test::asFolder(data() / "src");
    zip.AddPaths({(data() / "src/AddrBook/Sub/a.vcf").u8string(),
                  (data() / "src/AddrBook/sub/b.vcf").u8string(),
                  (data() / "src/addrbook/evil.vcf").u8string()},
                 src, true);
    zip.CloseArchive();
    fs::remove_all(data() / "src");

    EXPECT_EQ(unpack(), UnpackResult::Extracted) << (boxes.empty() ? "" : boxes[0].text);
    auto tree = readTree(data(), kArchiveName);
    EXPECT_EQ(test::treeDifferences(tree, {{"AddrBook/", ""},
                                           {"AddrBook/x.vcf", "x"},
                                           {"AddrBook/Sub/", ""},
                                           {"AddrBook/Sub/a.vcf", "a"},
                                           {"AddrBook/Sub/b.vcf", "b"},
                                           {"AddrBook/evil.vcf", "e"}}),
              "");
}

TEST_F(AddrBookArchiveTest, ACardWithA255ByteNameRoundTrips) {
    const std::string name = std::string(251, 'n') + ".vcf";
    writeFile(book() / name, "long");
    ASSERT_TRUE(pack()) << (boxes.empty() ? "" : boxes[0].text);
    writeFile(book() / name, "changed locally");
    EXPECT_EQ(unpack(), UnpackResult::Extracted) << (boxes.empty() ? "" : boxes[0].text);
    EXPECT_EQ(readFile(book() / name), "long");
}

}  // namespace
}  // namespace kondral
