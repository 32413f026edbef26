// The data module, the worker and the HTTP jobs inside the test process: a stand-in window,
// a stand-in host, nginx and the scripted server on loopback. The waits the system defines
// are shortened through TJobTimings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "TestTree.h"
#include "archive/ZipArchive.h"
#include "base/Stream.h"
#include "net/HttpClient.h"
#include "platform/MessageBox.h"
#include "platform/MessageLoop.h"
#include "plugin/Plugin.h"
#include "runtime/FakeHost.h"
#include "sync/AddrBookArchive.h"
#include "sync/History.h"
#include "sync/JobSupport.h"
#include "sync/KondralDm.h"
#include "sync/KondralThread.h"
#include "sync/SyncBase.h"

namespace kondral::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin::Plugin;

// The opening two lines of an HTTP download failure box. The tests compare a box as one of these
// sentences followed directly by a reason. Because the sentences end in "\r\n", that reason starts
// on a line of its own.
const std::string kDownloadSentence =
    "Becky2 plug-in Kondral　でダウンロードエラーが発生しました。\r\n"
    "サーバ、パスなどを確認し再度やり直してみてください。\r\n";
const std::string kUploadSentence =
    "Becky2 plug-in Kondral HttpUpload でアップロードエラーが発生しました。\r\n"
    "サーバ、パスなどを確認し再度やり直してみてください。\r\n";
const std::string kClearSentence =
    "Becky2 plug-in Kondral HttpClear でクリアエラーが発生しました。\r\n"
    "サーバ、パスなどを確認し再度やり直してみてください。\r\n";

// Returns "" when the variable is unset. Callers test for emptiness to decide whether a server was
// started for this run.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Runs the message loop until `done` is true or `limit` has passed, and returns false only on
// timeout. `done` is checked before the deadline, so a condition that already holds returns true
// even when no time is left.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return false;
        }
        // Some conditions change on other threads without a message: look again now and then.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        // Each wait lasts at most 20 ms, so a condition changed on another thread is seen within
        // about that time. With 7 ms left the wait is 8 ms, one past the deadline, so the next
        // check sees the time is up. With 500 ms left the wait is 20 ms.
        platform::waitMessage(static_cast<unsigned>(std::min<long long>(left.count() + 1, 20)));
        platform::processMessages();
    }
    return true;
}

// `done` never becomes true, so this pumps for the whole span and the false result is ignored.
// Tests use it to let timers and queued messages run, then check that nothing new happened.
void pumpFor(std::chrono::milliseconds span) {
    pumpUntil([] { return false; }, span);
}

// Reads the whole file as bytes. A missing file gives an empty string because the stream fails at
// once.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so a test can write into book subfolders that do not exist
// yet. `trunc` drops whatever the file held before.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Message boxes from any thread; a test may hold them open.
class Boxes {
  public:
    // The interceptor records each box text and wakes any waiters. It then blocks the showing
    // thread while `hold_` is set and finally answers OK. A job thread that shows a box can
    // therefore be kept paused, with its job still running, until `release`.
    Boxes() {
        platform::setMessageBoxInterceptor(
            [this](const std::string& text, const std::string&, unsigned, void*) {
                std::unique_lock<std::mutex> lock(mutex_);
                texts_.push_back(text);
                changed_.notify_all();
                // The predicate is checked under the lock, so a box shown after `hold()` blocks,
                // and `release()` lets every blocked thread return.
                changed_.wait(lock, [this] { return !hold_; });
                return platform::kIdOk;
            });
    }
    // Releases first, so that any job thread blocked in a box returns before the interceptor is
    // removed and this object is destroyed.
    ~Boxes() {
        release();
        platform::setMessageBoxInterceptor(nullptr);
    }
    // Returns a copy taken under the lock, so a test can inspect it while job threads keep adding
    // texts.
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    std::size_t count() { return texts().size(); }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.clear();
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    bool hold_ = false;
};

// Serves as both the settings window and the job window. It attaches to the plugin's data module
// when built and detaches when destroyed. It records every status and result text, and hands jobs
// the `settings` field, which a test may change between jobs.
class FakeWindow : public runtime::SettingsWindow, public TJobWindow {
  public:
    FakeWindow(Plugin& plugin, const TJobSettings& s)
        : settings(s), dm(static_cast<TDmB2*>(plugin.dmB2())) {
        dm->AttachWindow(*this);
    }
    ~FakeWindow() override { dm->DetachWindow(); }
    void showWindow() override {}
    void closeWindow() override {}
    // Returns a copy on each call, so a change a test makes to `settings` reaches the next job
    // that asks for them.
    TJobSettings JobSettings() override { return settings; }
    void EnableControls(bool on) override { enabled = on; }
    void ShowPanels(bool on) override { panels = on; }
    void SetStatus(const std::string& text) override { statuses.push_back(text); }
    void SetResult(const std::string& text) override { results.push_back(text); }
    void SetCountdown(const std::string&) override {}
    // A pin reported by a job is written into `settings`, so every later job is handed it.
    void StoreTlsPin(const std::string& fingerprint) override { settings.tlsPin = fingerprint; }

