// Modules, exports, the caller's own path, and menus; both backends.
#include <gtest/gtest.h>

#include <string>

#include "platform/Module.h"

using namespace kondral::platform;

// Defined in the separate probe library; it copies libraryPath() as that library sees it into
// buffer, with its terminating null, and returns the length, or -1 when size is not positive or
// the path does not fit.
extern "C" int probeLibraryPath(char* buffer, int size);

// C linkage keeps the name unmangled, so findExport can look it up in the executable by this exact
// string; the returned 42 proves the pointer reaches this function.
extern "C" KONDRAL_PROBE_EXPORT int kondralModuleTestExport() {
    return 42;
}

namespace {

// Keeps the text after the last slash or backslash, so both path styles work; "a/b\\c.exe" gives
// "c.exe", and a path with neither separator comes back whole.
std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

TEST(Module, FindsTheExecutablesExportsAndNothingElse) {
    const auto exe = executableModule();
    EXPECT_GE(exe, 32u);
    const auto fn = reinterpret_cast<int (*)()>(findExport(exe, "kondralModuleTestExport"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(findExport(exe, "kondralNoSuchExport"), nullptr);
    // A zero module and a null name must each give nullptr rather than fail.
    EXPECT_EQ(findExport(0, "kondralModuleTestExport"), nullptr);
    EXPECT_EQ(findExport(exe, nullptr), nullptr);
}

TEST(Module, LibraryPathNamesTheCallersModule) {
    // Called from the test executable itself, so the result must name the executable, with or
    // without the .exe suffix.
    const std::string exePath = libraryPath();
    EXPECT_TRUE(baseName(exePath) == "platform_module_test" ||
                baseName(exePath) == "platform_module_test.exe")
        << exePath;

    char buffer[4096];
    ASSERT_GT(probeLibraryPath(buffer, sizeof buffer), 0);
    const std::string libPath = buffer;
    EXPECT_NE(libPath.find("platform_module_probe"), std::string::npos) << libPath;
    // The base name must not begin with kplatform: the path is the probe's module, not the
    // platform library that implements libraryPath.
    EXPECT_NE(baseName(libPath).find("kplatform"), 0u) << "the platform library's own path";
    // Full paths, in the same folder.
    EXPECT_EQ(exePath.substr(0, exePath.find_last_of("/\\")),
              libPath.substr(0, libPath.find_last_of("/\\")));
}

TEST(Menu, BuildsTheHostsShapeAndListsItems) {
    // The host's main menu: its fifth entry is a popup whose third entry is a popup too.
    MenuHandle main = createMenu();
    ASSERT_NE(main, nullptr);
    MenuHandle tools = createMenu();
    MenuHandle inner = createMenu();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(appendMenuItem(main, kMfString, 100 + i, "item " + std::to_string(i)));
    }
    // A popup entry passes its sub-menu handle, cast to an integer, in the id slot.
    ASSERT_TRUE(appendMenuItem(main, kMfPopup, reinterpret_cast<std::uintptr_t>(tools), "ツール"));
    ASSERT_TRUE(appendMenuItem(tools, kMfString, 200, "first"));
    ASSERT_TRUE(appendMenuItem(tools, kMfSeparator, 0, ""));
    ASSERT_TRUE(appendMenuItem(tools, kMfPopup, reinterpret_cast<std::uintptr_t>(inner), "その他"));

    // subMenu counts entries from zero, separators included, so tools is index 4 after items 0 to
    // 3, and inner is index 2 in tools.
    EXPECT_EQ(subMenu(main, 4), tools);
    EXPECT_EQ(subMenu(subMenu(main, 4), 2), inner);
    EXPECT_EQ(subMenu(main, 0), nullptr);  // a plain item
    EXPECT_EQ(subMenu(main, 9), nullptr);  // past the end
    EXPECT_EQ(subMenu(main, -1), nullptr);

    ASSERT_TRUE(appendMenuItem(inner, kMfString, 40000, "Kondralの設定(&K)..."));
    const auto items = menuItems(inner);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, 40000u);
    EXPECT_EQ(items[0].text, "Kondralの設定(&K)...");
    EXPECT_EQ(items[0].subMenu, nullptr);

    const auto toolItems = menuItems(tools);
    ASSERT_EQ(toolItems.size(), 3u);
    EXPECT_EQ(toolItems[0].text, "first");
    EXPECT_EQ(toolItems[0].id, 200u);
    EXPECT_TRUE(toolItems[1].separator);
    EXPECT_EQ(toolItems[2].text, "その他");
    EXPECT_EQ(toolItems[2].subMenu, inner);

    destroyMenu(main);  // sub-menus go with it
}

}  // namespace
