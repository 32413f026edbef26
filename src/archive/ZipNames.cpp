#include "archive/ZipNames.h"

#include <algorithm>

#include "archive/ZipFormat.h"
#include "platform/Text.h"

namespace kondral::zip {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && isSeparator(path.back()))
        path.pop_back();
    return path;
}

namespace {

// Lower case of one code point, for the letters that have one in the alphabets names use:
// Latin (with full-width forms), Greek, Cyrillic. Windows compares names case-insensitively
// by such a table.
char32_t foldCodePoint(char32_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ||
        (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) {
        return c + 0x20;
    }
    if (c >= 0x400 && c <= 0x40F)
        return c + 0x50;
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177) || (c >= 0x460 && c <= 0x481) ||
        (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
        return c | 1;
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1) != 0 ? c + 1 : c;
    if (c >= 0xFF21 && c <= 0xFF3A)
        return c + 0x20;
    return c;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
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
    if (root.size() > path.size() || nameKey(path.substr(0, root.size())) != nameKey(root))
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

std::string nameKey(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        if (lead < 0x80) {
            key += name[i] == '\\' ? '/' : static_cast<char>(foldCodePoint(lead));
            ++i;
            continue;
        }
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (length == 1 || i + length > name.size()) {
            key += name[i++];  // not UTF-8: the byte as it is
            continue;
        }
        char32_t c = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
        appendUtf8(key, foldCodePoint(c));
        i += length;
    }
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
    flags |= kFlagUtf8;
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
    if (((flags & kFlagUtf8) != 0 || unixUtf8) && platform::isValidUtf8(stored))
        return stored;
    return platform::cp932ToUtf8(stored);
}

namespace {

// Windows opens a device, not a file, for these names, whatever the extension ("AUX.vcf").
bool isDeviceName(std::string_view part) {
    std::string base(part.substr(0, part.find('.')));
    const auto last = base.find_last_not_of(' ');
    base.erase(last == std::string::npos ? 0 : last + 1);
    base = nameKey(base);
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

namespace {

// True when `test` holds for every separator-delimited part of `name` (empty parts included).
template <typename Test>
bool everyPart(std::string_view name, Test test) {
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !isSeparator(name[end]))
            ++end;
        if (!test(name.substr(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool isSafeName(std::string_view name) {
    if (name.empty() || isSeparator(name.front()))
        return false;
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == ':')
            return false;
    }
    return everyPart(name, [](std::string_view part) {
        // Windows ignores trailing dots and blanks, so ".. " and "..." are ".." there too.
        const auto meaningful = part.find_last_not_of(". ");
        const bool parent =
            !part.empty() && meaningful == std::string_view::npos && part.find("..") == 0;
        return !parent && !isDeviceName(part);
    });
}

bool isInFolder(std::string_view utf8Name, std::string_view folder) {
    while (!folder.empty() && isSeparator(folder.back()))
        folder.remove_suffix(1);
    if (folder.empty() || utf8Name.size() < folder.size() ||
        nameKey(utf8Name.substr(0, folder.size())) != nameKey(folder)) {
        return false;
    }
    return utf8Name.size() == folder.size() || isSeparator(utf8Name[folder.size()]);
}

const char* extractionProblem(std::string_view name, bool folder, std::string_view onlyIn,
                              std::string& canonical) {
    if (!isSafeName(name))
        return kUnsafeName;
    std::string_view rest = name;
    if (folder && !rest.empty() && isSeparator(rest.back()))
        rest.remove_suffix(1);
    // Windows cannot hold these characters, and drops a trailing dot or blank, so that
    // "a.vcf." would overwrite "a.vcf" there and be a file of its own elsewhere.
    const bool holdable = everyPart(rest, [](std::string_view part) {
        return !part.empty() && part.back() != '.' && part.back() != ' ' &&
               part.find_first_of("<>\"|?*") == std::string_view::npos;
    });
    if (!holdable)
        return kUnsafeName;
    canonical.assign(rest);
    std::replace(canonical.begin(), canonical.end(), '\\', '/');
    if (!onlyIn.empty()) {
        if (!isInFolder(canonical, onlyIn))
            return kUnsafeName;
        // "addrbook/x" is the folder "AddrBook" on Windows: there too, whatever the case.
        canonical.replace(0, onlyIn.size(), onlyIn);
        if (!folder && canonical.size() == onlyIn.size())
            return kFileIsFolder;
    }
    return nullptr;
}

std::string localForm(std::string_view utf8Name) {
    std::string s(utf8Name);
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

}  // namespace kondral::zip