    TJobSettings settings;
    TDmB2* dm;
    bool enabled = true;
    bool panels = false;
    std::vector<std::string> statuses;
    std::vector<std::string> results;
};

// One plugin installation with its own temporary data folder and host. The data module is built
// with the given timings, and the window factory keeps a pointer to the window it makes. The
// destructor runs the exit unless the test already did.
class Installation {
  public:
    Installation(const TJobSettings& settings, TJobTimings timings = fastTimings())
        : dataFolder_(test::asFolder(dir_.path())), host_("2.00.06", dataFolder_) {
        plugin_ = Plugin::startup(
            host_.makeApi(),
            [timings](Plugin& p) { return std::make_unique<TDmB2>(p.context(), timings); },
            [this, settings](Plugin& p) {
                auto w = std::make_unique<FakeWindow>(p, settings);
                window_ = w.get();
                return w;
            });
        plugin_->setThreadStopLimit(20s);
        // After this a start-up download may be pending, depending on the settings; see the
        // start-up tests.
        plugin_->OnStart();
    }
    ~Installation() {
        if (!exited_) {
            exit();
        }
    }

    // A 50 ms start-up delay and a 2 s HTTP timeout keep start-up downloads and silent servers
    // within a test's time. The other fields keep TJobTimings' defaults.
    static TJobTimings fastTimings() {
        TJobTimings t;
        t.startupDelayMs = 50;
        t.httpTimeoutS = 2;
        return t;
    }

    // Marks the exit as done before running it, so the destructor never calls OnExit a second
    // time. Tests call it directly to check threads and the server copy after the exit.
    void exit() {
        exited_ = true;
        plugin_->OnExit();
    }
    FakeWindow& window() { return *window_; }
    // The data module is reached through the window, whose pointer the window factory stored at
    // start-up.
    TDmB2& dm() { return *window_->dm; }
    Plugin& plugin() { return *plugin_; }
    // The address book folder and the archive both live in the installation's data folder.
    fs::path book() const { return dir_.path() / "AddrBook"; }
    fs::path archive() const { return dir_.path() / "D2IzeVuve.zip"; }

    // All three must hold, so this returns only after the window has been given back to the user,
    // not merely once the worker is done.
    bool waitIdle() {
        return pumpUntil([&] { return dm().Idle() && window_->enabled && !window_->panels; });
    }
    // Starts a job with the button and waits for its end.
    bool click(TJobKind kind) {
        dm().ButtonClick(kind);
        return waitIdle();
    }

  private:
    test::TempDir dir_;
    std::string dataFolder_;
    runtime::test::FakeHost host_;
    std::unique_ptr<Plugin> plugin_;
    FakeWindow* window_ = nullptr;
    bool exited_ = false;
};

// A loopback server on the given port. `path` must begin and end with '/', because the archive
// name is appended to it directly.
TJobSettings httpSettings(const std::string& port, const std::string& path) {
    TJobSettings s;
    s.server = "127.0.0.1:" + port;
    s.path = path;
    s.http = true;
    return s;
}

// The port is set only when the tests run under the HTTP server script. An empty result makes
// SetUp skip the test.
std::string nginx() {
    return env("KONDRAL_NGINX_PORT");
}
std::string scripted() {
    return env("KONDRAL_SCRIPTED_PORT");
}

// What the server holds at the archive URL ("" for none), fetched on this thread.
std::string serverCopy(const TJobSettings& s) {
    // Fetches with fixed credentials, so the private folder can be read too. Any EHttpException,
    // such as a 404, counts as no copy, so a missing file and an empty one both yield "".
    net::THttpClient http("probe");
    TMemoryStream body;
    http.URL = "http://" + s.server + s.path + kArchiveName;
    http.Username = "kondral";
    http.Password = "secret";
    http.RcvdStream = &body;
    try {
        http.Get();
    } catch (const EHttpException&) {
        return "";
    }
    return std::string(body.Bytes().begin(), body.Bytes().end());
}

// Each test gets its own Boxes, which intercept every message box for that test's lifetime.
class HttpJobs : public ::testing::Test {
  protected:
    void SetUp() override {
        if (nginx().empty()) {
            GTEST_SKIP() << "run under with_http_servers.py";
        }
    }
    Boxes boxes;
};

