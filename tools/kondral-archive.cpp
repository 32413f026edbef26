// kondral-archive: support and recovery tool. Packs and unpacks an address book exactly as
// the plug-in's upload and download do (same component, same routines) and lists archives.
// Failure boxes go to stderr instead of the screen.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "archive/ZipArchive.h"
#include "base/Exception.h"
#include "platform/CommandLine.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "sync/AddrBookArchive.h"
#include "sync/History.h"

namespace {

using kondral::TZipArchive;

// Printed to stderr for any command line that run does not accept; the list and history columns
// described here are those that listArchive and listHistory print.
const char* const kUsage =
    "usage: kondral-archive pack DATA_FOLDER     build DATA_FOLDER/D2IzeVuve.zip from "
    "DATA_FOLDER/AddrBook\n"
    "       kondral-archive unpack DATA_FOLDER   extract DATA_FOLDER/D2IzeVuve.zip over "
    "DATA_FOLDER\n"
    "       kondral-archive list ARCHIVE         one entry a line: method, compressed and\n"
    "                                            uncompressed size, CRC-32, attributes, name\n"
    "       kondral-archive history [-v] DATA_FOLDER\n"
    "                                            the files a download replaced or removed,\n"
    "                                            one line per apply, newest first: ID, time,\n"
    "                                            number of files (-v: the files below it)\n"
    "       kondral-archive restore DATA_FOLDER ID [NAME...]\n"
    "                                            put the named files (AddrBook/..., all when\n"
    "                                            none is named) of history ID back into\n"
    "                                            AddrBook\n";

// Message boxes carry CR LF line ends; a terminal wants LF.
std::string withoutCarriageReturns(const std::string& text) {
    // Drops every CR, not only those before a LF: "a\r\nb" becomes "a\nb", and a lone "\r"
    // vanishes.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r') {
            out += c;
        }
    }
    return out;
}

// The routines and the host expect the data folder to end in a separator.
std::string asDataFolder(const std::string& arg) {
    return kondral::joinPath(arg, "");
}

// A method not named here prints as its number, e.g. 99 gives "method99", so an unknown method
// still lists.
std::string methodName(std::uint16_t method) {
    switch (method) {
        case 0:
            return "stored";
        case 8:
            return "deflate";
        case 9:
            return "deflate64";
        case 12:
            return "bzip2";
        default:
            return "method" + std::to_string(method);
    }
}

// Five fixed columns, each a letter or '-', so the lines stay aligned: read-only plus archive
// gives "R---A".
std::string attributeLetters(std::uint32_t attributes) {
    namespace pf = kondral::platform;
    std::string letters = "-----";
    if (attributes & pf::faReadOnly)
        letters[0] = 'R';
    if (attributes & pf::faHidden)
        letters[1] = 'H';
    if (attributes & pf::faSystem)
        letters[2] = 'S';
    if (attributes & pf::faDirectory)
        letters[3] = 'D';
    if (attributes & pf::faArchive)
        letters[4] = 'A';
    return letters;
}

// A name as a terminal may show it: control characters (and the backslash that introduces
// their escapes) written as escapes, so that a crafted name cannot move the cursor, clear the
// screen or pass for two lines.
std::string printable(const std::string& name) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is doubled, so a literal "\x0a" in a name prints as "\\x0a" and cannot
        // pass for an escaped byte.
        if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

int listArchive(const std::string& path) {
    TZipArchive zip;
    zip.OpenArchive(path);
    // IsDamaged tells a ZIP without a readable directory from a file that is no ZIP at all; either
    // way the tool names the file on stderr and exits 1.
    if (!zip.IsZipFile()) {
        std::fprintf(
            stderr, "%s: %s\n", path.c_str(),
            zip.IsDamaged() ? "damaged ZIP archive (no readable directory)" : "not a ZIP archive");
        return 1;
    }
    zip.ForEachEntry([](const kondral::TZipEntryInfo& entry) {
        // Method padded to 8, sizes right-aligned in 10, CRC as 8 hex digits, the attribute
        // letters, " E" after them for an encrypted entry, then the escaped name. Each number is
        // cast to unsigned long to match %lu and %lx.
        std::printf("%-8s %10lu %10lu %08lx %s%s %s\n", methodName(entry.method).c_str(),
                    static_cast<unsigned long>(entry.compressedSize),
                    static_cast<unsigned long>(entry.uncompressedSize),
                    static_cast<unsigned long>(entry.crc32),
                    attributeLetters(entry.externalAttributes).c_str(),
                    entry.encrypted() ? " E" : "", printable(entry.name).c_str());
    });
    zip.CloseArchive();
    return 0;
}

