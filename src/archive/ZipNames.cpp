#include "archive/ZipNames.h"

#include <algorithm>

#include "platform/Text.h"

namespace kondral::zip {
namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

char foldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Deletes everything up to and including the first occurrence of `marker`.
void dropThrough(std::string& s, std::string_view marker) {
    const auto at = s.find(marker);
    if (at != std::string::npos)
        s.erase(0, at + marker.size());
}

}  // namespace

std::string relativeName(std::string_view path, std::string_view root) {
    bool matches = root.size() <= path.size();
    for (std::size_t i = 0; matches && i < root.size(); ++i) {
        const char a = path[i];
        const char b = root[i];
        matches = foldAscii(a) == foldAscii(b) || (isSeparator(a) && isSeparator(b));
    }
    if (!matches)
        return std::string(path);
    std::string_view rest = path.substr(root.size());
    if (!rest.empty() && isSeparator(rest.front()))
        rest.remove_prefix(1);
    return std::string(rest);
}

std::string archiveForm(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    if (s.find(":/") != std::string::npos) {
        dropThrough(s, ":/");
    }
    if (s.find("//") != std::string::npos) {
        // \\server\share\rest: drop the server and the share.
        dropThrough(s, "//");
        dropThrough(s, "/");
        dropThrough(s, "/");
    }
    const auto first = s.find_first_not_of('/');
    s.erase(0, first == std::string::npos ? s.size() : first);
    return s;
}

std::string nameKey(std::string_view archiveName) {
    std::string key(archiveName);
    std::transform(key.begin(), key.end(), key.begin(), foldAscii);
    return key;
}

namespace {
constexpr unsigned kMadeOnUnix = 3;
constexpr unsigned kMadeOnMacOs = 19;
}  // namespace

std::string encodeName(const std::string& utf8Name, std::uint16_t& flags) {
    if (isAscii(utf8Name))
        return utf8Name;
    if (auto cp932 = platform::utf8ToCp932(utf8Name))
        return *cp932;
    flags |= 0x0800;
    return utf8Name;
}

std::string decodeName(const std::string& stored, std::uint16_t flags,
                       std::uint16_t versionMadeBy) {
    if (isAscii(stored))
        return stored;
    // Info-ZIP on Unix and macOS stores the system's UTF-8 names without bit 11; names made
    // on MS-DOS or Windows (ours among them) are in the ANSI code page.
    const unsigned madeOn = versionMadeBy >> 8;
    const bool unixUtf8 = madeOn == kMadeOnUnix || madeOn == kMadeOnMacOs;
    if (((flags & 0x0800) != 0 || unixUtf8) && platform::isValidUtf8(stored))
        return stored;
    return platform::cp932ToUtf8(stored);
}

namespace {

// Windows opens a device, not a file, for these names, whatever the extension ("AUX.vcf").
bool isDeviceName(std::string_view part) {
    std::string base(part.substr(0, part.find('.')));
    const auto last = base.find_last_not_of(' ');
    base.erase(last == std::string::npos ? 0 : last + 1);
    std::transform(base.begin(), base.end(), base.begin(), foldAscii);
    if (base == "con" || base == "prn" || base == "aux" || base == "nul" || base == "conin$" ||
        base == "conout$") {
        return true;
    }
    // COM1 to COM9 and LPT1 to LPT9, also with the superscript digits 1 to 3.
    if (base.size() < 4 || (base.compare(0, 3, "com") != 0 && base.compare(0, 3, "lpt") != 0))
        return false;
    const std::string_view digit = std::string_view(base).substr(3);
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
           digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

bool isSafeName(std::string_view name) {
    if (name.empty() || isSeparator(name.front()))
        return false;
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == ':')
            return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !isSeparator(name[end]))
            ++end;
        const std::string_view part = name.substr(start, end - start);
        // Windows ignores trailing dots and blanks, so ".. " and "..." are ".." there too.
        const auto meaningful = part.find_last_not_of(". ");
        if (!part.empty() && meaningful == std::string_view::npos && part.find("..") == 0) {
            return false;
        }
        if (isDeviceName(part))
            return false;
        start = end + 1;
    }
    return true;
}

bool isInFolder(std::string_view utf8Name, std::string_view folder) {
    while (!folder.empty() && isSeparator(folder.back()))
        folder.remove_suffix(1);
    if (folder.empty() || utf8Name.size() < folder.size() ||
        nameKey(localForm(utf8Name.substr(0, folder.size()))) != nameKey(localForm(folder))) {
        return false;
    }
    return utf8Name.size() == folder.size() || isSeparator(utf8Name[folder.size()]);
}

std::string localForm(std::string_view utf8Name) {
    std::string s(utf8Name);
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

}  // namespace kondral::zip