TEST_F(HttpJobs, UploadDownloadAndClearWithTheButtons) {
    TJobSettings s = httpSettings(nginx(), "/");
    Installation a(s);
    writeFile(a.book() / "a.txt", "first version");
    writeFile(a.book() / "sub" / "b.txt", "below");
    ASSERT_TRUE(a.click(TJobKind::Upload));
    EXPECT_EQ(a.window().statuses.back(), kStatusUpload);
    // After an upload, the archive in the data folder is byte for byte what the server holds.
    const std::string uploaded = readFile(a.archive());
    EXPECT_EQ(serverCopy(s), uploaded);

    // The server copy is the one last synced: a local edit and a file the server lacks stay.
    writeFile(a.book() / "a.txt", "local edit, longer than before");
    writeFile(a.book() / "extra.txt", "x");
    ASSERT_TRUE(a.click(TJobKind::Download));
    EXPECT_EQ(a.window().statuses.back(), kStatusDownload);
    EXPECT_EQ(readFile(a.book() / "a.txt"), "local edit, longer than before");
    EXPECT_EQ(readFile(a.book() / "extra.txt"), "x");
    // After a download, nothing is left at the data folder's download path.
    EXPECT_FALSE(fs::exists(downloadPath(test::asFolder(a.book().parent_path()))));

    // Cleared: the server holds an empty file, and a download of it applies nothing.
    ASSERT_TRUE(a.click(TJobKind::Clear));
    EXPECT_EQ(a.window().statuses.back(), kStatusClear);
    EXPECT_EQ(serverCopy(s), "");
    writeFile(a.book() / "a.txt", "kept");
    ASSERT_TRUE(a.click(TJobKind::Download));
    EXPECT_EQ(readFile(a.book() / "a.txt"), "kept");
    EXPECT_EQ(boxes.count(), 0u);
}

// The upload authenticates with the window's credentials. A wrong password on the next download
// gives exactly one box with the 401 reason, and the book keeps its local change.
TEST_F(HttpJobs, BasicAuthenticationUsesTheWindowsCredentialsForEveryJob) {
    TJobSettings s = httpSettings(nginx(), "/private/");
    s.user = "kondral";
    s.password = "secret";
    Installation a(s);
    writeFile(a.book() / "a.txt", "secret book");
    // No download ran before: the upload still authenticates.
    ASSERT_TRUE(a.click(TJobKind::Upload));
    EXPECT_EQ(boxes.count(), 0u);
    EXPECT_EQ(serverCopy(s), readFile(a.archive()));
    // The edit reaches the download below because the window returns a fresh copy of `settings`
    // for each job.
    a.window().settings.password = "wrong";
    writeFile(a.book() / "a.txt", "changed");
    ASSERT_TRUE(a.click(TJobKind::Download));
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.texts()[0], kDownloadSentence + "http://" + s.server + "/private/" +
                                    "D2IzeVuve.zip がログインを拒否しました（401 Unauthorized）。"
                                    "\r\nUnauthorized");
    EXPECT_EQ(readFile(a.book() / "a.txt"), "changed");
}

// One HTTP failure to provoke. `box` is the exact reason after the job's sentence, with '@'
// replaced by the archive's URL. `sentence` points to one of the sentence constants, so cases can
// share them.
struct FailureCase {
    const char* name;
    TJobKind kind;
    bool scripted;  // the scripted server, else nginx
    const char* path;
    const char* user;
    std::string box;  // exact, @ standing for the archive's URL; empty: only the sentence
    const std::string* sentence;
};

TEST_F(HttpJobs, FailuresShowTheJobsBoxAndLeaveTheBookAsItWas) {
    // The scripted server's paths start with /s/. The cut-download and silent-server cases give an
    // empty `box`, so only their sentence is checked, not their reason.
    const FailureCase cases[] = {
        {"404", TJobKind::Download, false, "/missing/", "",
         "@ が見つかりません（404 Not Found）。\r\nNot Found", &kDownloadSentence},
        {"401", TJobKind::Download, false, "/private/", "",
         "@ がログインを拒否しました（401 Unauthorized）。\r\nUnauthorized", &kDownloadSentence},
        {"405", TJobKind::Upload, true, "/s/not-allowed/", "",
         "@ が 405 Not Allowed を返しました。\r\nNot Allowed", &kUploadSentence},
        {"405 clear", TJobKind::Clear, true, "/s/not-allowed/", "",
         "@ が 405 Not Allowed を返しました。\r\nNot Allowed", &kClearSentence},
        {"relocation without target", TJobKind::Download, true, "/s/moved/", "",
         "@ が見つかりません（302 Found）。\r\nFound", &kDownloadSentence},
        {"cut download", TJobKind::Download, true, "/s/short-body/", "", "", &kDownloadSentence},
        {"silent server", TJobKind::Download, true, "/s/hang/", "", "", &kDownloadSentence},
        {"line break in user", TJobKind::Download, false, "/", "a\r\nX-Evil: 1",
         "ユーザ名かパスワードに改行が含まれています（何も送っていません）。\r\n"
         "設定されたユーザが不正です。",
         &kDownloadSentence},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh installation, with its own folders, on the chosen server.
        TJobSettings s = httpSettings(c.scripted ? scripted() : nginx(), c.path);
        s.user = c.user;
        Installation a(s);
        writeFile(a.book() / "a.txt", "local book");
        writeFile(a.archive(), "previous archive");
        ASSERT_TRUE(a.click(c.kind));
        const auto texts = boxes.texts();
        ASSERT_EQ(texts.size(), 1u);
        if (c.box.empty()) {
            EXPECT_EQ(texts[0].rfind(*c.sentence, 0), 0u) << texts[0];
        } else {
            std::string box = c.box;
            if (const auto at = box.find('@'); at != std::string::npos) {
                box.replace(at, 1, "http://" + s.server + c.path + "D2IzeVuve.zip");
            }
            EXPECT_EQ(texts[0], *c.sentence + box);
        }
        EXPECT_EQ(readFile(a.book() / "a.txt"), "local book");
        // A failed download must also leave the previously downloaded archive untouched.
        if (c.kind == TJobKind::Download) {
            EXPECT_EQ(readFile(a.archive()), "previous archive");
        }
        // The exit runs before `clear`, so any box shown while the plugin exits is cleared too and
        // is not counted against the next case.
        a.exit();
        boxes.clear();
    }
}

