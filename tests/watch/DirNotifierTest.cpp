// TDirNotifier against the real file system: coalescing, the subtree flag, the filter bits,
// starting and stopping, and a folder that appears after the watch began.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/MessageLoop.h"
#include "sync/TestTree.h"
#include "watch/DirNotifier.h"

namespace kondral::watch {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using namespace std::chrono_literals;

// Checks `done` before every wait and returns true as soon as it holds, so a condition already met
// costs no wait; it returns false only once `limit` has passed with `done` still false.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return false;
        }
        // Each wait lasts at most the time left. The +1 keeps it from being zero when under a
        // millisecond remains, since duration_cast truncates: 0.6 ms left becomes 0, then 1.
        platform::waitMessage(static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1));
        // Messages are dispatched after each wait so that the next check of `done` sees whatever
        // their handling changed.
        platform::processMessages();
    }
    return true;
}

// Serves messages for `span`: for checking that something did not happen after its cause
// has been seen to reach the watchers (by a sentinel notifier).
void pumpFor(std::chrono::milliseconds span) {
    // The predicate never holds, so this always serves the whole span, and its false result
    // carries no meaning.
    pumpUntil([] { return false; }, span);
}

// Unlike test::writeFile, this creates no parent folders and reports no failure, so callers write
// only into folders that already exist.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Overwrites the file's first bytes in place: the size stays.
void rewriteInPlace(const fs::path& path, const std::string& content) {
    // Opening with in and out keeps the existing bytes (out alone would truncate), so the size
    // stays; a missing file is not created.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(0);
    out << content;
}

// The constructor sets every property and the handler before starting, so the watch runs with this
// folder, filter and subtree flag. The handler captures `this`, so a Watch must stay where it was
// built.
struct Watch {
    TDirNotifier notifier;
    int events = 0;
    Watch(const fs::path& folder, TNotifyOptions options, bool subtree) {
        notifier.Directory = folder.u8string();
        notifier.NotificationType = options;
        notifier.Subtree = subtree;
        notifier.OnDirectoryChanged = [this](TDirNotifier& sender) {
            // The handler must be given the notifier that raised it, not another one.
            EXPECT_EQ(&sender, &notifier);
            ++events;
        };
        notifier.StartWatch();
    }
};

// The filter the cases label 0x4B. Size is in it but last write and attributes are not, which is
// why a same-size rewrite goes unreported under it.
constexpr TNotifyOptions kNotifyB2 = NotifyOptions({noFilename, noDirname, noSize, noCreation});
// Used only by the sentinel watches, which must see each change the cases make.
constexpr TNotifyOptions kAll = 0x7F;

TEST(DirNotifier, BurstOfChangesGivesOneEvent) {
    TempDir dir;
    Watch w(dir.path(), kNotifyB2, true);
    for (int i = 0; i < 30; ++i) {
        writeFile(dir.path() / ("f" + std::to_string(i)), "x");
    }
    // Waits for the first event, then keeps serving messages so that a second event split off the
    // burst is counted before the bound is checked.
    ASSERT_TRUE(pumpUntil([&] { return w.events > 0; }));
    pumpFor(200ms);
    // Thirty creations within a few milliseconds; a slow machine may split them once.
    EXPECT_LE(w.events, 2);
    // The next change after the event is a new event.
    const int before = w.events;
    // Counting from `before`, not zero, shows that the watch fires again after delivering an
    // event.
    writeFile(dir.path() / "later", "y");
    EXPECT_TRUE(pumpUntil([&] { return w.events > before; }));
}

struct FilterCase {
    const char* name;
    TNotifyOptions options;
    std::function<void(const fs::path&)> change;  // on a folder holding "a.txt" and "sub/"
    // Whether the tested watch must fire. False cases are checked against a sentinel rather than
    // by waiting for the limit.
    bool reported;
};

