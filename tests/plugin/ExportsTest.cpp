// The fifteen exports as the host calls them, on a plug-in attached to a host stand-in.
#include "plugin/Exports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "platform/MessageBox.h"
#include "platform/MessageLoop.h"
#include "platform/Module.h"
#include "platform/Text.h"
#include "plugin/Plugin.h"
#include "runtime/FakeHost.h"
#include "runtime/HostWindow.h"

namespace kondral::plugin {
namespace {

using namespace std::chrono_literals;
using runtime::test::FakeHost;

// Records what the shell asks of the data module and the settings window.
struct CallLog {
    // Names in the order the factories built the objects. Each factory should run only once per
    // plug-in.
    std::vector<std::string> made;
    // Method calls and destructor runs in order, shared by both objects, so one vector shows how
    // they interleave.
    std::vector<std::string> calls;
    // When true, exitUpload throws after recording itself.
    bool failExitUpload = false;
};

// The data module the factory given to libraryAttach returns. It logs its construction, each call
// and its destruction into the shared CallLog.
class RecordingDmB2 : public DataModule {
  public:
    explicit RecordingDmB2(CallLog& log) : log_(log) { log_.made.push_back("DmB2"); }
    ~RecordingDmB2() override { log_.calls.push_back("~DmB2"); }
    void started() override { log_.calls.push_back("started"); }
    void exitUpload() override {
        log_.calls.push_back("exitUpload");
        if (log_.failExitUpload) {
            throw Exception("upload failed");
        }
    }

  private:
    CallLog& log_;
};

// The settings window the second factory returns, logging in the same way as the data module.
class RecordingFrmKondral : public SettingsWindow {
  public:
    explicit RecordingFrmKondral(CallLog& log) : log_(log) { log_.made.push_back("FrmKondral"); }
    ~RecordingFrmKondral() override { log_.calls.push_back("~FrmKondral"); }
    void showWindow() override { log_.calls.push_back("showWindow"); }
    void closeWindow() override { log_.calls.push_back("closeWindow"); }

  private:
    CallLog& log_;
};

class Exports : public ::testing::Test {
  protected:
    // Attaches with the host's API, both recording factories and a pin callback that only counts.
    // Every test that uses the plug-in calls this first.
    void attach() {
        ASSERT_TRUE(libraryAttach(
            host_.makeApi(), [this](Plugin&) { return std::make_unique<RecordingDmB2>(log_); },
            [this](Plugin&) { return std::make_unique<RecordingFrmKondral>(log_); },
            [this] { ++pinned_; }));
        // BKC_OnExit waits this long for the plug-in's threads. Tests that expect a thread to
        // outlive the exit lower it.
        thePlugin()->setThreadStopLimit(20s);
    }
    // Runs after every test, including those that already detached.
    void TearDown() override { libraryDetach(); }

    FakeHost host_;
    CallLog log_;
    // How often the plug-in asked to keep the library loaded. It becomes 1 when a thread is still
    // running after the exit's wait.
    int pinned_ = 0;
};

// A menu shaped like the host's: five entries, the fifth with three, the third a sub-menu.
struct HostMenu {
    HostMenu() {
        main = platform::createMenu();
        for (int i = 0; i < 5; ++i) {
            platform::MenuHandle popup = platform::createMenu();
            // Only the fifth popup gets entries: two strings, then the target sub-menu as its
            // third entry.
            if (i == 4) {
                platform::appendMenuItem(popup, platform::kMfString, 1, "a");
                platform::appendMenuItem(popup, platform::kMfString, 2, "b");
                target = platform::createMenu();
                platform::appendMenuItem(popup, platform::kMfPopup,
                                         reinterpret_cast<std::uintptr_t>(target), "plug-ins");
            }
            platform::appendMenuItem(main, platform::kMfPopup,
                                     reinterpret_cast<std::uintptr_t>(popup), "m");
        }
    }
    ~HostMenu() { platform::destroyMenu(main); }
    platform::MenuHandle main = nullptr;
    platform::MenuHandle target = nullptr;
};

TEST_F(Exports, InformationRecordHoldsTheFourTextsInTheHostsCodePage) {
    attach();
    unsigned char record[kInfoRecordSize];
    // Filled with 0xCC first, so that a field left without its terminating zero fails the check
    // below.
    std::memset(record, 0xCC, sizeof record);
    EXPECT_EQ(BKC_OnPlugInInfo(record), 0);

    const auto description =
        platform::utf8ToCp932("このプラグインはアドレス帳をFTP、HTTPサーバ上に保存し共有します。");
    ASSERT_TRUE(description.has_value());
    // The description's byte length in code page 932, checked before the field comparisons rely on
    // it.
    ASSERT_EQ(description->size(), 65u);
    const std::string fields[4] = {"Becky2! Kondral", "Fenwold, Inc.", "2.10", *description};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Each text starts at the start of its own fixed-size field, i indexes from the record's
        // start.
        const auto* field = record + i * kInfoFieldSize;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(field), fields[i].size()), fields[i]);
        EXPECT_EQ(field[fields[i].size()], 0);  // terminated
    }
    // The first characters, byte for byte: "こ" "の" "プ".
    const unsigned char start[] = {0x82, 0xB1, 0x82, 0xCC, 0x83, 0x76};
    EXPECT_EQ(std::memcmp(record + 3 * kInfoFieldSize, start, sizeof start), 0);
}