// With `upload` set, changes under the book start uploads on their own. Files that a download
// writes must not start one.
TEST_F(HttpJobs, TheWatchUploadsUserChangesButNotTheDownloadsOwn) {
    TJobSettings s = httpSettings(nginx(), "/");
    s.upload = true;
    Installation a(s);
    // The host makes the folder; a watch that began before it existed starts after a job.
    fs::create_directories(a.book());
    ASSERT_TRUE(a.click(TJobKind::Upload));
    // Cleared so that the counts below count only automatic uploads.
    a.window().statuses.clear();
    writeFile(a.book() / "a.txt", "v1");
    // The creation above is a change: its upload starts by itself.
    ASSERT_TRUE(pumpUntil([&] { return a.window().statuses.size() == 1; }));
    ASSERT_TRUE(a.waitIdle());
    EXPECT_EQ(a.window().statuses[0], kStatusUpload);
    EXPECT_EQ(serverCopy(s), readFile(a.archive()));

    // A change in a subfolder uploads too.
    writeFile(a.book() / "sub" / "c.txt", "below");
    ASSERT_TRUE(pumpUntil([&] { return a.window().statuses.size() == 2; }));
    ASSERT_TRUE(a.waitIdle());
    const std::string withSub = readFile(a.archive());
    EXPECT_EQ(serverCopy(s), withSub);

    writeFile(a.book() / "a.txt", "v2 changed locally");
    ASSERT_TRUE(pumpUntil([&] { return a.window().statuses.size() == 3; }));
    ASSERT_TRUE(a.waitIdle());
    EXPECT_EQ(serverCopy(s), readFile(a.archive()));

    // Stores bytes at the archive's URL without credentials, as another installation would.
    const auto put = [&](const std::string& archive) {
        net::THttpClient client("put");
        TMemoryStream body;
        body.Write(archive.data(), archive.size());
        body.SetPosition(0);
        client.URL = "http://" + s.server + s.path + kArchiveName;
        client.SendStream = &body;
        client.Put();
    };
    // Another installation changed a.txt on top of this copy: the download takes it, and
    // none of that is uploaded again.
    const std::string ours = ReadArchiveGeneration(a.archive().u8string());
    const fs::path elsewhere = a.book().parent_path() / "elsewhere";
    writeFile(elsewhere / "AddrBook" / "a.txt", "v3 from elsewhere");
    writeFile(elsewhere / "AddrBook" / "sub" / "c.txt", "below");
    {
        TZipArchive z;
        const std::string path = (elsewhere / "copy.zip").u8string();
        TZipArchive::WriteEmptyArchive(path);
        z.OpenArchive(path);
        z.SetComment(GenerationComment("0123abcd", {ours}));
        z.AddPaths({(elsewhere / "AddrBook").u8string()}, test::asFolder(elsewhere), true);
        z.CloseArchive();
    }
    put(readFile(elsewhere / "copy.zip"));
    fs::remove_all(elsewhere);
    ASSERT_TRUE(a.click(TJobKind::Download));
    EXPECT_EQ(readFile(a.book() / "a.txt"), "v3 from elsewhere");
    // Once the download is applied, 300 ms pass with no new status, so the watch started no upload
    // for the download's own writes.
    std::size_t afterDownload = a.window().statuses.size();
    pumpFor(300ms);
    EXPECT_EQ(a.window().statuses.size(), afterDownload);

    // Someone put an older book back, not made on top of this one: it undoes nothing here
    // (its bytes go beside as a conflict copy) and the book is uploaded again.
    put(withSub);
    ASSERT_TRUE(a.click(TJobKind::Download));
    EXPECT_EQ(readFile(a.book() / "a.txt"), "v3 from elsewhere");
    // Two more statuses: the download's, then the upload the merge starts.
    ASSERT_TRUE(pumpUntil([&] { return a.window().statuses.size() == afterDownload + 2; }));
    ASSERT_TRUE(a.waitIdle());
    EXPECT_EQ(serverCopy(s), readFile(a.archive()));
    std::size_t copies = 0;
    // Counts files in the book whose names begin "a (競合 ". Exactly one conflict copy is expected.
    for (const auto& entry : fs::directory_iterator(a.book()))
        copies += entry.path().filename().u8string().rfind("a (競合 ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(boxes.count(), 0u);
}

// The /missing/ path makes the download fail with 404. Holding its box keeps that job running
// while triggers arrive, so the test can check which of them survive.
TEST_F(HttpJobs, ATriggerDuringAJobIsDroppedAndAChangeDuringItGivesOneUploadAfter) {
    TJobSettings s = httpSettings(nginx(), "/missing/");
    Installation a(s);
    writeFile(a.book() / "a.txt", "book");
    a.window().settings.upload = true;
    // SettingsSaved makes the data module take up the newly enabled watch.
    a.dm().SettingsSaved();
    boxes.hold();
    a.dm().ButtonClick(TJobKind::Download);  // fails with 404; its box holds the job
    ASSERT_TRUE(pumpUntil([&] { return boxes.count() == 1; }));
    a.dm().ButtonClick(TJobKind::Clear);  // dropped
    a.dm().TimB2Timer();                  // dropped
    // Still only the download's status: neither the button nor the timer started a job.
    EXPECT_EQ(a.window().statuses.size(), 1u);
    EXPECT_FALSE(a.window().enabled);
    writeFile(a.book() / "new.txt", "made while the job ran");
    writeFile(a.book() / "new2.txt", "and another");
    pumpFor(200ms);
    EXPECT_EQ(a.window().statuses.size(), 1u);
    boxes.release();
    // One upload follows the job (it fails too: nginx makes no folder for a PUT).
    ASSERT_TRUE(pumpUntil([&] { return a.window().statuses.size() == 2; }));
    EXPECT_EQ(a.window().statuses[1], kStatusUpload);
    ASSERT_TRUE(a.waitIdle());
    pumpFor(200ms);
    // After the single upload, nothing else starts; two file changes gave one upload, not two.
    EXPECT_EQ(a.window().statuses.size(), 2u);
}

TEST_F(HttpJobs, StartupDownloadWaitsForItsDelayAndTheTimerDownloadsPeriodically) {
    TJobSettings s = httpSettings(nginx(), "/");
    {
        Installation a(s);
        // This scope's end destroys `a`, which runs its exit before `b` starts.
        ASSERT_TRUE(a.click(TJobKind::Clear));  // no earlier test's copy to merge with
        writeFile(a.book() / "a.txt", "shared");
        ASSERT_TRUE(a.click(TJobKind::Upload));
    }
    s.start = true;
    Installation b(s);
    // Right after OnStart the download is still waiting out its delay: the data module is not
    // idle, yet the plugin reports idle.
    EXPECT_FALSE(b.dm().Idle());           // the download is due
    EXPECT_TRUE(b.plugin().state().idle);  // and the window usable until then
    ASSERT_TRUE(b.waitIdle());
    EXPECT_EQ(b.window().statuses, std::vector<std::string>{kStatusDownload});
    EXPECT_EQ(readFile(b.book() / "a.txt"), "shared");

    // A 100 ms timer, so a periodic download comes soon after autoDownload is switched on.
    TJobTimings t = Installation::fastTimings();
    t.timerIntervalMs = 100;
    s.start = false;
    Installation c(s, t);
    c.window().settings.autoDownload = true;
    c.dm().SettingsSaved();
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(c.book() / "a.txt"); }));
    ASSERT_TRUE(c.waitIdle());
    EXPECT_EQ(c.window().statuses.front(), kStatusDownload);
    EXPECT_EQ(boxes.count(), 0u);
}