TEST(DirNotifier, FilterSelectsTheChangesReported) {
    const auto create = [](const fs::path& d) { writeFile(d / "new.txt", "n"); };
    const auto remove = [](const fs::path& d) { fs::remove(d / "a.txt"); };
    const auto rename = [](const fs::path& d) { fs::rename(d / "a.txt", d / "b.txt"); };
    const auto makeFolder = [](const fs::path& d) { fs::create_directory(d / "newdir"); };
    const auto removeFolder = [](const fs::path& d) { fs::remove(d / "sub"); };
    const auto grow = [](const fs::path& d) {
        std::ofstream(d / "a.txt", std::ios::binary | std::ios::app) << "more";
    };
    const auto sameSize = [](const fs::path& d) { rewriteInPlace(d / "a.txt", "ABCD"); };
    // Clearing every write bit makes the file read-only; TempDir's destructor adds owner_write
    // back so that the folder can still be removed.
    const auto attributes = [](const fs::path& d) {
        fs::permissions(d / "a.txt",
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    };
    // Moves the time back an hour, so only the time changes, not the name or the size.
    const auto lastWrite = [](const fs::path& d) {
        fs::last_write_time(d / "a.txt", fs::last_write_time(d / "a.txt") - 1h);
    };
    const FilterCase cases[] = {
        {"create file, 0x4B", kNotifyB2, create, true},
        {"delete file, 0x4B", kNotifyB2, remove, true},
        {"rename file, 0x4B", kNotifyB2, rename, true},
        {"create folder, 0x4B", kNotifyB2, makeFolder, true},
        {"delete folder, 0x4B", kNotifyB2, removeFolder, true},
        {"size change, 0x4B", kNotifyB2, grow, true},
        {"same-size rewrite, 0x4B", kNotifyB2, sameSize, false},
        {"attributes, 0x4B", kNotifyB2, attributes, false},
        {"last-write time, 0x4B", kNotifyB2, lastWrite, false},
        {"create file, dirname only", NotifyOptions({noDirname}), create, false},
        {"create folder, dirname only", NotifyOptions({noDirname}), makeFolder, true},
        {"create folder, filename only", NotifyOptions({noFilename}), makeFolder, false},
        {"attributes, attributes only", NotifyOptions({noAttributes}), attributes, true},
        {"same-size rewrite, size only", NotifyOptions({noSize}), sameSize, false},
        {"size change, size only", NotifyOptions({noSize}), grow, true},
        {"same-size rewrite, last write", NotifyOptions({noLastWrite}), sameSize, true},
    };
    // Each case gets a fresh folder and fresh watches, so an event from one case cannot count for
    // another.
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.path() / "a.txt", "abcd");
        fs::create_directory(dir.path() / "sub");
        Watch tested(dir.path(), c.options, true);
        // The sentinel proves the change has reached the watchers. A tested watch still silent 150
        // ms later then means the change was filtered out, not merely slow.
        Watch sentinel(dir.path(), kAll, true);
        c.change(dir.path());
        if (c.reported) {
            EXPECT_TRUE(pumpUntil([&] { return tested.events > 0; }));
        } else {
            ASSERT_TRUE(pumpUntil([&] { return sentinel.events > 0; }));
            pumpFor(150ms);
            EXPECT_EQ(tested.events, 0);
        }
    }
}