TEST_F(Exports, MenuInitRegistersTheCommandAndAppendsItToTheThirdEntryOfTheFifth) {
    attach();
    HostMenu menu;
    EXPECT_EQ(BKC_OnMenuInit(nullptr, menu.main, 0), 0);
    ASSERT_EQ(host_.commands().size(), 1u);
    EXPECT_EQ(host_.commands()[0].text, "Becky2! Kondral");
    EXPECT_EQ(host_.commands()[0].menuType, 0);
    EXPECT_NE(host_.commands()[0].proc, nullptr);
    const auto items = platform::menuItems(menu.target);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, "Becky2! Kondral");
    EXPECT_EQ(items[0].id, static_cast<std::uintptr_t>(FakeHost::kCommandId));
    EXPECT_EQ(thePlugin()->commandId(), FakeHost::kCommandId);
}

TEST_F(Exports, MenuInitForOtherMenuTypesDoesNothing) {
    attach();
    HostMenu menu;
    // Every type other than 0 leaves both the host's command list and the menu untouched.
    for (int type : {1, 2, 3, -1}) {
        EXPECT_EQ(BKC_OnMenuInit(nullptr, menu.main, type), 0);
    }
    EXPECT_TRUE(host_.commands().empty());
    EXPECT_TRUE(platform::menuItems(menu.target).empty());
}

TEST_F(Exports, MenuInitWithAMenuOfAnotherShapeRegistersButAddsNothing) {
    attach();
    // A menu with one entry and no fifth one. The command is still registered with the host, but
    // no item is added. A null menu also returns 0.
    platform::MenuHandle flat = platform::createMenu();
    platform::appendMenuItem(flat, platform::kMfString, 1, "only");
    EXPECT_EQ(BKC_OnMenuInit(nullptr, flat, 0), 0);
    EXPECT_EQ(host_.commands().size(), 1u);
    EXPECT_EQ(platform::menuItems(flat).size(), 1u);
    EXPECT_EQ(BKC_OnMenuInit(nullptr, nullptr, 0), 0);
    platform::destroyMenu(flat);
}

// Every export answers 0 except BKC_OnPlugInSetup, which answers 1, whether or not the earlier
// calls did anything.
TEST_F(Exports, ResultsOfAllFifteen) {
    attach();
    HostMenu menu;
    char record[kInfoRecordSize] = {};
    EXPECT_EQ(BKC_OnStart(), 0);
    EXPECT_EQ(BKC_OnMenuInit(nullptr, menu.main, 0), 0);
    EXPECT_EQ(BKC_OnOpenFolder("folder"), 0);
    EXPECT_EQ(BKC_OnOpenMail("mail"), 0);
    EXPECT_EQ(BKC_OnEveryMinute(), 0);
    EXPECT_EQ(BKC_OnOpenCompose(nullptr, 0), 0);
    EXPECT_EQ(BKC_OnOutgoing(nullptr, 0), 0);
    EXPECT_EQ(BKC_OnKeyDispatch(nullptr, 0x41, 0), 0);
    EXPECT_EQ(BKC_OnRetrieve("mail", "id"), 0);
    EXPECT_EQ(BKC_OnSend("text"), 0);
    EXPECT_EQ(BKC_OnFinishRetrieve(3), 0);
    EXPECT_EQ(BKC_OnPlugInSetup(nullptr), 1);
    EXPECT_EQ(BKC_OnPlugInInfo(record), 0);
    EXPECT_EQ(BKC_OnDragDrop("to", "from", 1, 1), 0);
    EXPECT_EQ(BKC_OnExit(), 0);
}