// With `close` set, the exit uploads the book before returning. The thread count is 0 and the
// server copy matches right after `exit()`.
TEST_F(HttpJobs, ExitUploadsWhenIdleAndCutsAPendingStartupDelayShort) {
    TJobSettings s = httpSettings(nginx(), "/");
    s.close = true;
    {
        Installation a(s);
        ASSERT_TRUE(a.click(TJobKind::Clear));
        writeFile(a.book() / "a.txt", "at exit");
        a.exit();
        EXPECT_EQ(a.plugin().threads().count(), 0u);
        EXPECT_EQ(serverCopy(s), readFile(a.archive()));
    }
    {
        TJobTimings t = Installation::fastTimings();
        // A ten-minute start-up delay. The exit must finish within 20 s, so it cannot wait for
        // that delay to end.
        t.startupDelayMs = 600000;
        s.start = true;
        Installation b(s, t);
        writeFile(b.book() / "a.txt", "never refreshed");
        writeFile(b.book() / "b.txt", "made during the delay");
        const auto begin = std::chrono::steady_clock::now();
        b.exit();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
        EXPECT_EQ(b.plugin().threads().count(), 0u);
        // The exit uploads during the delay too, merging first: a book never synced takes
        // the server's bytes where both have a file (its own go to history) and adds its own.
        EXPECT_EQ(readFile(b.book() / "a.txt"), "at exit");
        EXPECT_EQ(serverCopy(s), readFile(b.archive()));
        // One history entry, holding the a.txt that `b` had before the server's bytes replaced it.
        EXPECT_EQ(ListHistory(test::asFolder(b.book().parent_path())).size(), 1u);
    }
    EXPECT_EQ(boxes.count(), 0u);
}