int listHistory(const std::string& dataFolder, bool verbose) {
    for (const auto& h : kondral::sync::ListHistory(dataFolder)) {
        TZipArchive zip;
        std::vector<std::string> names;
        // An unreadable history archive is reported on stderr but still gets its line, with the
        // count of file names read before the failure, and the command still exits 0.
        try {
            zip.OpenArchive(h.path);
            for (const auto& entry : zip.Entries()) {
                // Folder entries are left out of the count and of the -v listing.
                if (!entry.folder())
                    names.push_back(entry.name);
            }
            zip.CloseArchive();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", h.path.c_str(),
                         withoutCarriageReturns(kondral::describeError(e)).c_str());
        }
        std::printf("%s\t%s\t%zu\n", h.id.c_str(), h.time.c_str(), names.size());
        for (std::size_t i = 0; verbose && i < names.size(); ++i)
            std::printf("\t%s\n", printable(names[i]).c_str());
    }
    return 0;
}

int run(const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "history") {
        // Accepts "history DIR" and "history -v DIR", and args.back() is the folder in both.
        // "history DIR -v" has size 3 but args[1] is not "-v", so it gets the usage.
        const bool verbose = args.size() == 3 && args[1] == "-v";
        if (args.size() != 2 && !verbose) {
            std::fputs(kUsage, stderr);
            return 1;
        }
        return listHistory(asDataFolder(args.back()), verbose);
    }
    if (!args.empty() && args[0] == "restore") {
        if (args.size() < 3) {
            std::fputs(kUsage, stderr);
            return 1;
        }
        // Names start after the ID; none named gives an empty list, which the usage says restores
        // all. Each returned name is printed escaped.
        const std::vector<std::string> names(args.begin() + 3, args.end());
        for (const auto& name :
             kondral::sync::RestoreHistory(asDataFolder(args[1]), args[2], names))
            std::printf("%s\n", printable(name).c_str());
        return 0;
    }
    // The remaining commands take exactly one argument.
    if (args.size() != 2) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    const std::string& command = args[0];
    if (command == "list") {
        return listArchive(args[1]);
    }
    if (command != "pack" && command != "unpack") {
        std::fputs(kUsage, stderr);
        return 1;
    }
    // Configured as the plug-in's data module configures its component.
    TZipArchive zip;
    zip.SetCompressionType(kondral::TZipCompressionType::ctMaximum);
    const std::string dataFolder = asDataFolder(args[1]);
    if (command == "pack") {
        // Exits 0 only when PackAddrBook returns true.
        return kondral::PackAddrBook(zip, dataFolder, kondral::addrBookFolder(dataFolder)) ? 0 : 1;
    }
    // The data folder is passed twice, once as the archive's folder and once as the place to
    // extract into.
    switch (kondral::UnpackAddrBook(zip, dataFolder, dataFolder)) {
        case kondral::UnpackResult::Extracted:
            return 0;
        case kondral::UnpackResult::NotZipFile:
            std::fprintf(stderr, "%s: not a ZIP archive; nothing extracted\n",
                         kondral::archivePath(dataFolder).c_str());
            return 1;
        case kondral::UnpackResult::Failed:
            break;
    }
    // Failed adds no line here and exits 1.
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Set before any command runs, so every message box goes to stderr as text and is answered
    // with OK, and the tool never waits on a dialog.
    kondral::platform::setMessageBoxInterceptor(
        [](const std::string& text, const std::string&, unsigned, void*) {
            std::fprintf(stderr, "%s\n", withoutCarriageReturns(text).c_str());
            return kondral::platform::kIdOk;
        });
    try {
        // An exception escaping any command ends the tool with its described text on stderr and
        // exit code 1.
        return run(kondral::platform::commandLineArguments(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", withoutCarriageReturns(kondral::describeError(e)).c_str());
        return 1;
    }
}
