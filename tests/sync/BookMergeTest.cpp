// The three-way merge: the decision table, conflict names, the apply on disk (history, base,
// re-check before a swap, a crash at every step), the history and the base.
#include "sync/BookMerge.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "TestTree.h"
#include "archive/ZipArchive.h"
#include "archive/ZipCommit.h"
#include "platform/MessageBox.h"
#include "sync/AddrBookArchive.h"
#include "sync/History.h"
#include "sync/SyncBase.h"

namespace kondral::sync {
namespace {

using test::readFile;
using test::readTree;
using test::writeFile;
namespace fs = std::filesystem;

// One book of the table: name -> content number (the CRC stands in for the bytes).
TBookFiles bookOf(const std::map<std::string, int>& files) {
    TBookFiles book;
    for (const auto& [name, n] : files) {
        if (n != 0)
            book.add("AddrBook/" + name, TFileState{10, static_cast<std::uint32_t>(n)});
    }
    return book;
}

TEST(PlanMerge, EachRowOfTheTable) {
    // server, base, local (0: absent) -> what happens to "x"; 'T' take, 'C' conflict copy,
    // 'R' removed here, '-' nothing; and whether an upload is due.
    struct Row {
        const char* what;
        int server, base, local;
        char action;
        bool uploadDue;
    };
    const Row rows[] = {
        {"server changed, local unchanged", 2, 1, 1, 'T', false},
        {"server new, local absent", 2, 0, 0, 'T', false},
        {"server unchanged, local changed", 1, 1, 2, '-', true},
        {"server unchanged, local new", 0, 0, 2, '-', true},
        {"server unchanged, local deleted", 1, 1, 0, '-', true},
        {"both changed the same way", 2, 1, 2, '-', false},
        {"both changed differently", 2, 1, 3, 'C', true},
        {"server deleted, local unchanged", 0, 1, 1, 'R', false},
        {"server deleted, local changed", 0, 1, 2, '-', true},
        {"server changed, local deleted", 2, 1, 0, 'T', false},
        {"both new, different", 2, 0, 3, 'C', true},
        {"both new, the same", 2, 0, 2, '-', false},
        {"both deleted", 0, 1, 0, '-', false},
        {"nothing changed", 1, 1, 1, '-', false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const TMergePlan plan =
            PlanMerge(bookOf({{"x.vcf", row.server}}), bookOf({{"x.vcf", row.base}}),
                      bookOf({{"x.vcf", row.local}}), "2026-12-13 141502");
        char action = '-';
        if (!plan.removals.empty())
            action = 'R';
        for (const auto& t : plan.take)
            action = t.target == t.name ? 'T' : 'C';
        EXPECT_EQ(action, row.action);
        EXPECT_EQ(plan.uploadDue, row.uploadDue);
        if (action == 'C') {
            EXPECT_EQ(plan.take[0].target, "AddrBook/x (競合 2026-12-13 141502).vcf");
            EXPECT_TRUE(plan.history.empty());  // the local file stays live
        }
        // Whatever a download replaces or removes keeps its old bytes in history.
        const bool replacesLocal = (action == 'T' && row.local != 0) || action == 'R';
        EXPECT_EQ(plan.history.size(), replacesLocal ? 1u : 0u);
    }
}

TEST(PlanMerge, WithoutABaseNothingIsDeletedAndTheServersBytesWinRecoverably) {
    const TMergePlan plan = PlanMerge(bookOf({{"both.vcf", 1}, {"server.vcf", 2}}), std::nullopt,
                                      bookOf({{"both.vcf", 3}, {"local.vcf", 4}}), "stamp");
    ASSERT_EQ(plan.take.size(), 2u);
    EXPECT_EQ(plan.take[0].target, "AddrBook/both.vcf");
    EXPECT_EQ(plan.take[1].target, "AddrBook/server.vcf");
    EXPECT_EQ(plan.history, std::vector<std::string>{"AddrBook/both.vcf"});
    EXPECT_TRUE(plan.removals.empty());
    EXPECT_TRUE(plan.uploadDue);  // local.vcf is not on the server
}

// A copy that does not descend from the base (another upload overwrote the one this
// installation made): nothing it lacks is deleted, nothing of it replaces a file as synced.
TEST(PlanMerge, ACopyThatDoesNotDescendFromTheBaseDeletesNothingAndReplacesNothing) {
    const TMergePlan plan =
        PlanMerge(bookOf({{"older.vcf", 1}, {"new-there.vcf", 5}, {"same.vcf", 7}}),
                  bookOf({{"older.vcf", 2}, {"mine.vcf", 3}, {"same.vcf", 7}}),
                  bookOf({{"older.vcf", 2}, {"mine.vcf", 3}, {"same.vcf", 7}}), "stamp", false);
    EXPECT_TRUE(plan.removals.empty());
    EXPECT_TRUE(plan.history.empty());
    ASSERT_EQ(plan.take.size(), 2u);
    EXPECT_EQ(plan.take[0].target, "AddrBook/new-there.vcf");
    EXPECT_EQ(plan.take[1].target, "AddrBook/older (競合 stamp).vcf");
    EXPECT_TRUE(plan.uploadDue);
}

TEST(ConflictName, StemStampExtension) {
    const std::string stamp = "2026-12-13 141502";
    const struct {
        const char* name;
        const char* copy;
    } cases[] = {
        {"AddrBook/a.vcf", "AddrBook/a (競合 2026-12-13 141502).vcf"},
        {"AddrBook/友人/鈴木一郎.vcf", "AddrBook/友人/鈴木一郎 (競合 2026-12-13 141502).vcf"},
        {"AddrBook/noext", "AddrBook/noext (競合 2026-12-13 141502)"},
        {"AddrBook/.hidden", "AddrBook/.hidden (競合 2026-12-13 141502)"},
        {"AddrBook/v.1/x.tar.gz", "AddrBook/v.1/x.tar (競合 2026-12-13 141502).gz"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConflictName(c.name, stamp, nullptr), c.copy);
    const auto taken = [](const std::string& n) {
        return n == "AddrBook/a (競合 2026-12-13 141502).vcf";
    };
    EXPECT_EQ(ConflictName("AddrBook/a.vcf", stamp, taken),
              "AddrBook/a (競合 2026-12-13 141502 2).vcf");
}

class MergeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(data() / "AddrBook");
        platform::setMessageBoxInterceptor(
            [this](const std::string& text, const std::string&, unsigned, void*) {
                boxes.push_back(text);
                return platform::kIdOk;
            });
    }
    void TearDown() override {
        zip::commitStepHook = nullptr;
        platform::setMessageBoxInterceptor(nullptr);
    }

    fs::path data() const { return tmp.path() / "data"; }
    fs::path book() const { return data() / "AddrBook"; }
    std::string dataFolder() const { return test::asFolder(data()); }

    // The server copy: `files` packed with generation `generation`, at `path`.
    void serverCopy(const fs::path& path, const std::map<std::string, std::string>& files,
                    const std::string& generation, const std::vector<std::string>& lineage) {
        const fs::path src = tmp.path() / "server-src";
        fs::remove_all(src);
        fs::create_directories(src / "AddrBook");
        for (const auto& [name, bytes] : files)
            writeFile(src / "AddrBook" / test::u8(name), bytes);
        TZipArchive z;
        TZipArchive::WriteEmptyArchive(path.u8string());
        z.OpenArchive(path.u8string());
        z.SetComment(GenerationComment(generation, lineage));
        z.AddPaths({(src / "AddrBook").u8string()}, test::asFolder(src), true);
        z.CloseArchive();
    }
    void localBook(const std::map<std::string, std::string>& files) {
        fs::remove_all(book());
        fs::create_directories(book());
        for (const auto& [name, bytes] : files)
            writeFile(book() / test::u8(name), bytes);
    }
    // The local book recorded as synced, with generation "g0".
    void baseOf(const std::map<std::string, std::string>& files) {
        localBook(files);
        TSyncBase base;
        base.files = ScanBook(dataFolder());
        base.server.generation = "a0";
        base.location = "ftp://test";
        base.Save(dataFolder());
    }
    TMergeResult merge(bool* uploadDue = nullptr) {
        const fs::path fetched = data() / "fetched";
        serverCopy(fetched, server, "a1", lineage);
        return MergeArchiveInto(zip, dataFolder(), "ftp://test", fetched.u8string(), {}, uploadDue,
                                nullptr);
    }
    std::map<std::string, std::string> files() { return test::filesOf(readTree(book())); }
    std::map<std::string, std::string> historyFiles(const THistoryEntry& h) {
        TZipArchive z;
        z.OpenArchive(h.path);
        std::map<std::string, std::string> out;
        for (const auto& e : z.Entries()) {
            if (!e.folder())
                out[e.name] = "";
        }
        return out;
    }

    test::TempDir tmp;
    TZipArchive zip;
    std::vector<std::string> boxes;
    std::map<std::string, std::string> server;
    std::vector<std::string> lineage{"a0"};  // the server copy was merged from the base's
};

// Every row at once, in one apply; the conflict copy and a CP932 name among them.
TEST_F(MergeTest, ADownloadMergesFileByFileKeepsHistoryAndRecordsTheBase) {
    baseOf({{"same.vcf", "s"},
            {"theirs.vcf", "t0"},
            {"mine.vcf", "m0"},
            {"both.vcf", "b0"},
            {"gone-there.vcf", "g"},
            {"gone-here.vcf", "h0"},
            {"edited-here-gone-there.vcf", "e0"}});
    localBook({{"same.vcf", "s"},
               {"theirs.vcf", "t0"},
               {"mine.vcf", "m1 mine"},
               {"both.vcf", "b1 mine"},
               {"gone-there.vcf", "g"},
               {"edited-here-gone-there.vcf", "e1 edited"},
               {"new-here.vcf", "n"}});
    server = {{"same.vcf", "s"},
              {"theirs.vcf", "t1 theirs"},
              {"mine.vcf", "m0"},
              {"both.vcf", "b1 theirs"},
              {"gone-here.vcf", "h1 edited there"},
              {"鈴木一郎.vcf", "new there"}};
    bool uploadDue = false;
    ASSERT_EQ(merge(&uploadDue), TMergeResult::Merged) << (boxes.empty() ? "" : boxes[0]);
    EXPECT_TRUE(uploadDue);
    auto got = files();
    std::string copy;
    for (const auto& [name, bytes] : got) {
        if (name.rfind("both (競合 ", 0) == 0)
            copy = name;
    }
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(got[copy], "b1 theirs");
    got.erase(copy);
    EXPECT_EQ(test::treeDifferences(got, {{"same.vcf", "s"},
                                          {"theirs.vcf", "t1 theirs"},
                                          {"mine.vcf", "m1 mine"},
                                          {"both.vcf", "b1 mine"},
                                          {"gone-here.vcf", "h1 edited there"},
                                          {"edited-here-gone-there.vcf", "e1 edited"},
                                          {"new-here.vcf", "n"},
                                          {"鈴木一郎.vcf", "new there"}}),
              "");
    // The old bytes of what was replaced or removed.
    const auto history = ListHistory(dataFolder());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(historyFiles(history[0]),
              (std::map<std::string, std::string>{{"AddrBook/gone-there.vcf", ""},
                                                  {"AddrBook/theirs.vcf", ""}}));
    // The base is the server copy now; the local edits still differ from it.
    const auto base = TSyncBase::Load(dataFolder());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->server.generation, "a1");
    EXPECT_EQ(base->server.size, static_cast<long long>(fs::file_size(data() / kArchiveName)));
    EXPECT_EQ(base->files.size(), server.size());
    EXPECT_TRUE(BookDiffersFromBase(dataFolder()));
    EXPECT_TRUE(boxes.empty());
    // Restoring from history is a local change.
    const auto restored = RestoreHistory(dataFolder(), history[0].id, {"AddrBook/theirs.vcf"});
    EXPECT_EQ(restored, std::vector<std::string>{"AddrBook/theirs.vcf"});
    EXPECT_EQ(readFile(book() / "theirs.vcf"), "t0");
    EXPECT_FALSE(fs::exists(book() / "gone-there.vcf"));
    RestoreHistory(dataFolder(), history[0].id, {});
    EXPECT_EQ(readFile(book() / "gone-there.vcf"), "g");
    EXPECT_THROW(RestoreHistory(dataFolder(), history[0].id, {"AddrBook/never.vcf"}),
                 std::exception);
}

// Another installation's upload overwrote the copy this one made: its edit and its new file
// are not taken for the server's deletions or replaced by older bytes.
TEST_F(MergeTest, ACopyThatOverwroteOursDoesNotUndoOurChanges) {
    baseOf({{"edited.vcf", "mine, uploaded"}, {"added.vcf", "added, uploaded"}});
    server = {{"edited.vcf", "the older bytes"}};
    lineage = {"99"};  // merged from a copy before ours
    bool uploadDue = false;
    ASSERT_EQ(merge(&uploadDue), TMergeResult::Merged);
    EXPECT_TRUE(uploadDue);
    auto got = files();
    EXPECT_EQ(got["edited.vcf"], "mine, uploaded");
    EXPECT_EQ(got["added.vcf"], "added, uploaded");
    EXPECT_EQ(got.size(), 3u);  // and the older bytes beside, as a conflict copy
    EXPECT_TRUE(ListHistory(dataFolder()).empty());
}

TEST_F(MergeTest, WithoutABaseLocalBytesGoToHistoryAndNothingIsDeleted) {
    localBook({{"a.vcf", "local a"}, {"only-here.vcf", "o"}});
    server = {{"a.vcf", "server a"}, {"b.vcf", "b"}};
    bool uploadDue = false;
    ASSERT_EQ(merge(&uploadDue), TMergeResult::Merged);
    EXPECT_TRUE(uploadDue);
    EXPECT_EQ(test::treeDifferences(
                  files(), {{"a.vcf", "server a"}, {"b.vcf", "b"}, {"only-here.vcf", "o"}}),
              "");
    const auto history = ListHistory(dataFolder());
    ASSERT_EQ(history.size(), 1u);
    RestoreHistory(dataFolder(), history[0].id, {});
    EXPECT_EQ(readFile(book() / "a.vcf"), "local a");
}

// An edit made after the plan, just before the swap: kept, the server's goes beside it.
TEST_F(MergeTest, AFileChangedJustBeforeItsSwapIsKeptAndTheServersBecomesAConflictCopy) {
    baseOf({{"a.vcf", "a0"}, {"d.vcf", "d0"}});
    server = {{"a.vcf", "a1 theirs"}};  // a changed there, d deleted there
    zip::commitStepHook = [this](std::size_t done) {
        if (done == 0) {
            writeFile(book() / "a.vcf", "a2 typed meanwhile");
            writeFile(book() / "d.vcf", "d2 typed meanwhile");
        }
    };
    bool uploadDue = false;
    ASSERT_EQ(merge(&uploadDue), TMergeResult::Merged) << (boxes.empty() ? "" : boxes[0]);
    EXPECT_TRUE(uploadDue);
    auto got = files();
    EXPECT_EQ(got["a.vcf"], "a2 typed meanwhile");
    EXPECT_EQ(got["d.vcf"], "d2 typed meanwhile");
    ASSERT_EQ(got.size(), 3u);
    for (const auto& [name, bytes] : got) {
        if (name != "a.vcf" && name != "d.vcf") {
            EXPECT_EQ(name.rfind("a (競合 ", 0), 0u) << name;
            EXPECT_EQ(bytes, "a1 theirs");
        }
    }
}

// The data folder as a kill leaves it at each step of a merge that replaces, removes, adds
// and writes a conflict copy: the next start ends with the old book or the merged one.
TEST_F(MergeTest, AKillAtAnyStepOfAMergeEndsWholeAtTheNextStart) {
    baseOf({{"r.vcf", "r0"}, {"x.vcf", "x0"}, {"c.vcf", "c0"}, {"keep.vcf", "k"}});
    localBook({{"r.vcf", "r0"}, {"x.vcf", "x0"}, {"c.vcf", "c1 mine"}, {"keep.vcf", "k"}});
    server = {{"x.vcf", "x1 theirs"}, {"c.vcf", "c1 theirs"}, {"keep.vcf", "k"}, {"n.vcf", "new"}};
    const auto original = files();
    std::vector<fs::path> crashes;
    zip::commitStepHook = [&](std::size_t done) {
        crashes.push_back(tmp.path() / ("crash" + std::to_string(done)));
        fs::copy(data(), crashes.back(), fs::copy_options::recursive);
    };
    ASSERT_EQ(merge(), TMergeResult::Merged);
    zip::commitStepHook = nullptr;
    const auto merged = files();
    EXPECT_EQ(merged.count("r.vcf"), 0u);
    EXPECT_EQ(merged.size(), 5u);  // x, c, its conflict copy, keep, n
    ASSERT_GE(crashes.size(), 4u);
    for (const fs::path& crash : crashes) {
        SCOPED_TRACE(crash.u8string());
        EXPECT_TRUE(RecoverAddrBook(test::asFolder(crash)));
        const auto now = test::filesOf(readTree(crash / "AddrBook"));
        // A conflict copy and a new file written before the kill may stay: each is a copy of
        // the server's bytes, nothing of the user's is lost.
        auto withoutCopies = now;
        for (auto it = withoutCopies.begin(); it != withoutCopies.end();)
            it = it->first.find("競合") != std::string::npos ? withoutCopies.erase(it)
                                                             : std::next(it);
        auto mergedWithoutCopies = merged;
        for (auto it = mergedWithoutCopies.begin(); it != mergedWithoutCopies.end();)
            it = it->first.find("競合") != std::string::npos ? mergedWithoutCopies.erase(it)
                                                             : std::next(it);
        EXPECT_TRUE(withoutCopies == original || withoutCopies == mergedWithoutCopies)
            << test::treeDifferences(now, merged);
        EXPECT_FALSE(fs::exists(crash / zip::kJournalFile));
        EXPECT_FALSE(fs::exists(crash / zip::kStagingFolder));
    }
}

TEST_F(MergeTest, TheBaseRoundTripsAndIsNeverInTheBook) {
    localBook({{"a.vcf", "a"}, {"友人/鈴木.vcf", "s"}});
    EXPECT_FALSE(TSyncBase::Load(dataFolder()));
    EXPECT_TRUE(BookDiffersFromBase(dataFolder()));
    TSyncBase base;
    base.files = ScanBook(dataFolder());
    base.server = {"0123abcd", 1234, "20261213141502", "\"5f-4d2\""};
    base.Save(dataFolder());
    const auto back = TSyncBase::Load(dataFolder());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->files.sameAs(base.files));
    EXPECT_EQ(back->server.generation, "0123abcd");
    EXPECT_EQ(back->server.size, 1234);
    EXPECT_EQ(back->server.modified, "20261213141502");
    EXPECT_EQ(back->server.etag, "\"5f-4d2\"");
    // A base of another place is none.
    EXPECT_FALSE(TSyncBase::Load(dataFolder(), "ftp://elsewhere"));
    EXPECT_TRUE(BookDiffersFromBase(dataFolder(), "ftp://elsewhere"));
    EXPECT_FALSE(BookDiffersFromBase(dataFolder()));
    // A same-size edit is a change; touching without changing is not.
    writeFile(book() / "a.vcf", "b");
    EXPECT_TRUE(BookDiffersFromBase(dataFolder()));
    writeFile(book() / "a.vcf", "a");
    EXPECT_FALSE(BookDiffersFromBase(dataFolder()));
    // A cut base is no base.
    const fs::path file = data() / "D2IzeVuve.base";
    const std::string whole = readFile(file);
    writeFile(file, whole.substr(0, whole.size() - 2));
    EXPECT_FALSE(TSyncBase::Load(dataFolder()));
}

