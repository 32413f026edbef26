// Binding the host's functions: the look-up order, the stop at the first missing function,
// and the version rule.
#include "runtime/BeckyAPI.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/FakeHost.h"

namespace kondral::runtime {
namespace {

using test::FakeHost;

// Binding succeeds only when every name in hostFunctionOrder resolves, so the recorded look-ups
// must equal that whole list; the fake's default version "2.00.06" passes the version rule because
// BKA_SetStatus is present.
TEST(BeckyAPI, LooksUpTheHostFunctionsInTheHostsOrderWithSetStatusLast) {
    FakeHost host;
    auto api = host.makeApi();
    ASSERT_TRUE(api->Bind());
    EXPECT_EQ(host.lookedUp(), test::hostFunctionOrder());
    EXPECT_EQ(api->hostModule(), FakeHost::kModule);
    EXPECT_EQ(api->BKA_GetVersion(), std::string("2.00.06"));
    EXPECT_NE(api->BKA_SetStatus, nullptr);
    EXPECT_NE(api->BKA_Connect, nullptr);
}

// Each missing name must be the last one asked for, so the binding gives up at the first null and
// looks no further; hostModule falls back to 0 when binding fails.
TEST(BeckyAPI, AMissingRequiredFunctionFailsAndStopsTheLookUpThere) {
    for (const char* missing : {"BKA_GetVersion", "BKA_GetTempFolder", "BKA_Connect"}) {
        SCOPED_TRACE(missing);
        FakeHost host;
        host.remove(missing);
        auto api = host.makeApi();
        EXPECT_FALSE(api->Bind());
        EXPECT_FALSE(api->bound());
        EXPECT_EQ(api->hostModule(), 0u);
        const auto& names = host.lookedUp();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), missing);
        const auto& order = test::hostFunctionOrder();
        // Matching the first names.size() entries of the order shows that no name was skipped or
        // repeated before the stop.
        EXPECT_EQ(names, std::vector<std::string>(order.begin(), order.begin() + names.size()));
        // The version is not asked for when a look-up failed, even when the missing name is
        // BKA_Connect, which comes after BKA_GetVersion in the order.
        EXPECT_EQ(host.versionCalls(), 0);
    }
}

TEST(BeckyAPI, VersionRule) {
    struct Case {
        const char* version;
        bool setStatus;
        bool accepted;
    };
    // Texts that compare below "2.00.06" are accepted with or without BKA_SetStatus, the rest only
    // with it; eight or more characters also need it, so "2.00.055" is refused without it although
    // it sorts below "2.00.06" at its seventh character ('5' < '6').
    const Case cases[] = {
        {"2.00.05", false, true},     // older hosts have no BKA_SetStatus
        {"2.00.05", true, true},      //
        {"2.00.06", false, false},    // from 2.00.06 on it is required
        {"2.00.06", true, true},      //
        {"2.10.00", false, false},    //
        {"2.10.00", true, true},      //
        {"1.26.04", false, true},     //
        {"2.00.0", false, true},      // a prefix is the smaller
        {"", false, true},            //
        {"2.00.055", false, false},   // 8 characters or more: only with BKA_SetStatus
        {"2.00.055", true, true},     //
        {"1.0.0.0.0", false, false},  //
        {"2.00.0a", false, false},    // letters compare above digits in either case
        {"2.00.0A", false, false},    //
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.setStatus ? " with" : " without"));
        FakeHost host(c.version);
        if (!c.setStatus) {
            host.remove("BKA_SetStatus");
        }
        auto api = host.makeApi();
        EXPECT_EQ(api->Bind(), c.accepted);
        EXPECT_EQ(api->bound(), c.accepted);
        // Exactly one version call per Bind, whether the version is accepted or refused.
        EXPECT_EQ(host.versionCalls(), 1);
    }
}

TEST(BeckyAPI, TextComparisonIgnoresTheCaseOfAsciiLettersOnly) {
    EXPECT_EQ(compareTextAscii("2.00.0a", "2.00.0A"), 0);
    EXPECT_EQ(compareTextAscii("abc", "ABC"), 0);
    // Upper-cased, 'a' sorts below 'B' (as bytes it would not), and '_' above 'a'.
    EXPECT_LT(compareTextAscii("a", "B"), 0);
    EXPECT_GT(compareTextAscii("_", "a"), 0);
    // Bytes above ASCII compare by value, unchanged.
    EXPECT_GT(compareTextAscii("\xE9", "\xC9"), 0);
    // A text that is a prefix of the other compares lower, as "2.00.0" does against "2.00.06" in
    // the version rule.
    EXPECT_LT(compareTextAscii("2.00", "2.00.06"), 0);
    EXPECT_GT(compareTextAscii("2.00.06", "2.00"), 0);
}

TEST(BeckyAPI, ANullVersionTextIsAcceptedOnlyWithSetStatus) {
    // A null text is not treated like "": the empty text is accepted without BKA_SetStatus, but
    // null is not.
    EXPECT_TRUE(hostVersionAccepted(nullptr, true));
    EXPECT_FALSE(hostVersionAccepted(nullptr, false));
}

TEST(BeckyAPI, AnUnusableModuleHandleFailsWithoutLookUps) {
    for (std::uintptr_t handle : {std::uintptr_t{0}, std::uintptr_t{31}}) {
        FakeHost host;
        TBeckyAPI api([handle] { return handle; }, host.lookup());
        // Neither handle reaches the look-up, so the recorder below stays empty.
        EXPECT_FALSE(api.Bind());
        EXPECT_TRUE(host.lookedUp().empty());
    }
}

TEST(BeckyAPI, ABoundObjectAnswersAtOnceAndAFailedOneTriesAgain) {
    FakeHost host;
    auto api = host.makeApi();
    ASSERT_TRUE(api->Bind());
    const auto lookUps = host.lookedUp().size();
    EXPECT_TRUE(api->Bind());
    // A second Bind on a bound object returns true without a single new look-up.
    EXPECT_EQ(host.lookedUp().size(), lookUps);

    FakeHost lacking;
    lacking.remove("BKA_Free");
    auto retry = lacking.makeApi();
    EXPECT_FALSE(retry->Bind());
    lacking.restore("BKA_Free");
    // The failed Bind can be repeated; once BKA_Free is present again, the same object binds.
    EXPECT_TRUE(retry->Bind());
}

TEST(BeckyAPI, AnErrorOfTheLookUpLeavesTheObjectUnbound) {
    FakeHost host;
    bool fail = true;
    TBeckyAPI api([] { return FakeHost::kModule; },
                  [&](std::uintptr_t module, const char* name) -> void* {
                      // Throws only while fail holds, part way through the order, after many names
                      // have already been found.
                      if (fail && std::string(name) == "BKA_GetText") {
                          throw std::runtime_error("look-up failed");
                      }
                      return host.lookup()(module, name);
                  });
    EXPECT_THROW(api.Bind(), std::runtime_error);
    EXPECT_FALSE(api.bound());
    fail = false;
    // With the error gone the same object binds, so the throw left no half-bound state in the way.
    EXPECT_TRUE(api.Bind());
}

}  // namespace
}  // namespace kondral::runtime
