// Replacing the server's copy whole or not at all, on pyftpdlib and vsftpd and on pyftpdlib
// refusing what proftpd and pure-ftpd refuse (ftp_refusals.py): the commands that go out, what
// the server holds afterwards, and that no temporary file is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "platform/Files.h"
#include "servers/ScriptedFtpServer.h"
#include "sync/AddrBookArchive.h"
#include "sync/FtpReplace.h"
#include "sync/JobSupport.h"
#include "sync/ServerCopy.h"
#include "sync/WireTestSupport.h"

namespace kondral::sync {
namespace {

using test::archiveWithComment;
using test::patterned;

class FtpReplaceTest : public test::WireFtpTest {
  protected:
    void SetUp() override {
        WireFtpTest::SetUp();
        ForgetRenameRefusals();
        ftp.OnDisplay = [this](net::TFtpClient&, const std::string& line) {
            if (line.rfind("> ", 0) == 0)
                commands.push_back(line.substr(2));
        };
    }

    // Puts `old` on the server, then replaces it with `fresh` as an upload merged with what
    // it found would.
    TReplaceResult replaceOver(const test::FtpTarget& t, const std::string& old,
                               const std::string& fresh) {
        EXPECT_EQ(open(t), "") << ftp.ErrorMessage();
        remove(kArchive);
        if (!old.empty())
            store(kArchive, old);
        return replace(t, QueryFtpCopy(ftp, kArchive, scratch()), fresh);
    }

    TReplaceResult replace(const test::FtpTarget& t, const TServerCopy& merged,
                           const std::string& fresh) {
        test::writeFile(dir.path() / kArchive, fresh);
        TFtpReplace r;
        r.dataFolder = dataFolder();
        r.serverKey = t.user + "@" + t.address + t.folder;
        r.localArchive = archivePath(dataFolder());
        r.merged = merged;
        r.scratchPath = scratch();
        commands.clear();
        return ReplaceFtpCopy(ftp, r);
    }

    std::string dataFolder() const { return test::asFolder(dir.path()); }
    test::fs::path partList() const { return dir.path() / "D2IzeVuve.zip.parts"; }

    // The temporary names the last replace stored under.
    std::vector<std::string> parts() const {
        std::vector<std::string> names;
        for (const std::string& c : commands) {
            if (c.rfind("STOR D2IzeVuve.zip.part-", 0) == 0)
                names.push_back(c.substr(5));
        }
        return names;
    }

    bool sent(const std::string& command) const {
        for (const std::string& c : commands) {
            if (c == command)
                return true;
        }
        return false;
    }

    // Every temporary name is gone from the server and from the local list.
    void expectNoPartLeft() {
        for (const std::string& part : parts()) {
            ftp.HostFileName = part;
            EXPECT_FALSE(ftp.Size()) << part;
        }
        EXPECT_FALSE(platform::exists(partListPath(dataFolder())));
        EXPECT_FALSE(test::fs::exists(partList()));
    }