TEST_F(Exports, StartKeepsTheDataFolderInUtf8AndNamesTheAddressBookAndArchiveAfterIt) {
    // "C:\表\" in code page 932: the second byte of "表" is a backslash.
    host_.setDataFolder("C:\\\x95\x5C\\");
    // Attaching happens after the folder is set, so BKC_OnStart reads this value from the host.
    attach();
    EXPECT_EQ(BKC_OnStart(), 0);
    const PluginState& state = thePlugin()->state();
    EXPECT_EQ(state.dataFolder(), "C:\\表\\");
    EXPECT_EQ(state.addrBookFolder(), "C:\\表\\AddrBook");
    EXPECT_EQ(state.archivePath(), "C:\\表\\D2IzeVuve.zip");
}

TEST_F(Exports, TheDataModuleAndWindowAreMadeOnceAndServeSetupMenuAndExit) {
    attach();
    HostMenu menu;
    BKC_OnStart();
    // The second start logs "started" again, but makes neither object again.
    BKC_OnStart();
    EXPECT_EQ(log_.made, (std::vector<std::string>{"DmB2", "FrmKondral"}));
    BKC_OnMenuInit(nullptr, menu.main, 0);
    // Invoking the registered command shows the window, as the later setup call does too.
    host_.commands()[0].proc(0, 0);
    EXPECT_EQ(BKC_OnPlugInSetup(nullptr), 1);
    log_.failExitUpload = true;  // the window is closed whatever the upload did
    EXPECT_EQ(BKC_OnExit(), 0);
    // Both end within BKC_OnExit (their windows must not be left to the unload notification),
    // the window before the data module it uses.
    EXPECT_EQ(log_.calls,
              (std::vector<std::string>{"started", "started", "showWindow", "showWindow",
                                        "exitUpload", "closeWindow", "~FrmKondral", "~DmB2"}));
}

TEST_F(Exports, BeforeStartNothingButTheResultsHappens) {
    attach();
    EXPECT_EQ(BKC_OnPlugInSetup(nullptr), 1);
    EXPECT_EQ(BKC_OnExit(), 0);
    EXPECT_TRUE(log_.made.empty());
}

// The thread sleeps up to an hour on its stop signal. The exit's stop request wakes it, and it
// then synchronises with the main thread, which is waiting inside BKC_OnExit. `stopped` being true
// shows the exit serves that call while it waits. A pin count of 0 shows no thread was left.
TEST_F(Exports, ExitStopsThePluginsThreadsBeforeReturning) {
    attach();
    BKC_OnStart();
    std::atomic<bool> stopped{false};
    thePlugin()->threads().start("delayed download", [&](StopSignal& stop) {
        stop.waitFor(1h);
        // The end step of a job hands a procedure to the main thread, which is inside
        // BKC_OnExit at that moment.
        thePlugin()->sync().synchronize([&] { stopped = true; });
    });
    EXPECT_EQ(BKC_OnExit(), 0);
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(thePlugin()->threads().count(), 0u);
    EXPECT_EQ(pinned_, 0);
}

TEST_F(Exports, AQuitTheClientPostedBeforeExitNeitherSpinsNorStarvesTheExitsWait) {
    attach();
    // The main thread's timer must keep firing while the exit waits for the thread.
    std::atomic<int> ticks{0};
    platform::WindowTimer timer([&] { ++ticks; });
    timer.setInterval(10);
    timer.setEnabled(true);
    // This thread finishes only after three timer ticks, so it depends on the exit dispatching
    // timer messages while it waits.
    thePlugin()->threads().start("needs the timer", [&](StopSignal&) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (ticks < 3 && std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
    });
    // The exit's wait must neither treat this quit as a message it keeps receiving nor consume it.
    // takeQuitMessage later finds it with code 3.
    platform::postQuitMessage(3);
    EXPECT_EQ(BKC_OnExit(), 0);
    EXPECT_GE(ticks.load(), 3);
    EXPECT_EQ(pinned_, 0);
    int code = 0;
    ASSERT_TRUE(platform::takeQuitMessage(code));  // still there for the client's own loop
    EXPECT_EQ(code, 3);
}