TEST(DirNotifier, SubtreeReportsChangesBelowIncludingNewFolders) {
    TempDir dir;
    fs::create_directories(dir.path() / "sub" / "deeper");
    // The same folder is watched flat and deep; the sentinel watches only the deepest folder,
    // where the change happens.
    Watch flat(dir.path(), kNotifyB2, false);
    Watch deep(dir.path(), kNotifyB2, true);
    Watch sentinel(dir.path() / "sub" / "deeper", kAll, false);

    writeFile(dir.path() / "sub" / "deeper" / "c.txt", "c");
    // Both must fire before the flat watch is checked, so its zero count means "not reported" and
    // not "not yet".
    ASSERT_TRUE(pumpUntil([&] { return deep.events > 0 && sentinel.events > 0; }));
    pumpFor(150ms);
    EXPECT_EQ(flat.events, 0);

    // A folder made after the watch began is watched too.
    fs::create_directory(dir.path() / "later");
    // Creating "later" is itself reported, so the deep count passes the one or more events from
    // c.txt.
    ASSERT_TRUE(pumpUntil([&] { return deep.events > 1; }));
    // Lets the events of the creation settle, so that `before` already includes them and only the
    // write into "later" can raise the count.
    pumpFor(50ms);
    const int before = deep.events;
    writeFile(dir.path() / "later" / "d.txt", "d");
    EXPECT_TRUE(pumpUntil([&] { return deep.events > before; }));
}

TEST(DirNotifier, StartTwiceStopTwiceAndNoEventAfterStop) {
    TempDir dir;
    Watch w(dir.path(), kNotifyB2, true);
    w.notifier.StartWatch();  // already watching: nothing changes
    EXPECT_TRUE(w.notifier.Watching());
    writeFile(dir.path() / "a", "a");
    ASSERT_TRUE(pumpUntil([&] { return w.events > 0; }));

    const int before = w.events;
    writeFile(dir.path() / "b", "b");
    w.notifier.StopWatch();  // the change may be posted already: it is not delivered
    EXPECT_FALSE(w.notifier.Watching());
    w.notifier.StopWatch();
    EXPECT_FALSE(w.notifier.Watching());
    // Gives a change posted before the stop time to be delivered; the count must stay at `before`.
    pumpFor(100ms);
    EXPECT_EQ(w.events, before);

    // A stopped notifier can be started again; `before` is not reset, so any later event counts.
    w.notifier.StartWatch();
    writeFile(dir.path() / "c", "c");
    EXPECT_TRUE(pumpUntil([&] { return w.events > before; }));
}

TEST(DirNotifier, MissingFolderNeverReportsUntilWatchedAgain) {
    TempDir dir;
    const fs::path folder = dir.path() / "AddrBook";
    Watch w(folder, kNotifyB2, true);
    EXPECT_TRUE(w.notifier.Watching());  // no error: the watcher ends silently
    // Alive turns false once the watcher for the missing folder ends, while Watching stayed true
    // above.
    ASSERT_TRUE(pumpUntil([&] { return !w.notifier.Alive(); }));
    fs::create_directory(folder);
    writeFile(folder / "a", "a");
    // The sentinel starts after the folder exists and proves that the writes reached the watchers,
    // so w's zero count is checked only once they have.
    Watch sentinel(folder, kAll, true);
    writeFile(folder / "b", "b");
    ASSERT_TRUE(pumpUntil([&] { return sentinel.events > 0; }));
    pumpFor(100ms);
    EXPECT_EQ(w.events, 0);

    // A watcher that ended is replaced by the next start.
    w.notifier.StartWatch();
    EXPECT_TRUE(w.notifier.Alive());
    writeFile(folder / "c", "c");
    EXPECT_TRUE(pumpUntil([&] { return w.events > 0; }));

    // An empty folder name behaves the same.
    Watch empty(fs::path(), kNotifyB2, true);
    EXPECT_TRUE(pumpUntil([&] { return !empty.notifier.Alive(); }));
}

TEST(DirNotifier, HandlerMayStopTheWatch) {
    TempDir dir;
    Watch w(dir.path(), kNotifyB2, true);
    // The handler is replaced after the watch began and stops the watch from inside its own call.
    w.notifier.OnDirectoryChanged = [&](TDirNotifier& sender) {
        ++w.events;
        sender.StopWatch();
    };
    writeFile(dir.path() / "a", "a");
    ASSERT_TRUE(pumpUntil([&] { return w.events > 0; }));
    EXPECT_FALSE(w.notifier.Watching());
}

}  // namespace
}  // namespace kondral::watch