    std::vector<std::string> commands;
};

TEST_F(FtpReplaceTest, RenamedOverTheOldCopyOrIntoAnEmptyPlace) {
    const std::string old = archiveWithComment(patterned(4000, 1), "gen-old");
    const std::string fresh = archiveWithComment(patterned(6000, 2), "gen-new");
    for (const test::FtpTarget& t : targets({"plain", "no-rest", "no-size"})) {
        for (bool existing : {true, false}) {
            SCOPED_TRACE(t.name + (existing ? " over a copy" : " into an empty place"));
            EXPECT_EQ(replaceOver(t, existing ? old : "", fresh), TReplaceResult::Replaced);
            EXPECT_TRUE(fetch(kArchive) == fresh);
            ASSERT_EQ(parts().size(), 1u);
            const std::string part = parts().front();
            EXPECT_EQ(part.size(), std::string("D2IzeVuve.zip.part-").size() + 8);
            EXPECT_TRUE(sent("RNFR " + part));
            EXPECT_TRUE(sent("RNTO D2IzeVuve.zip"));
            EXPECT_FALSE(sent("DELE D2IzeVuve.zip"));
            EXPECT_FALSE(sent("STOR D2IzeVuve.zip"));
            expectNoPartLeft();
        }
    }
}

// Someone else's upload between the look and the rename (while this one packed and stored)
// is seen right before the rename: nothing is replaced, and the upload merges it next round.
TEST_F(FtpReplaceTest, AnotherUploadBeforeTheRenameIsNotReplaced) {
    const std::string old = archiveWithComment(patterned(4000, 1), "gen-old");
    const std::string theirs = archiveWithComment(patterned(4000, 3), "gen-theirs");
    const std::string fresh = archiveWithComment(patterned(6000, 2), "gen-new");
    for (const test::FtpTarget& t : targets({"plain"})) {
        SCOPED_TRACE(t.name);
        ASSERT_EQ(open(t), "");
        store(kArchive, old);
        const TServerCopy merged = QueryFtpCopy(ftp, kArchive, scratch());
        store(kArchive, theirs);
        EXPECT_EQ(replace(t, merged, fresh), TReplaceResult::ServerChanged);
        EXPECT_TRUE(fetch(kArchive) == theirs);
        ASSERT_EQ(parts().size(), 1u);
        EXPECT_FALSE(sent("RNFR " + parts().front()));
        expectNoPartLeft();
    }
}

// proftpd without overwriting: the old copy is deleted once it is seen to be the one merged
// with; another copy in its place means someone uploaded meanwhile.
TEST_F(FtpReplaceTest, RenameOverAnExistingFileRefused) {
    const test::FtpTarget t = targets({"rnto-over-existing"}).front();
    const std::string old = archiveWithComment(patterned(4000, 1), "gen-old");
    const std::string fresh = archiveWithComment(patterned(6000, 2), "gen-new");
    EXPECT_EQ(replaceOver(t, old, fresh), TReplaceResult::Replaced);
    EXPECT_TRUE(fetch(kArchive) == fresh);
    EXPECT_TRUE(sent("DELE D2IzeVuve.zip"));
    expectNoPartLeft();

    // Merged with `old`, but by now another installation has put `theirs` there.
    ASSERT_EQ(open(t), "");
    store(kArchive, old);
    const TServerCopy merged = QueryFtpCopy(ftp, kArchive, scratch());
    const std::string theirs = archiveWithComment(patterned(4000, 3), "gen-theirs");
    store(kArchive, theirs);
    EXPECT_EQ(replace(t, merged, fresh), TReplaceResult::ServerChanged);
    EXPECT_TRUE(fetch(kArchive) == theirs);
    EXPECT_FALSE(sent("DELE D2IzeVuve.zip"));
    expectNoPartLeft();
}

// pure-ftpd with renaming disabled: the temporary file goes, the archive is stored in place,
// and this server gets the plain STOR from then on. The real archive is never deleted.
TEST_F(FtpReplaceTest, RenameRefusedFallsBackToStoringInPlace) {
    const test::FtpTarget t = targets({"no-rename"}).front();
    const std::string old = archiveWithComment(patterned(4000, 1), "gen-old");
    const std::string fresh = archiveWithComment(patterned(6000, 2), "gen-new");
    EXPECT_EQ(replaceOver(t, old, fresh), TReplaceResult::Replaced);
    EXPECT_TRUE(fetch(kArchive) == fresh);
    ASSERT_EQ(parts().size(), 1u);
    EXPECT_TRUE(sent("DELE " + parts().front()));
    EXPECT_FALSE(sent("DELE D2IzeVuve.zip"));
    EXPECT_TRUE(sent("STOR D2IzeVuve.zip"));
    expectNoPartLeft();

    const std::string again = archiveWithComment(patterned(7000, 4), "gen-again");
    EXPECT_EQ(replaceOver(t, fresh, again), TReplaceResult::Replaced);
    EXPECT_TRUE(fetch(kArchive) == again);
    EXPECT_TRUE(parts().empty());
    EXPECT_FALSE(sent("RNFR D2IzeVuve.zip"));
}

// A cut upload that the server took for a whole one: the size tells, and the old copy stays.
TEST_F(FtpReplaceTest, CutUploadLeavesThePreviousCopy) {
    const test::FtpTarget t = targets({"cut-upload"}).front();
    const std::string fresh = archiveWithComment(patterned(6000, 2), "gen-new");
    ASSERT_EQ(open(t), "");
    remove(kArchive);
    // The server keeps half of every upload, so what it holds is set up by a rename.
    const std::string old = archiveWithComment(patterned(4000, 1), "gen-old");
    test::writeFile(test::u8(local("two")), old + old);
    ftp.HostFileName = "setup";
    ftp.LocalFileName = local("two");
    ASSERT_TRUE(ftp.Put());
    ftp.RenameToFileName = kArchive;
    ASSERT_TRUE(ftp.RenFrom() && ftp.RenTo());
    ASSERT_TRUE(fetch(kArchive) == old);

    try {
        replace(t, QueryFtpCopy(ftp, kArchive, scratch()), fresh);
        ADD_FAILURE() << "the cut upload was taken";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), kPutFailed);
    }
    EXPECT_TRUE(fetch(kArchive) == old);
    EXPECT_FALSE(sent("RNTO D2IzeVuve.zip"));
    expectNoPartLeft();
}