TEST_F(Exports, AThreadThatOutlivesTheExitKeepsTheLibraryLoaded) {
    attach();
    thePlugin()->setThreadStopLimit(20ms);
    std::mutex lock;
    std::condition_variable signal;
    bool release = false;
    // The thread ignores its StopSignal and ends only when released, so the exit's 20 ms wait runs
    // out and the pin callback is called once.
    thePlugin()->threads().start("stuck", [&](StopSignal&) {
        std::unique_lock<std::mutex> wait(lock);
        signal.wait(wait, [&] { return release; });
    });
    EXPECT_EQ(BKC_OnExit(), 0);
    EXPECT_EQ(pinned_, 1);
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    signal.notify_all();
    EXPECT_TRUE(thePlugin()->threads().stopAll(20s));
}

TEST_F(Exports, UnloadWithAThreadStillRunningLeavesThePluginToIt) {
    attach();
    thePlugin()->setThreadStopLimit(20ms);
    Plugin* plugin = thePlugin();
    std::mutex lock;
    std::condition_variable signal;
    bool release = false;
    std::string folderSeen;
    // The thread keeps its own pointer. After libraryDetach, thePlugin() is null, yet that object
    // still serves the thread. No BKC_OnStart ran, and the test expects the folder read after the
    // unload to be empty.
    plugin->threads().start("stuck", [&, plugin](StopSignal&) {
        std::unique_lock<std::mutex> wait(lock);
        signal.wait(wait, [&] { return release; });
        folderSeen = plugin->state().dataFolder();  // after the unload
    });
    EXPECT_EQ(BKC_OnExit(), 0);
    libraryDetach();
    EXPECT_EQ(thePlugin(), nullptr);
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    signal.notify_all();
    EXPECT_TRUE(plugin->threads().stopAll(20s));
    EXPECT_EQ(folderSeen, "");
}