TEST_F(MergeTest, PackingWritesTheGenerationAndRemovesWhatAKilledPackingLeft) {
    localBook({{"a.vcf", "a"}});
    writeFile(data() / "D2IzeVuve.zip.new.~kz", "stale");
    writeFile(data() / "D2IzeVuve.zip.new.~kz1a2b", "stale");
    writeFile(data() / "D2IzeVuve.zip.newer", "not ours");
    ASSERT_TRUE(PackAddrBook(zip, dataFolder(), addrBookFolder(dataFolder()),
                             GenerationComment("00ff00ff00ff00ff")));
    EXPECT_EQ(ReadArchiveGeneration((data() / kArchiveName).u8string()), "00ff00ff00ff00ff");
    EXPECT_FALSE(fs::exists(data() / "D2IzeVuve.zip.new.~kz"));
    EXPECT_FALSE(fs::exists(data() / "D2IzeVuve.zip.new.~kz1a2b"));
    EXPECT_TRUE(fs::exists(data() / "D2IzeVuve.zip.newer"));
    EXPECT_NE(NewGeneration(), NewGeneration());
    EXPECT_EQ(ReadGeneration("junk kondral-generation:12ab"), "12ab");
    const std::string comment = GenerationComment("ff", {"0a", "0b"});
    EXPECT_EQ(ReadGeneration(comment), "ff");
    EXPECT_EQ(ReadLineage("junk" + comment), (std::vector<std::string>{"0a", "0b"}));
    EXPECT_TRUE(ReadLineage(GenerationComment("ff")).empty());
    EXPECT_EQ(ReadGeneration("kondral-generation:12ab trailing"), "");
}

TEST_F(MergeTest, HistoryKeepsTheLastTwentyNewestFirst) {
    localBook({{"a.vcf", "a"}});
    for (int i = 0; i < 23; ++i)
        SaveHistory(dataFolder(), {"AddrBook/a.vcf"});
    const auto all = ListHistory(dataFolder());
    ASSERT_EQ(all.size(), kHistoryKept);
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_TRUE(all[i - 1].id.substr(0, 15) >= all[i].id.substr(0, 15));
    EXPECT_EQ(all[0].time.size(), 19u);  // YYYY-MM-DD HH:MM:SS
}

}  // namespace
}  // namespace kondral::sync