// A connection lost at the rename is no refusal to rename: nothing is remembered, the real
// archive is neither deleted nor stored in place, and the next upload renames again.
TEST_F(FtpReplaceTest, AConnectionLostAtTheRenameIsNoRefusal) {
    test::FtpScript script;
    script.replies = {{"RNFR", "<close>"}, {"SIZE", "213 7\r\n"}};
    script.retrContent = "archive";  // what the server holds, and what is sent
    test::ScriptedFtpServer server(script);
    const test::FtpTarget t{"scripted", server.server(), "user", "pass", "/dir", ""};
    for (int upload = 0; upload < 2; ++upload) {
        ASSERT_EQ(open(t), "") << ftp.ErrorMessage();
        const TServerCopy merged = QueryFtpCopy(ftp, kArchive, scratch());
        EXPECT_THROW(replace(t, merged, "archive"), Exception);
    }
    int renames = 0;
    for (const std::string& line : server.transcript()) {
        renames += line.rfind("RNFR D2IzeVuve.zip.part-", 0) == 0;
        EXPECT_NE(line, "STOR D2IzeVuve.zip");
        EXPECT_NE(line, "DELE D2IzeVuve.zip");
    }
    EXPECT_EQ(renames, 2);
}

TEST_F(FtpReplaceTest, OnlyThisInstallationsStalePartsOnThisServerGo) {
    const test::FtpTarget t = targets({"plain"}).front();
    ASSERT_EQ(open(t), "");
    const std::string key = t.user + "@" + t.address + t.folder;
    const std::int64_t now = 2000000000;
    const std::int64_t day = 24 * 60 * 60;
    for (const char* name : {"D2IzeVuve.zip.part-00000001", "D2IzeVuve.zip.part-00000002",
                             "D2IzeVuve.zip.part-00000003"}) {
        store(name, "left");
    }
    test::writeFile(
        partList(),
        std::to_string(now - day - 1) + "\t" + key + "\tD2IzeVuve.zip.part-00000001\n" +
            std::to_string(now - day + 60) + "\t" + key + "\tD2IzeVuve.zip.part-00000002\n" +
            std::to_string(now - 2 * day) + "\tother@127.0.0.1:1/x\tD2IzeVuve.zip.part-00000004\n" +
            std::to_string(now - 40 * day) +
            "\tother@127.0.0.1:1/x\tD2IzeVuve.zip.part-00000005\n" + std::to_string(now - 3 * day) +
            "\t" + key + "\tD2IzeVuve.zip.part-00000009\n");
    RemoveStaleParts(ftp, dataFolder(), key, now);
    EXPECT_EQ(fetch("D2IzeVuve.zip.part-00000001"), "<none>");
    EXPECT_EQ(fetch("D2IzeVuve.zip.part-00000002"), "left");  // younger than a day
    EXPECT_EQ(fetch("D2IzeVuve.zip.part-00000003"), "left");  // not ours
    EXPECT_EQ(test::readFile(partList()),
              std::to_string(now - day + 60) + "\t" + key + "\tD2IzeVuve.zip.part-00000002\n" +
                  std::to_string(now - 2 * day) +
                  "\tother@127.0.0.1:1/x\tD2IzeVuve.zip.part-00000004\n");
    for (const char* name : {"D2IzeVuve.zip.part-00000002", "D2IzeVuve.zip.part-00000003"}) {
        remove(name);
    }
}

}  // namespace
}  // namespace kondral::sync