// Blocks a plug-in thread where no stop request reaches it, until released.
struct Latch {
    void wait() {
        std::unique_lock<std::mutex> hold(lock);
        signal.wait(hold, [&] { return released; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> guard(lock);
            released = true;
        }
        signal.notify_all();
    }
    std::mutex lock;
    std::condition_variable signal;
    bool released = false;
};

TEST_F(Exports, TheSynchronisersWindowLivesFromStartToTheEndOfExit) {
    attach();
    // The library entry made no window: it runs under the system's loader lock.
    EXPECT_FALSE(thePlugin()->synchroniserRunning());
    BKC_OnStart();
    ASSERT_TRUE(thePlugin()->synchroniserRunning());
    std::atomic<bool> ran{false};
    // synchronize hands the call to the main thread and waits for it, so `ran` becomes true only
    // through the message processing below. The loop gives up after 20 s, in steps of up to 100
    // ms.
    std::thread worker([&] { thePlugin()->sync().synchronize([&] { ran = true; }); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ran && std::chrono::steady_clock::now() < deadline) {
        platform::waitMessage(100);
        platform::processMessages();  // the host's loop
    }
    worker.join();
    EXPECT_TRUE(ran.load());
    BKC_OnExit();
    EXPECT_FALSE(thePlugin()->synchroniserRunning());
}

TEST_F(Exports, AnErrorWhileExitWaitsForThreadsStillKeepsTheLibraryLoaded) {
    attach();
    BKC_OnStart();
    thePlugin()->setThreadStopLimit(300ms);
    Latch latch;
    thePlugin()->threads().start("stuck", [&](StopSignal&) { latch.wait(); });
    // A handler of the main thread fails while the exit serves messages; its box is
    // answered at once.
    platform::setMessageBoxInterceptor(
        [](const std::string&, const std::string&, unsigned, void*) { return platform::kIdOk; });
    // The exit dispatches this posted message while it waits for the latched thread. The handler's
    // throw shows a box, answered OK at once, and the exit still ends with the pin.
    platform::MessageWindow failing([](unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        throw Exception("handler failed");
    });
    failing.post(platform::kUserMessage);
    EXPECT_EQ(BKC_OnExit(), 0);
    platform::setMessageBoxInterceptor(nullptr);
    EXPECT_EQ(pinned_, 1);
    latch.release();
    EXPECT_TRUE(thePlugin()->threads().stopAll(20s));
}

TEST_F(Exports, AWakeThatFailsStillLetsTheOtherThreadsStopAndThePinHappens) {
    attach();
    thePlugin()->setThreadStopLimit(300ms);
    Latch latch;
    thePlugin()->threads().start(
        "stuck", [&](StopSignal&) { latch.wait(); }, [] { throw Exception("wake failed"); });
    std::atomic<bool> woken{false};
    thePlugin()->threads().start(
        "waiting", [&](StopSignal& stop) { woken = stop.waitFor(1h); }, [] {});
    EXPECT_EQ(BKC_OnExit(), 0);
    EXPECT_TRUE(woken.load());
    EXPECT_EQ(thePlugin()->threads().count(), 1u);  // only the stuck one is left
    EXPECT_EQ(pinned_, 1);
    latch.release();
    EXPECT_TRUE(thePlugin()->threads().stopAll(20s));
}

TEST_F(Exports, BoxesAreModalToTheHostsMainWindowOnceStartedAndTaskModalWithoutIt) {
    int mainWindow = 0;
    host_.setMainWindow(&mainWindow);
    attach();
    struct Seen {
        unsigned flags;
        void* owner;
    };
    std::vector<Seen> seen;
    std::mutex lock;
    // Guarded by a mutex because one box comes from a separate thread.
    platform::setMessageBoxInterceptor(
        [&](const std::string&, const std::string&, unsigned flags, void* owner) {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back({flags, owner});
            return platform::kIdOk;
        });
    runtime::messageBox("before start", "Kondral", platform::kMbOk);
    BKC_OnStart();
    // Jobs show their failures from the worker thread.
    std::thread([] { runtime::messageBox("from a job", "Kondral", platform::kMbOk); }).join();
    libraryDetach();
    runtime::messageBox("after unload", "Kondral", platform::kMbOk);
    platform::setMessageBoxInterceptor(nullptr);
    ASSERT_EQ(seen.size(), 3u);
    // Before start there is no owner and the box is task-modal. After start, even from another
    // thread, the host's main window owns it with the flags unchanged. After unload the owner is
    // null again.
    EXPECT_EQ(seen[0].owner, nullptr);
    EXPECT_EQ(seen[0].flags, platform::kMbOk | platform::kMbTaskModal);
    EXPECT_EQ(seen[1].owner, &mainWindow);
    EXPECT_EQ(seen[1].flags, platform::kMbOk);
    EXPECT_EQ(seen[2].owner, nullptr);
}

TEST_F(Exports, AnErrorThePluginsHandlersLetOutShowsTheUnexpectedErrorBox) {
    int mainWindow = 0;
    host_.setMainWindow(&mainWindow);
    attach();
    BKC_OnStart();
    struct Box {
        std::string text, caption;
        unsigned flags;
        void* owner;
    };
    std::vector<Box> boxes;
    platform::setMessageBoxInterceptor(
        [&](const std::string& text, const std::string& caption, unsigned flags, void* owner) {
            boxes.push_back({text, caption, flags, owner});
            return platform::kIdOk;
        });
    platform::MessageWindow window([](unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        throw EFOpenError("Cannot open file x");
    });
    ASSERT_TRUE(window.post(platform::kUserMessage));
    EXPECT_NO_THROW(platform::processMessages());
    platform::setMessageBoxInterceptor(nullptr);
    ASSERT_EQ(boxes.size(), 1u);
    // The text is the exception's message with a full stop added. The box carries the error icon
    // and is owned by the host's main window.
    EXPECT_EQ(boxes[0].text, "Cannot open file x.");
    EXPECT_EQ(boxes[0].caption, "Kondral");
    EXPECT_EQ(boxes[0].flags, platform::kMbOk | platform::kMbIconError);
    EXPECT_EQ(boxes[0].owner, &mainWindow);
}

TEST(ExportsRefused, AHostLackingAFunctionRefusesTheLoadAndExportsStayHarmless) {
    FakeHost host;
    // With this function removed, libraryAttach refuses the load and no plug-in exists. The
    // exports still return their usual results.
    host.remove("BKA_GetDataFolder");
    EXPECT_FALSE(libraryAttach(host.makeApi()));
    EXPECT_EQ(thePlugin(), nullptr);
    EXPECT_EQ(BKC_OnStart(), 0);
    EXPECT_EQ(BKC_OnPlugInSetup(nullptr), 1);
    EXPECT_EQ(BKC_OnExit(), 0);
}

}  // namespace
}  // namespace kondral::plugin
