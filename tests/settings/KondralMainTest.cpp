// The settings window through the automation interface: loading into the controls, saving
// into the file with the data module's effects in order, the error boxes, and the busy and
// idle presentation the jobs drive.
#include "settings/KondralMain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/FormAutomation.h"
#include "platform/MessageBox.h"
#include "platform/MessageLoop.h"
#include "../sync/TestTree.h"

using namespace kondral;
using settings::TFrmKondral;
using settings::TKondralLinks;

namespace {

// Binary mode returns the file's bytes exactly, CR and LF included. A missing file reads as an
// empty string.
std::string readBytes(const std::string& path) {
    std::ifstream in(test::u8(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode keeps the CRLF pairs of the stored test files exactly as written.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(test::u8(path), std::ios::binary);
    out << bytes;
}

// One message box caught by the interceptor. The tests check its text, its style flags and its
// owner window without any real box appearing.
struct Box {
    std::string text;
    unsigned flags;
    void* owner;
};

class KondralMainTest : public ::testing::Test {
  protected:
    // Every test gets a fresh TempDir, so iniPath starts out with no file there.
    void SetUp() override {
        iniPath = (dir.path() / "Kondral.ini").u8string();
        // Message boxes are redirected here. The mutex serializes the appends to `boxes` in case a
        // box is raised from another thread. The box's answer is whatever `answer` holds, which
        // lets a test choose Yes or No.
        platform::setMessageBoxInterceptor(
            [this](const std::string& text, const std::string&, unsigned flags, void* owner) {
                std::lock_guard lock(mutex);
                boxes.push_back({text, flags, owner});
                return answer;
            });
        // Each data-module hook is replaced by a recorder that appends a token to `effects`, so a
        // test can assert exactly which effects ran and in what order.
        links.PointWatch = [this] { effects.push_back("point"); };
        links.SetWatchActive = [this](bool on) { effects.push_back(on ? "watch" : "nowatch"); };
        links.SetTimerEnabled = [this](bool on) { effects.push_back(on ? "timer" : "notimer"); };
        links.CancelClick = [this] { effects.push_back("cancel"); };
        // The upload and clear recorders note the server from the window's Settings, which shows
        // which settings the job started with.
        links.UploadClick = [this](TFrmKondral& w) {
            effects.push_back("upload " + w.Settings().server);
        };
        links.ClearClick = [this](TFrmKondral& w) {
            effects.push_back("clear " + w.Settings().server);
        };
    }
    // Removing the interceptor stops later tests from calling a lambda that still captures this
    // destroyed fixture.
    void TearDown() override { platform::setMessageBoxInterceptor(nullptr); }

    // The constructor loads the file and pushes the loaded state through the links. The load test
    // sees `idle` set and the point and watch effects straight after this returns.
    std::unique_ptr<TFrmKondral> create() {
        return std::make_unique<TFrmKondral>(state, iniPath, links);
    }

    // Controls are looked up by name on the form "FrmKondral". A failed lookup is recorded as a
    // test failure and returns a default ControlState.
    platform::automation::ControlState get(const std::string& name) {
        platform::automation::ControlState s;
        std::string error;
        EXPECT_TRUE(platform::automation::readControl("FrmKondral", name, s, error)) << error;
        return s;
    }
    void click(const std::string& name) {
        std::string error;
        ASSERT_TRUE(platform::automation::clickControl("FrmKondral", name, error)) << error;
        // Messages the click posted are handled before the caller checks any control or effect.
        platform::processMessages();
    }
    void set(const std::string& name, const std::string& text) {
        std::string error;
        ASSERT_TRUE(platform::automation::setControlText("FrmKondral", name, text, error))
            << error;
    }

    test::TempDir dir;
    std::string iniPath;
    runtime::PluginState state;
    TKondralLinks links;
    // The tokens in call order: "point", "watch" or "nowatch", "timer" or "notimer", "cancel",
    // "upload <server>" and "clear <server>".
    std::vector<std::string> effects;
    std::mutex mutex;
    std::vector<Box> boxes;
    // kIdOk by default. The clear test switches it to No and then Yes.
    int answer = platform::kIdOk;  // what every box answers
};

TEST_F(KondralMainTest, LoadsEachStoredFileIntoTheControls) {
    const struct {
        const char* what;
        const char* file;  // nullptr: no file
        bool chkAuto, chkUpload, rdoHttp, passiveEnabled, chkPassive;
        const char* user;
    } cases[] = {
        {"no file", nullptr, false, false, false, true, false, ""},
        {"yes checks", "[Setup]\r\nChkAuto=yes\r\nChkUpload=1\r\n", true, true, false, true,
         false, ""},
        {"an empty value checks", "[Setup]\r\nChkAuto=\r\n", true, false, false, true, false, ""},
        {"0 leaves unchecked", "[Setup]\r\nChkAuto=0\r\n", false, false, false, true, false, ""},
        {"Type 2 is HTTP", "[Server]\r\nType=2\r\nChkPassive=1\r\n", false, false, true, false,
         true, ""},
        {"Type 0 is FTP", "[server]\r\ntype=0\r\n", false, false, false, true, false, ""},
        {"Shift-JIS user", "[Setup]\r\nUserName=\x91\xBE\x98\x59\r\n", false, false, false, true,
         false, "太郎"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous row's file is deleted first, so a nullptr row really loads with no file.
        platform::deleteFile(iniPath);
        if (c.file) {
            writeBytes(iniPath, c.file);
        }
        effects.clear();
        // Cleared beforehand, so the check below proves the constructor sets the plug-in idle.
        state.idle = false;
        auto window = create();
        EXPECT_TRUE(state.idle);
        EXPECT_EQ(get("ChkAuto").checked, c.chkAuto);
        EXPECT_EQ(get("ChkUpload").checked, c.chkUpload);
        EXPECT_EQ(get("RdoHttp").checked, c.rdoHttp);
        // The two radio buttons are exclusive, so FTP is checked whenever HTTP is not.
        EXPECT_EQ(get("RdoFtp").checked, !c.rdoHttp);
        // Passive mode is enabled only for FTP. For HTTP it is disabled but keeps its stored mark.
        EXPECT_EQ(get("ChkPassive").enabled, c.passiveEnabled);
        EXPECT_EQ(get("ChkPassive").checked, c.chkPassive);
        EXPECT_EQ(get("EdtUser").text, c.user);
        // Construction always points the watch first and then switches it on or off from
        // ChkUpload. For example, the "yes checks" row has ChkUpload=1, which gives point then
        // watch.
        EXPECT_EQ(effects,
                  (std::vector<std::string>{"point", c.chkUpload ? "watch" : "nowatch"}));
        EXPECT_TRUE(boxes.empty());
    }
}

TEST_F(KondralMainTest, StartsWithBothPanelsAndTheServerPageUntilShown) {
    auto window = create();
    // A newly created window is hidden. It shows both busy panels and the Server tab until
    // showWindow switches to the Setup tab and hides the panels.
    EXPECT_FALSE(get("FrmKondral").visible);
    EXPECT_EQ(get("FrmKondral").text, "Becky2! plug-in Kondral Ver2.10");
    EXPECT_TRUE(get("PnlSyori1").visible);
    EXPECT_TRUE(get("PnlSyori2").visible);
    EXPECT_EQ(get("LblStatus1").text, "");
    EXPECT_TRUE(get("TabServer").visible);
    EXPECT_FALSE(get("TabSetup").visible);

    window->showWindow();
    EXPECT_TRUE(get("FrmKondral").visible);
    EXPECT_TRUE(get("TabSetup").visible);
    EXPECT_FALSE(get("PnlSyori1").visible);
    EXPECT_FALSE(get("PnlSyori2").visible);
    EXPECT_TRUE(get("BtnApply").enabled);
}

TEST_F(KondralMainTest, SavesTheControlsWithTheirEffectsInOrder) {
    auto window = create();
    window->showWindow();
    set("EdtUser", "taro");
    set("EdtPasswd", "pw");
    set("EdtServer", "ftp.example.jp:2121");
    set("EdtPath", "/book/");
    click("ChkUpload");
    click("ChkAuto");
    click("ChkPassive");
    click("RdoHttp");
    // Choosing HTTP disables the passive box without clearing the tick the click before gave it.
    EXPECT_FALSE(get("ChkPassive").enabled);
    EXPECT_TRUE(get("ChkPassive").checked);  // the mark stays as it was
    effects.clear();
    click("BtnApply");
    // HTTP is saved as Type=1. The load table also reads a stored Type=2 as HTTP, so that file
    // would be rewritten with Type=1. The password has no edge spaces and is written unquoted.
    const std::string expected =
        "[Setup]\r\nUserName=taro\r\nPasswd=pw\r\nChkUpload=1\r\nChkAuto=1\r\nChkStart=0\r\n"
        "ChkClose=0\r\n\r\n[Server]\r\nType=1\r\nChkPassive=1\r\n"
        "ServerName=ftp.example.jp:2121\r\nPath=/book/\r\n\r\n";
    EXPECT_EQ(readBytes(iniPath), expected);
    // After Apply the effects are exactly watch then timer. A save does not point the watch again.
    EXPECT_EQ(effects, (std::vector<std::string>{"watch", "timer"}));
    // Apply saves and leaves the window open, while OK saves and hides it.
    EXPECT_TRUE(get("FrmKondral").visible);

    click("RdoFtp");
    EXPECT_TRUE(get("ChkPassive").enabled);
    click("BtnOk");
    EXPECT_FALSE(get("FrmKondral").visible);
    EXPECT_NE(readBytes(iniPath).find("Type=0"), std::string::npos);

    // Cancel (and the title bar's close, and the exit) put the saved values back and hide;
    // nothing typed and cancelled is ever used.
    const std::string saved = readBytes(iniPath);
    // The first pass leaves through the Cancel button, the second through closeWindow. Both must
    // restore the controls to the saved values.
    for (const bool byCancel : {true, false}) {
        window->showWindow();
        set("EdtUser", "jiro");
        set("EdtServer", "ftp.typo.example");
        click("RdoHttp");
        click("ChkTls");
        // Settings still holds the saved server while edits are pending. Typed values take effect
        // only through a save.
        EXPECT_EQ(window->Settings().server, "ftp.example.jp:2121");  // unsaved: not in effect
        if (byCancel) {
            click("BtnCancel");
        } else {
            window->closeWindow();
        }
        EXPECT_FALSE(get("FrmKondral").visible);
        EXPECT_EQ(get("EdtUser").text, "taro");
        EXPECT_EQ(get("EdtServer").text, "ftp.example.jp:2121");
        EXPECT_TRUE(get("RdoFtp").checked);
        EXPECT_TRUE(get("ChkPassive").enabled);
        EXPECT_FALSE(get("ChkTls").checked);
        EXPECT_EQ(window->Settings().user, "taro");
    }
    // Neither pass wrote anything, so the file is byte-for-byte what OK saved.
    EXPECT_EQ(readBytes(iniPath), saved);
    EXPECT_TRUE(boxes.empty());
}

// A stored file as a save writes it, with `tls` after ChkPassive and `tail` last in [Server].
std::string storedFile(const std::string& tls, const std::string& tail = "") {
    // `tls` is spliced in after the ChkPassive line and `tail` after the Path line. The final CRLF
    // is the blank line that closes [Server]. For example, storedFile("") ends
    // "Path=/book/\r\n\r\n".
    return "[Setup]\r\nUserName=taro\r\nPasswd=pw\r\nChkUpload=0\r\nChkAuto=0\r\n"
           "ChkStart=0\r\nChkClose=0\r\n\r\n[Server]\r\nType=0\r\nChkPassive=1\r\n" +
           tls + "ServerName=ftp.example.jp\r\nPath=/book/\r\n" + tail + "\r\n";
}

TEST_F(KondralMainTest, TheTlsBoxIsStoredOnlyWhileTicked) {
    const std::string tls = "ChkTls=1\r\n";
    // One TLS row. `loaded` is the tick after loading, and `tick` says whether the box is clicked
    // once before `button`. The rows show that only a trimmed value of 1, in any letter case,
    // ticks the box. An unticked box removes every ChkTls line, and a ticked one is appended last
    // in [Server] unless a key already holds it.
    const struct {
        const char* what;
        std::string file;  // empty: no file
        bool loaded;       // ChkTls after the load
        bool tick;         // clicked before the save
        const char* button;
        std::string saved;  // the file afterwards
    } cases[] = {
        {"no key: unticked, and saved as before", storedFile(""), false, false, "BtnApply",
         storedFile("")},
        {"ChkTls=1: ticked, and saved as it was", storedFile(tls), true, false, "BtnOk",
         storedFile(tls)},
        {"ticked: the key after ChkPassive in a new file", "", false, true, "BtnApply",
         "[Setup]\r\nUserName=\r\nPasswd=\r\nChkUpload=0\r\nChkAuto=0\r\nChkStart=0\r\n"
         "ChkClose=0\r\n\r\n[Server]\r\nType=0\r\nChkPassive=0\r\nChkTls=1\r\nServerName=\r\n"
         "Path=\r\n\r\n"},
        {"ticked: the key last in an existing section", storedFile(""), false, true, "BtnApply",
         storedFile("", tls)},
        {"unticked: the key removed, every byte else as before", storedFile(tls), true, true,
         "BtnApply", storedFile("")},
        // A job button saves first when only the box differs from what was saved.
        {"unticked before a job", storedFile(tls), true, true, "BtnUpload", storedFile("")},
        {"ticked before a job", storedFile(""), false, true, "BtnUpload", storedFile("", tls)},
        {"only 1 ticks; unticked, another value goes", storedFile("ChkTls=yes\r\n"), false, false,
         "BtnApply", storedFile("")},
        {"0 unticks and goes too", storedFile("ChkTls=0\r\n"), false, false, "BtnApply",
         storedFile("")},
        {"any case, spaces around", storedFile(" chktls = 1 \r\n"), true, false, "BtnApply",
         storedFile("chktls=1\r\n")},
        {"duplicates all go", storedFile(tls + tls), true, true, "BtnApply", storedFile("")},
    };
    // Each row starts from its own file, or from none when `file` is empty. The window is never
    // shown.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::deleteFile(iniPath);
        if (!c.file.empty()) {
            writeBytes(iniPath, c.file);
        }
        // Hidden: the clicks work all the same, and showing takes seconds under Wine.
        auto window = create();
        // The loaded tick must agree with both the control and the settings in effect.
        EXPECT_EQ(get("ChkTls").checked, c.loaded);
        EXPECT_EQ(window->Settings().tls, c.loaded);
        EXPECT_TRUE(get("ChkTls").enabled);

        // Cancel puts the loaded state back and writes nothing.
        click("ChkTls");
        click("BtnCancel");
        EXPECT_EQ(get("ChkTls").checked, c.loaded);
        // Cancel writes nothing, so a row that began without a file still has none.
        EXPECT_EQ(platform::fileInfo(iniPath).has_value(), !c.file.empty());

        if (c.tick) {
            click("ChkTls");
        }
        click(c.button);
        EXPECT_EQ(readBytes(iniPath), c.saved);
        // The expected state is loaded XOR tick. For example, a loaded ChkTls=1 clicked once gives
        // false, and its line is removed.
        const bool now = c.loaded != c.tick;
        EXPECT_EQ(window->Settings().tls, now);
        // The window is destroyed before a fresh one loads the saved file, so the check below
        // reads only what was written.
        window.reset();
        auto again = create();
        EXPECT_EQ(get("ChkTls").checked, now);
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(KondralMainTest, APinIsStoredAtOnceAndBelongsToOneServer) {
    const std::string pin =
        "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:"
        "45:67:89";
    // The exact line StoreTlsPin writes. The row checks look for it in the saved bytes.
    const std::string pinLine = "TlsPin=" + pin + "\r\n";
    // The same length as the pin, differing only in its first byte pair.
    const std::string other = "11:" + pin.substr(3);
    writeBytes(iniPath, storedFile("ChkTls=1\r\n"));
    {
        // Stored at once, into the file and the settings the next job reads.
        auto window = create();
        EXPECT_EQ(window->Settings().tlsPin, "");
        // StoreTlsPin writes straight away. A new key goes last in [Server], after Path.
        window->StoreTlsPin(pin);
        EXPECT_EQ(readBytes(iniPath), storedFile("ChkTls=1\r\n", pinLine));
        EXPECT_EQ(window->JobSettings().tlsPin, pin);
        // Storing a pin does not count as an unsaved change, so a later job button would not
        // trigger a save first.
        EXPECT_TRUE(window->ControlSettings() == window->Settings());  // no save before a job
        // Replaced in its place, then forgotten (the key goes).
        window->StoreTlsPin(other);
        EXPECT_EQ(readBytes(iniPath), storedFile("ChkTls=1\r\n", "TlsPin=" + other + "\r\n"));
        window->StoreTlsPin("");
        EXPECT_EQ(readBytes(iniPath), storedFile("ChkTls=1\r\n"));
        EXPECT_EQ(window->JobSettings().tlsPin, "");
    }

    // Which saves keep it: the server text and the type as saved keep it; unticking keeps it.
    const std::string withPin = storedFile("ChkTls=1\r\n", pinLine);
    // One save scenario. `kept` is whether the stored pin survives the save. The pin belongs to
    // the server text (host with port) and the connection type as saved: changing either drops it,
    // changing the server back keeps it, and unticking TLS keeps it.
    const struct {
        const char* what;
        std::vector<std::string> steps;  // "click NAME" or "set NAME TEXT"
        const char* button;
        bool kept;
    } cases[] = {
        {"other settings",
         {"set EdtUser jiro", "set EdtPath /other/", "click ChkPassive"},
         "BtnApply",
         true},
        {"TLS unticked", {"click ChkTls"}, "BtnOk", true},
        {"the server changed and changed back",
         {"set EdtServer ftp.other.jp", "set EdtServer ftp.example.jp"},
         "BtnApply",
         true},
        {"another server", {"set EdtServer ftp.other.jp"}, "BtnApply", false},
        {"another port", {"set EdtServer ftp.example.jp:990"}, "BtnOk", false},
        {"another type", {"click RdoHttp"}, "BtnApply", false},
        {"another server, saved by a job button",
         {"set EdtServer ftp.other.jp"},
         "BtnUpload",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(iniPath, withPin);
        auto window = create();
        EXPECT_EQ(window->Settings().tlsPin, pin);
        for (const std::string& step : c.steps) {
            // The position of the second space, used to split "set NAME TEXT". For "set EdtUser
            // jiro" the spaces sit at 3 and 11, so the name is substr(4, 7) = "EdtUser" and the
            // text is "jiro". Click steps ignore it.
            const auto space = step.find(' ', step.find(' ') + 1);
            // rfind from position 0 matches only at the start, which makes this a prefix test.
            if (step.rfind("click ", 0) == 0) {
                click(step.substr(6));
            } else {
                set(step.substr(4, space - 4), step.substr(space + 1));
            }
        }
        click(c.button);
        const std::string bytes = readBytes(iniPath);
        EXPECT_EQ(bytes.find(pinLine) != std::string::npos, c.kept) << bytes;
        // A dropped pin is cleared from the settings in effect as well as from the file.
        EXPECT_EQ(window->Settings().tlsPin, c.kept ? pin : "");
        window.reset();
        auto again = create();
        EXPECT_EQ(again->Settings().tlsPin, c.kept ? pin : "");
    }
    // The job ran with what was saved.
    EXPECT_NE(std::find(effects.begin(), effects.end(), "upload ftp.other.jp"), effects.end());
    EXPECT_TRUE(boxes.empty());

    // A file that cannot be written: the save error box, and the pin in effect all the same.
    writeBytes(iniPath, withPin);
    ASSERT_TRUE(platform::setAttributes(iniPath, platform::faReadOnly));
    auto window = create();
    window->StoreTlsPin(other);
    // The failed write shows exactly one save-error box, with the exception's class name and
    // message.
    ASSERT_EQ(boxes.size(), 1u);
    const std::string box =
        "Becky2 plug-in Kondral の設定保存中にエラーが発生しました。\r\nEFCreateError\r\n";
    EXPECT_EQ(boxes[0].text, box + "Cannot create file " + iniPath);
    // The new pin is used by the next job even though the file could not be written.
    EXPECT_EQ(window->JobSettings().tlsPin, other);
    EXPECT_EQ(readBytes(iniPath), withPin);
}

TEST_F(KondralMainTest, JobButtonsSaveWhatTheWindowShowsFirstAndClearingAsks) {
    auto window = create();
    window->showWindow();
    set("EdtServer", "ftp.new.example");
    // The upload button saves the shown server before the job runs, and the recorded upload
    // carries it.
    click("BtnUpload");
    EXPECT_NE(readBytes(iniPath).find("ServerName=ftp.new.example"), std::string::npos);
    EXPECT_EQ(effects.back(), "upload ftp.new.example");

    // Clearing: a Yes/No question, No by default, naming the server and the path.
    set("EdtPath", "/book/");
    effects.clear();
    // The next box answers No.
    answer = platform::kIdNo;
    click("BtnClear");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "サーバ上のアドレス帳をクリアしますか？\r\nサーバ: ftp.new.example　パス: /book/");
    // The mask keeps the button, icon and default-button bits, so any other flags the window adds
    // do not affect the comparison.
    EXPECT_EQ(boxes[0].flags & 0xFFF,
              platform::kMbYesNo | platform::kMbIconQuestion | platform::kMbDefButton2);
    // After No, neither the clear nor the save happened, so the typed path is not in the file yet.
    EXPECT_TRUE(effects.empty());  // No: nothing cleared, nothing saved
    EXPECT_EQ(readBytes(iniPath).find("Path=/book/"), std::string::npos);
    answer = platform::kIdYes;
    click("BtnClear");
    EXPECT_EQ(effects.back(), "clear ftp.new.example");
    // After Yes, the settings are saved and then the clear runs with them.
    EXPECT_NE(readBytes(iniPath).find("Path=/book/"), std::string::npos);
}

TEST_F(KondralMainTest, TheStatusLineSurvivesARestartInItsOwnSection) {
    writeBytes(iniPath, "[Setup]\r\nUserName=taro\r\n");
    {
        auto window = create();
        // SetResult shows the text and stores it in the settings file.
        window->SetResult("最終同期 12/13 13:14 アップロード完了（変更時）");
        EXPECT_EQ(get("LblResult").text, "最終同期 12/13 13:14 アップロード完了（変更時）");
        // A countdown temporarily replaces the result text, and an empty countdown brings the
        // stored result back.
        window->SetCountdown("起動時のダウンロードまであと 5 秒");
        EXPECT_EQ(get("LblResult").text, "起動時のダウンロードまであと 5 秒");
        window->SetCountdown("");
        EXPECT_EQ(get("LblResult").text, "最終同期 12/13 13:14 アップロード完了（変更時）");
    }
    // Its own section; the settings are untouched.
    const std::string bytes = readBytes(iniPath);
    // A prefix test at position 0. [Setup] is left as it was, gains only its closing blank line,
    // and [Status] follows it.
    EXPECT_EQ(bytes.rfind("[Setup]\r\nUserName=taro\r\n\r\n[Status]\r\nLastResult=", 0), 0u)
        << bytes;
    auto again = create();
    // The stored result is shown again by a new window, alongside the unchanged settings.
    EXPECT_EQ(get("LblResult").text, "最終同期 12/13 13:14 アップロード完了（変更時）");
    EXPECT_EQ(get("EdtUser").text, "taro");
}

TEST_F(KondralMainTest, ATextTheFileCannotHoldIsNamedAndNothingIsWritten) {
    auto window = create();
    window->showWindow();
    set("EdtPasswd", "pass\xF0\x9F\x98\x80");  // an emoji: no code page 932 form
    // The emoji has no code page 932 form, so OK refuses the save.
    click("BtnOk");
    ASSERT_EQ(boxes.size(), 1u);
    // The box names the offending field and asks for text that Shift-JIS can represent.
    EXPECT_EQ(boxes[0].text,
              "「パスワード」に設定ファイルに保存できない文字が含まれています。\r\n"
              "シフトJISで表せる文字だけを使ってください。");
    EXPECT_TRUE(get("FrmKondral").visible);
    // The text is checked before any write, so no file is created.
    EXPECT_FALSE(platform::fileInfo(iniPath).has_value());
    click("BtnUpload");  // a job button saves first: the job does not start either
    EXPECT_EQ(boxes.size(), 2u);
    // The refused save also stops the job. Its token would be "upload " because no server was ever
    // entered.
    EXPECT_TRUE(std::find(effects.begin(), effects.end(), "upload ") == effects.end());
}

TEST_F(KondralMainTest, AReadOnlyFileGivesTheSaveErrorBoxesAndStaysUnchanged) {
    const std::string before = "[Setup]\r\nUserName=old\r\n";
    writeBytes(iniPath, before);
    // A read-only attribute makes every save fail.
    ASSERT_TRUE(platform::setAttributes(iniPath, platform::faReadOnly));
    auto window = create();
    window->showWindow();
    click("ChkUpload");
    effects.clear();

    // OK gives the long save-error box, owned by the window, and leaves the window open.
    click("BtnOk");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "Becky2 plug-in Kondral の設定保存中にエラーが発生しました。\r\nEFCreateError\r\n"
              "Cannot create file " + iniPath);
    EXPECT_EQ(boxes[0].owner, window->BoxOwner());
    EXPECT_TRUE(get("FrmKondral").visible);  // stays open
    // After a failed save, none of the effects a successful save gives are applied.
    EXPECT_TRUE(effects.empty());            // stopped at the first value

    // Apply shows the exception message alone, ending with a period, and the file keeps its bytes.
    click("BtnApply");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, "Cannot create file " + iniPath + ".");
    EXPECT_TRUE(get("FrmKondral").visible);
    EXPECT_EQ(readBytes(iniPath), before);
}

TEST_F(KondralMainTest, AnUnreadableFileShowsTheSystemErrorAndLeavesThePlugInIdle) {
    // A folder at the settings path cannot be opened as a file, so the load fails.
    ASSERT_TRUE(platform::createFolders(iniPath));  // a folder cannot be read as the file
    state.idle = false;
    auto window = create();
    // The failed load gives one system-error box, with the exception's class name and message.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "Becky2 plug-in Kondral でシステムエラーが発生しました。\r\nEFOpenError\r\n"
              "Cannot open file " + iniPath);
    // The window still sets the plug-in idle after the failed load.
    EXPECT_TRUE(state.idle);
    // Only the watch is pointed. With no loaded settings, no watch on/off effect follows.
    EXPECT_EQ(effects, std::vector<std::string>{"point"});
    // The controls keep their defaults, FTP among them.
    EXPECT_TRUE(get("RdoFtp").checked);
}

TEST_F(KondralMainTest, ShowsTheJobsBusyPresentationAndTheirEnd) {
    auto window = create();
    // A starter, with the window hidden: the control set off, the text on both panels.
    window->ShowBusy(settings::kStatusDownload);
    // Set by hand here to stand for a job that has started.
    state.idle = false;
    window->showWindow();
    // Each of these controls must be disabled while the job is busy.
    for (const char* name :
         {"EdtUser", "ChkClose", "RdoHttp", "ChkTls", "BtnClear", "BtnOk", "BtnApply"}) {
        EXPECT_FALSE(get(name).enabled) << name;
    }
    // The passive box stays enabled while busy.
    EXPECT_TRUE(get("ChkPassive").enabled);
    EXPECT_TRUE(get("PnlSyori1").visible);
    EXPECT_TRUE(get("PnlSyori2").visible);
    EXPECT_EQ(get("LblStatus1").text, "アドレス帳のダウンロード");
    EXPECT_EQ(get("LblStatus2").text, "アドレス帳のダウンロード");
    // formIdle is std::nullopt only for a form the automation cannot find, so a value is compared
    // here.
    EXPECT_EQ(platform::automation::formIdle("FrmKondral"), std::optional<bool>(false));

    // The panels' Cancel stops the job; the window stays open, busy until the job's end.
    click("BtnSyori2Cancel");
    EXPECT_TRUE(get("FrmKondral").visible);
    EXPECT_EQ(effects.back(), "cancel");
    EXPECT_FALSE(state.idle);

    // JobFinished ends the busy state: the plug-in is idle again, the controls are re-enabled and
    // the panels are hidden.
    window->JobFinished();
    EXPECT_TRUE(state.idle);
    EXPECT_TRUE(get("EdtUser").enabled);
    EXPECT_TRUE(get("ChkTls").enabled);
    EXPECT_FALSE(get("PnlSyori1").visible);
    EXPECT_EQ(platform::automation::formIdle("FrmKondral"), std::optional<bool>(true));

    // Shown twice: the second time brings it forward and changes nothing.
    window->showWindow();
    // Showing an already shown window leaves every control as it was.
    window->showWindow();
    EXPECT_TRUE(get("FrmKondral").visible);
    EXPECT_TRUE(get("BtnOk").enabled);
    std::string error;
    // An unknown control name fails with exactly this error text.
    EXPECT_FALSE(platform::automation::clickControl("FrmKondral", "Nothing", error));
    EXPECT_EQ(error, "no control Nothing");
}

}  // namespace
