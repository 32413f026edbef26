// Entry names. All processing happens in UTF-8, where a 0x5C byte is always "\" (in code page
// 932 it may be the second byte of a double-byte character); code page 932 is only the form
// the names take inside the archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kondral::zip {

bool isSeparator(char c);
// `path` without separators at its end; a lone separator (the root) stays.
std::string withoutTrailingSeparators(std::string path);

// `path` relative to `root`: the root is removed when the path starts with it (ignoring ASCII
// case and treating "\" and "/" alike), then one leading separator. Otherwise the path whole.
std::string relativeName(std::string_view path, std::string_view root);

// Archive form: "/" separators, no drive letter, no server and share of a network path, no
// leading separator.
std::string archiveForm(std::string_view name);

// Key for comparing names as Windows does: letters folded to lower case (Latin, Greek,
// Cyrillic, full-width Latin), "\\" taken as "/".
std::string nameKey(std::string_view name);

// The bytes stored for `utf8Name`: code page 932 when it can hold the name, else the UTF-8
// bytes with general-purpose bit 11 added to `flags`.
std::string encodeName(const std::string& utf8Name, std::uint16_t& flags);

// The UTF-8 name for stored bytes: UTF-8 with bit 11, or from a Unix or macOS archiver when the
// bytes are valid UTF-8; code page 932 otherwise.
std::string decodeName(const std::string& stored, std::uint16_t flags, std::uint16_t versionMadeBy);

// True when extracting `utf8Name` below a folder stays inside that folder: no ".." part, no
// leading separator, no drive letter or stream name (":"), no control characters, no part
// that Windows takes for a device ("CON", "aux.vcf", "LPT1"...), not empty.
bool isSafeName(std::string_view utf8Name);

// True when `utf8Name` is the folder `folder` (a relative name) or lies in it; ASCII case and
// the two separators do not count.
bool isInFolder(std::string_view utf8Name, std::string_view folder);

// Why a name cannot be extracted, as the message's start; null when it can.
constexpr const char* kUnsafeName = "Unsafe file name in archive";
constexpr const char* kFileIsFolder = "File name in archive is also a folder";
// Checks one entry's name against the rules every system's extraction follows, so that the
// same archive gives the same result on Windows and elsewhere: safe (isSafeName), no part
// Windows cannot hold ("<>\"|?*", a trailing dot or blank, an empty part), inside `onlyIn`
// when one is given and not a file of that name. On success `canonical` is the name with "/"
// separators, no trailing one, and `onlyIn` spelt as given.
const char* extractionProblem(std::string_view name, bool folder, std::string_view onlyIn,
                              std::string& canonical);

// A name as a local relative path with "\" separators.
std::string localForm(std::string_view utf8Name);

}  // namespace kondral::zip