// The exit stops a job that waits for a silent server and uploads the book after it.
TEST_F(HttpJobs, ExitStopsARunningJobAndUploadsAfterIt) {
    TJobSettings s = httpSettings(nginx(), "/");
    s.close = true;
    TJobTimings t = Installation::fastTimings();
    // A 120 s timeout, so the hanging download would outlast the 30 s checked below unless the
    // exit stops it.
    t.httpTimeoutS = 120;
    Installation a(s, t);
    ASSERT_TRUE(a.click(TJobKind::Clear));
    // The changed settings apply only to the download started next. They are restored below, so
    // the exit's upload goes to nginx.
    a.window().settings = httpSettings(scripted(), "/s/hang/");
    a.dm().ButtonClick(TJobKind::Download);
    pumpFor(300ms);
    ASSERT_FALSE(a.dm().Idle());
    a.window().settings = s;
    writeFile(a.book() / "a.txt", "edited while a job waited");
    const auto begin = std::chrono::steady_clock::now();
    a.exit();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    EXPECT_EQ(a.plugin().threads().count(), 0u);
    EXPECT_EQ(serverCopy(s), readFile(a.archive()));
    EXPECT_EQ(boxes.count(), 0u);
}

// ---- The worker where an end-to-end test is blind; no server is reached.

class Worker : public ::testing::Test {
  protected:
    Boxes boxes;
};

// Port 1 is never reached here: every job is refused before it can start.
TEST_F(Worker, AJobThatCannotStartLeavesThePluginIdle) {
    // Once stopped, the registry refuses every thread, as when the system can make none.
    Installation a(httpSettings("1", "/"));
    // Once every thread is stopped, the registry refuses every new one, so each job fails to
    // start. The data module and the window must come back to idle at once.
    ASSERT_TRUE(a.plugin().threads().stopAll(1s));
    for (TJobKind kind : {TJobKind::Upload, TJobKind::Download, TJobKind::Clear}) {
        a.dm().ButtonClick(kind);
        EXPECT_TRUE(a.dm().Idle());
        EXPECT_TRUE(a.window().enabled);
        EXPECT_FALSE(a.window().panels);
    }
    a.window().settings.start = true;
    // With `start` set and no thread possible, the delay still runs out (50 ms), and the data
    // module ends idle.
    a.dm().started();  // the start-up download, as BKC_OnStart begins it
    EXPECT_TRUE(a.plugin().state().idle);  // the window stays usable during the delay
    ASSERT_TRUE(pumpUntil([&] { return !a.plugin().state().startupDelay; }));
    EXPECT_TRUE(a.dm().Idle());

    // Neither protocol chosen: no job, and idle again at once.
    Installation b(TJobSettings{});
    b.dm().ButtonClick(TJobKind::Upload);
    EXPECT_TRUE(b.dm().Idle());
    EXPECT_TRUE(b.window().enabled);
    EXPECT_FALSE(b.window().panels);
    EXPECT_TRUE(b.window().statuses.empty());
    EXPECT_EQ(b.plugin().threads().count(), 0u);
    EXPECT_EQ(boxes.count(), 0u);
}

TEST_F(Worker, AJobCodeOutsideOneToEightDoesNothing) {
    Installation a(httpSettings("1", "/"));
    writeFile(a.book() / "a.txt", "book");
    writeFile(a.archive(), "previous archive");
    const auto before = test::readTree(a.book().parent_path());
    // The job context is built by hand so RunJob can be called directly with any code.
    TJobContext job;
    job.dm = &a.dm();
    job.dataFolder = test::asFolder(a.book().parent_path());
    job.settings = a.window().settings;
    // Covers jobNone, one below and one above the valid range, a large code, and both int
    // extremes. Each must return false and change no file.
    for (int code : {int{jobNone}, -1, jobHttpTest + 1, 100, INT_MIN, INT_MAX}) {
        EXPECT_FALSE(RunJob(code, job)) << code;
    }
    EXPECT_EQ(test::treeDifferences(test::readTree(a.book().parent_path()), before), "");
    EXPECT_EQ(boxes.count(), 0u);
}

// The reason is read from the codes the clients recorded, whatever their messages say: an HTTP
// name that cannot be resolved was once reported as a missing file.
TEST(FailureReason, ComesFromTheSocketErrorAndTheStatus) {
    // For the IPv6 case, the reason shows the host without brackets or port, as in "fe80::1%99".
    TJobSettings http = httpSettings("8080", "/book/");
    http.server = "nowhere.invalid:8080";
    TJobSettings ftp = http;
    ftp.http = false;
    ftp.ftp = true;
    TJobSettings v6 = ftp;
    v6.server = "[fe80::1%99]:2121";
    // The client failure carries status 404, and the step failure carries kOpenFailed, whose
    // message the reason must not use.
    const EHttpException clientFailure("any text", 404);
    const Exception stepFailure(kOpenFailed);
    struct Case {
        const TJobSettings* settings;
        const std::exception* error;
        int socketError;
        const char* reason;
    } cases[] = {
        {&http, &clientFailure, 11001, "サーバ名 nowhere.invalid が見つかりません。"},
        {&v6, &clientFailure, 11001, "サーバ名 fe80::1%99 が見つかりません。"},
        {&http, &clientFailure, 10060,
         "サーバ nowhere.invalid:8080 から時間内に応答がありません。"},
        {&ftp, &stepFailure, 10061, "サーバ nowhere.invalid:8080 が接続を拒否しました。"},
        {&ftp, &stepFailure, 10060, "サーバ nowhere.invalid:8080 から時間内に応答がありません。"},
        {&ftp, &stepFailure, 0, "サーバ nowhere.invalid:8080 に接続できません。"},
        {&http, &clientFailure, 0,
         "http://nowhere.invalid:8080/book/D2IzeVuve.zip が見つかりません（404 any text）。"},
        {&http, &clientFailure, 10054,
         "http://nowhere.invalid:8080/book/D2IzeVuve.zip との通信でエラーが発生しました。"},
    };
    // Only `socketError` is set. A nonzero code picks the reason by itself, regardless of the
    // exception. With 0, HTTP falls back to the status and the URL, and FTP falls back to "cannot
    // connect".
    for (const Case& c : cases) {
        TNetFailure net;
        net.socketError = c.socketError;
        EXPECT_EQ(failureReason(*c.settings, *c.error, net), c.reason) << c.socketError;
    }
}

