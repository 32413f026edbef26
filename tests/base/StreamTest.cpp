// The in-memory stream the HTTP client reads bodies from and writes them to.
#include <gtest/gtest.h>

#include <string>

#include "base/Stream.h"

namespace kondral {
namespace {

std::string str(const TMemoryStream& s) {
    return std::string(s.Bytes().begin(), s.Bytes().end());
}

TEST(MemoryStream, WritesReadsCutsAndReserves) {
    TMemoryStream s;
    s.Reserve(1000);  // a hint only
    EXPECT_EQ(s.Size(), 0);
    s.Write("hello world", 11);
    s.SetPosition(6);
    s.Write("there!", 6);  // over the end: overwrites, then grows
    EXPECT_EQ(str(s), "hello there!");
    s.SetPosition(0);
    s.Write("J", 1);  // inside: overwrites only
    EXPECT_EQ(str(s), "Jello there!");
    EXPECT_EQ(s.Position(), 1);
    char buffer[8] = {};
    EXPECT_EQ(s.Read(buffer, sizeof buffer), 8u);
    EXPECT_EQ(std::string(buffer, 8), "ello the");
    s.SetSize(5);  // a repeated request cuts back to where its body began
    EXPECT_EQ(s.Position(), 5);
    s.Write("!", 1);
    EXPECT_EQ(str(s), "Jello!");
    s.SetPosition(99);
    EXPECT_EQ(s.Position(), 6);
    s.SetSize(8);
    EXPECT_EQ(s.Bytes()[7], '\0');
}

}  // namespace
}  // namespace kondral
