// Telling the server's copy apart: the archive comment read from its last bytes, by FTP
// (pyftpdlib, vsftpd, and pyftpdlib refusing REST or SIZE) and by HTTP (nginx and the
// scripted server), started around the test by ftp_servers.py and with_http_servers.py.
#include <gtest/gtest.h>

#include <string>

#include "base/Exception.h"
#include "net/HttpClient.h"
#include "sync/ServerCopy.h"
#include "sync/SyncBase.h"
#include "sync/TestTree.h"
#include "sync/WireTestSupport.h"

namespace kondral::sync {
namespace {

using test::archiveWithComment;
using test::patterned;

TEST(ServerCopyEnd, CommentIsReadOnlyFromARecordEndingTheBytes) {
    const std::string record = archiveWithComment("", "gen-1");
    const std::string tricky = archiveWithComment("", "PK\x05\x06 inside");
    struct Case {
        const char* name;
        std::string end;
        const char* comment;  // nullptr: none found
    };
    const Case cases[] = {
        {"whole small archive", record, "gen-1"},
        {"last bytes of a large one", record.substr(record.size() - 27), "gen-1"},
        {"no comment", archiveWithComment("data", ""), ""},
        {"a signature inside the comment", tricky, "PK\x05\x06 inside"},
        {"a record whose length overruns", record.substr(0, record.size() - 1), nullptr},
        {"a record cut at its start", record.substr(1), nullptr},
        {"no archive", std::string(200, 'x'), nullptr},
        {"too short", "PK\x05\x06", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto comment = zipCommentFromEnd(c.end);
        if (c.comment == nullptr) {
            EXPECT_FALSE(comment.has_value());
        } else {
            ASSERT_TRUE(comment.has_value());
            EXPECT_EQ(*comment, c.comment);
        }
    }
}

TEST(ServerCopyEnd, ComparedWithTheBaseAndWithAnotherLook) {
    TServerCopy none;
    TServerCopy ours;
    ours.exists = true;
    ours.size = 5000;
    ours.endRead = true;
    ours.comment = GenerationComment("a1");
    ours.generation = "a1";
    TServerCopy sizeOnly = ours;
    sizeOnly.endRead = false;
    sizeOnly.comment.clear();
    TServerCopy foreignId = ours;  // another writer's comment, with no id
    foreignId.comment = "written elsewhere";
    foreignId.generation.clear();
    EXPECT_EQ(compareWithBase(none, "a1", 5000), TServerCopyState::NoCopy);
    EXPECT_EQ(compareWithBase(ours, "a1", 5000), TServerCopyState::SameAsBase);
    EXPECT_EQ(compareWithBase(ours, "a1", -1), TServerCopyState::SameAsBase);
    EXPECT_EQ(compareWithBase(ours, "a2", 5000), TServerCopyState::Different);
    EXPECT_EQ(compareWithBase(ours, "a1", 4999), TServerCopyState::Different);
    EXPECT_EQ(compareWithBase(ours, "", -1), TServerCopyState::Different);  // no base
    EXPECT_EQ(compareWithBase(sizeOnly, "a1", 5000), TServerCopyState::Different);
    EXPECT_EQ(compareWithBase(foreignId, "", 5000), TServerCopyState::Different);

    EXPECT_TRUE(sameCopy(none, TServerCopy{}));
    EXPECT_FALSE(sameCopy(none, ours));
    EXPECT_TRUE(sameCopy(ours, ours));
    EXPECT_FALSE(sameCopy(ours, sizeOnly));
    // Without a comment the end's bytes decide.
    TServerCopy foreign = ours;
    foreign.comment.clear();
    foreign.endCrc = 1;
    TServerCopy foreign2 = foreign;
    EXPECT_TRUE(sameCopy(foreign, foreign2));
    foreign2.endCrc = 2;
    EXPECT_FALSE(sameCopy(foreign, foreign2));
}

class ServerCopyFtp : public test::WireFtpTest {};

TEST_F(ServerCopyFtp, NoneAnEndOrTheWholeFileOnEveryServer) {
    const std::string large = archiveWithComment(patterned(5000, 1), GenerationComment("1a"));
    const std::string small = archiveWithComment("tiny", GenerationComment("5b"));
    for (const test::FtpTarget& t : targets({"plain", "no-rest", "no-size"})) {
        SCOPED_TRACE(t.name);
        ASSERT_EQ(open(t), "") << ftp.ErrorMessage();
        remove(kArchive);
        TServerCopy copy = QueryFtpCopy(ftp, kArchive, scratch());
        EXPECT_FALSE(copy.exists);
        EXPECT_EQ(compareWithBase(copy, "1a", -1), TServerCopyState::NoCopy);

        store(kArchive, large);
        copy = QueryFtpCopy(ftp, kArchive, scratch());
        EXPECT_TRUE(copy.exists);
        EXPECT_EQ(copy.size, std::int64_t(large.size()));
        EXPECT_TRUE(copy.endRead);
        EXPECT_EQ(copy.comment, GenerationComment("1a"));
        EXPECT_EQ(copy.generation, "1a");
        const bool whole = !t.refusal.empty();
        EXPECT_EQ(copy.wholePath.empty(), !whole);
        if (whole) {
            EXPECT_TRUE(test::readFile(test::u8(copy.wholePath)) == large);
        }
        EXPECT_EQ(compareWithBase(copy, "1a", std::int64_t(large.size())),
                  TServerCopyState::SameAsBase);
        EXPECT_EQ(compareWithBase(copy, "2a", -1), TServerCopyState::Different);

        // A size that differs from the base's is enough: no end is read.
        if (t.refusal != "no-size") {
            copy = QueryFtpCopy(ftp, kArchive, scratch(), 4000);
            EXPECT_TRUE(copy.exists);
            EXPECT_FALSE(copy.endRead);
            EXPECT_EQ(compareWithBase(copy, "1a", 4000), TServerCopyState::Different);
        }

        // An archive shorter than the end read comes whole.
        store(kArchive, small);
        copy = QueryFtpCopy(ftp, kArchive, scratch());
        EXPECT_EQ(copy.generation, "5b");
        ASSERT_NE(copy.wholePath, "");
        EXPECT_EQ(test::readFile(test::u8(copy.wholePath)), small);

        // A cleared (empty) copy is none.
        store(kArchive, "");
        copy = QueryFtpCopy(ftp, kArchive, scratch());
        EXPECT_FALSE(copy.exists);
        ftp.Abort();
    }
}

// A lost session is no "no copy", whatever the server said before.
TEST_F(ServerCopyFtp, AServerThatCannotBeAskedRaises) {
    const test::FtpTarget t = targets({"plain"}).front();
    ASSERT_EQ(open(t), "") << ftp.ErrorMessage();
    remove(kArchive);
    ftp.HostFileName = kArchive;
    EXPECT_FALSE(ftp.Size());
    ASSERT_EQ(ftp.StatusCode(), 550);
    ftp.Abort();
    EXPECT_THROW(QueryFtpCopy(ftp, kArchive, scratch()), Exception);
}

class ServerCopyHttp : public test::WireHttpTest {};

TEST_F(ServerCopyHttp, NoneTheEndAndTheEntityTagAtNginx) {
    http.URL = nginx("/dav/never-put.zip");
    TServerCopy copy = QueryHttpCopy(http, scratch());
    EXPECT_FALSE(copy.exists);

    const std::string large = archiveWithComment(patterned(5000, 2), GenerationComment("c3"));
    http.URL = nginx("/dav/D2IzeVuve.zip");
    put(large);
    copy = QueryHttpCopy(http, scratch());
    EXPECT_TRUE(copy.exists);
    EXPECT_EQ(copy.size, std::int64_t(large.size()));
    EXPECT_EQ(copy.generation, "c3");
    EXPECT_EQ(copy.wholePath, "");
    EXPECT_FALSE(copy.etag.empty());
    EXPECT_NE(copy.etag.substr(0, 2), "W/");
    EXPECT_EQ(compareWithBase(copy, "c3", std::int64_t(large.size())),
              TServerCopyState::SameAsBase);

    const std::string small = archiveWithComment("", GenerationComment("d4"));
    put(small);
    copy = QueryHttpCopy(http, scratch());
    EXPECT_EQ(copy.generation, "d4");
    ASSERT_NE(copy.wholePath, "");
    EXPECT_EQ(test::readFile(test::u8(copy.wholePath)), small);

    put("");  // the clear job's empty body
    copy = QueryHttpCopy(http, scratch());
    EXPECT_FALSE(copy.exists);
}

TEST_F(ServerCopyHttp, WhatOtherServersAnswer) {
    // A server that ignores the range sends it all: the whole file is kept.
    http.URL = scripted("/s/ok/D2IzeVuve.zip");
    TServerCopy copy = QueryHttpCopy(http, scratch());
    EXPECT_TRUE(copy.exists);
    EXPECT_EQ(copy.size, 5);
    EXPECT_EQ(copy.wholePath, scratch());
    EXPECT_TRUE(copy.endRead);
    EXPECT_EQ(copy.comment, "");
    // A weak tag is kept in its strong form (what If-Match needs).
    http.URL = scripted("/s/weak-end/D2IzeVuve.zip");
    copy = QueryHttpCopy(http, scratch());
    EXPECT_EQ(copy.etag, "\"77-1\"");
    EXPECT_EQ(copy.comment, "gen");
    EXPECT_EQ(copy.generation, "");
    EXPECT_EQ(copy.size, 25);
    // The end of a file that is no archive: read, without a comment.
    http.URL = scripted("/s/tail/D2IzeVuve.zip");
    copy = QueryHttpCopy(http, scratch());
    EXPECT_EQ(copy.size, 100);
    EXPECT_TRUE(copy.endRead);
    EXPECT_EQ(copy.wholePath, "");
    // Refusals and failures are raised, never taken for "no copy".
    for (const char* failing : {"/s/unauthorized/f", "/s/not-allowed/f", "/s/reset/f"}) {
        SCOPED_TRACE(failing);
        http.URL = scripted(failing);
        EXPECT_THROW(QueryHttpCopy(http, scratch()), EHttpException);
    }
    http.URL = "http://127.0.0.1:1/D2IzeVuve.zip";
    EXPECT_THROW(QueryHttpCopy(http, scratch()), EHttpException);
}

}  // namespace
}  // namespace kondral::sync