// A refused connection on every timer tick. Only the first automatic failure shows a box, but each
// failure writes a result line stamped with date and time.
TEST_F(Worker, AnAutomaticFailureShowsItsBoxOnceAndEveryOutcomeReachesTheStatusLine) {
    // A server that refuses every connection: each periodic download fails the same way.
    TJobTimings t = Installation::fastTimings();
    t.timerIntervalMs = 50;
    Installation a(httpSettings("1", "/"), t);
    a.window().settings.autoDownload = true;
    a.dm().SettingsSaved();
    // Waits for at least three results, then turns the timer off before waiting for idle.
    ASSERT_TRUE(pumpUntil([&] { return a.window().results.size() >= 3; }));
    a.window().settings.autoDownload = false;
    a.dm().SettingsSaved();
    ASSERT_TRUE(a.waitIdle());
    EXPECT_EQ(boxes.count(), 1u);
    const std::regex failed(
        "\\d\\d/\\d\\d \\d\\d:\\d\\d ダウンロード失敗（定期） サーバ 127\\.0\\.0\\.1:1 "
        "が接続を拒否しました。");
    for (const std::string& line : a.window().results) {
        EXPECT_TRUE(std::regex_match(line, failed)) << line;
    }
    // The button's job always shows its box.
    ASSERT_TRUE(a.click(TJobKind::Download));
    EXPECT_EQ(boxes.count(), 2u);
    EXPECT_NE(a.window().results.back().find("ダウンロード失敗（手動）"), std::string::npos);
}

// A ten-minute delay keeps the start-up download pending throughout. A button click cancels it and
// runs its own job, so only the upload's status appears.
TEST_F(Worker, TheStartupDelayLeavesTheWindowUsableAndAButtonReplacesItsDownload) {
    TJobTimings t = Installation::fastTimings();
    t.startupDelayMs = 600000;
    TJobSettings s = httpSettings("1", "/");
    s.start = true;
    Installation a(s, t);
    EXPECT_TRUE(a.plugin().state().startupDelay);
    EXPECT_TRUE(a.plugin().state().idle);
    EXPECT_TRUE(a.window().enabled);
    EXPECT_FALSE(a.window().panels);
    boxes.clear();
    ASSERT_TRUE(a.click(TJobKind::Upload));  // now, and the start-up download is dropped
    EXPECT_FALSE(a.plugin().state().startupDelay);
    EXPECT_EQ(a.window().statuses, std::vector<std::string>{kStatusUpload});
}

// ---- FTP, against the servers of ftp_servers.py.

struct FtpServer {
    // The fields appear in the same order as in each entry of KONDRAL_FTP_SERVERS.
    std::string name, address, user, password, wrongPassword, folder;
};

std::vector<FtpServer> ftpServers() {
    std::vector<FtpServer> out;
    std::string all = env("KONDRAL_FTP_SERVERS");
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t end = all.find(';', at);
        if (end == std::string::npos) {
            end = all.size();
        }
        std::vector<std::string> f;
        std::string entry = all.substr(at, end - at);
        std::size_t p = 0;
        for (;;) {
            const std::size_t bar = entry.find('|', p);
            // When no '|' follows, npos makes the substring run to the end of the entry.
            f.push_back(entry.substr(p, bar == std::string::npos ? std::string::npos : bar - p));
            if (bar == std::string::npos) {
                break;
            }
            p = bar + 1;
        }
        if (f.size() == 6) {
            out.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
        }
        at = end + 1;
    }
    return out;
}

// `passive` selects the data connection mode, so each server is tried both ways.
TJobSettings ftpSettings(const FtpServer& server, bool passive) {
    TJobSettings s;
    s.server = server.address;
    s.user = server.user;
    s.password = server.password;
    s.path = server.folder;
    s.passive = passive;
    s.ftp = true;
    return s;
}

// FTP sentences name the step that failed (FtpDownload, FtpUpload), and their second line differs
// from the HTTP ones.
const std::string kFtpDownloadSentence =
    "Becky2 plug-in Kondral FtpDownload でダウンロードエラーが発生しました。\r\n"
    "再度やり直してみてください。\r\n";
const std::string kFtpUploadSentence =
    "Becky2 plug-in Kondral FtpUpload でアップロードエラーが発生しました。\r\n"
    "再度やり直してみてください。\r\n";

// Skips when no FTP server is described in the environment.
class FtpJobs : public ::testing::Test {
  protected:
    void SetUp() override {
        servers = ftpServers();
        if (servers.empty()) {
            GTEST_SKIP() << "run under ftp_servers.py";
        }
    }
    std::vector<FtpServer> servers;
    Boxes boxes;
};

TEST_F(FtpJobs, RoundTripInBothModesOnEveryServer) {
    for (const FtpServer& server : servers) {
        for (bool passive : {true, false}) {
            SCOPED_TRACE(server.name + (passive ? " passive" : " active"));
            Installation a(ftpSettings(server, passive));
            writeFile(a.book() / "a.txt", "shared " + server.name);
            writeFile(a.book() / "sub" / "b.txt", "below");
            // Clearing first removes any copy an earlier test or server pass left to merge with.
            ASSERT_TRUE(a.click(TJobKind::Clear));  // no earlier copy to merge with
            ASSERT_TRUE(a.click(TJobKind::Upload));
            EXPECT_EQ(readFile(a.book() / "a.txt"), "shared " + server.name);
            // The server copy is still the one last synced: the local edit stays.
            writeFile(a.book() / "a.txt", "local edit");
            ASSERT_TRUE(a.click(TJobKind::Download));
            EXPECT_EQ(readFile(a.book() / "a.txt"), "local edit");
            EXPECT_FALSE(fs::exists(downloadPath(test::asFolder(a.book().parent_path()))));

            // Cleared: a download finds no copy (550) and applies nothing, silently.
            ASSERT_TRUE(a.click(TJobKind::Clear));
            writeFile(a.book() / "a.txt", "kept");
            // Clearing a copy that is already gone must not fail either.
            ASSERT_TRUE(a.click(TJobKind::Clear));  // nothing to delete: no error either
            ASSERT_TRUE(a.click(TJobKind::Download));
            EXPECT_EQ(readFile(a.book() / "a.txt"), "kept");
            const auto texts = boxes.texts();
            // gtest evaluates the streamed message only on failure, so `texts[0]` is read only
            // when a box exists.
            EXPECT_TRUE(texts.empty()) << texts[0];
            a.exit();
        }
    }
}

TEST_F(FtpJobs, FailuresShowTheJobsBoxWithTheStepsSentence) {
    const FtpServer& server = servers[0];
    struct Case {
        const char* name;
        std::function<void(TJobSettings&)> change;
        TJobKind kind;
        std::string box;  // * stands for the server's reply
    };
    // FTP reasons name the server by its address, not by a URL.
    const std::string at = "サーバ " + server.address;
    const Case cases[] = {
        {"wrong password", [&](TJobSettings& s) { s.password = server.wrongPassword; },
         TJobKind::Download,
         kFtpDownloadSentence + at + " がログインを拒否しました（530 *）。\r\n" +
             "設定されたパスワードが不正です。"},
        {"missing folder", [](TJobSettings& s) { s.path = "no-such-folder"; }, TJobKind::Upload,
         kFtpUploadSentence + at + " にフォルダ no-such-folder がありません（550 *）。\r\n" +
             "設定されたパスが不正です。"},
        {"server down", [](TJobSettings& s) { s.server = "127.0.0.1:1"; }, TJobKind::Download,
         kFtpDownloadSentence + "サーバ 127.0.0.1:1 が接続を拒否しました（*）。\r\n" +
             "Ftpサーバのオープンに失敗しました。"},
        {"line break in user", [](TJobSettings& s) { s.user = "u\r\nDELE x"; }, TJobKind::Upload,
         kFtpUploadSentence +
             "ユーザ名かパスワードに改行が含まれています（何も送っていません）。\r\n" +
             "設定されたユーザが不正です。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TJobSettings s = ftpSettings(server, true);
        c.change(s);
        Installation a(s);
        writeFile(a.book() / "a.txt", "local book");
        writeFile(a.archive(), "previous archive");
        ASSERT_TRUE(a.click(c.kind));
        const auto texts = boxes.texts();
        ASSERT_EQ(texts.size(), 1u);
        // The server's reply text varies by server, so '*' splits the expected box. The text must
        // start with the part before '*' and end with the part after it. For example, "…（530 *）。…"
        // matches any 530 reply text.
        const auto star = c.box.find('*');
        if (star == std::string::npos) {
            EXPECT_EQ(texts[0], c.box);
        } else {
            const std::string tail = c.box.substr(star + 1);
            EXPECT_TRUE(texts[0].rfind(c.box.substr(0, star), 0) == 0 &&
                        texts[0].size() >= tail.size() &&
                        texts[0].compare(texts[0].size() - tail.size(), tail.size(), tail) == 0)
                << texts[0];
        }
        EXPECT_EQ(readFile(a.book() / "a.txt"), "local book");
        // Exiting before `clear` discards any box shown during the exit as well.
        a.exit();
        boxes.clear();
    }
}

}  // namespace
}  // namespace kondral::sync
