// An archive as a server may hand it over: the end-record search, the central directory, the
// local headers (or the scan of them when there is no directory), and extraction of every
// entry into a folder of a scratch tree.
// Checks: nothing is ever written outside the target folder; a refused extraction leaves the
// target as it was; a successful one leaves exactly the archive's files, each of its size,
// and a second extraction over a copy in which one file was changed restores it exactly.
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "FuzzSupport.h"
#include "archive/ZipArchive.h"
#include "archive/ZipNames.h"
#include "base/Exception.h"
#include "platform/Files.h"

using namespace kondral;
namespace fs = std::filesystem;

namespace {

// Extraction writes files: archives that unpack to more than this are listed but not
// extracted, so that every run stays fast (the product's own limit is far higher).
constexpr std::uint64_t kExtractLimit = 16u << 20;

struct Scratch {
    fs::path root;  // holds only the archive and "box"; "box" holds only "target"
    fs::path archive, box, target;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "kondral-fuzz-zip-XXXXXX").string();
        fuzzCheck(::mkdtemp(pattern.data()) != nullptr);
        root = pattern;
        archive = root / "archive.zip";
        box = root / "box";
        target = box / "target";
        fs::create_directories(target);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

// Names as Windows compares them (a folder is spelt as it first appears in the archive).
std::string folded(const std::string& name) {
    return zip::nameKey(name);
}

// Every path below `folder`, relative, with the size of each file (-1 for folders).
std::map<std::string, std::int64_t> listTree(const fs::path& folder) {
    std::map<std::string, std::int64_t> tree;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
        const bool isFile = it->is_regular_file();
        fuzzCheck(isFile || it->is_directory());  // no links, no devices
        tree[fs::relative(it->path(), folder).string()] =
            isFile ? std::int64_t(it->file_size()) : -1;
    }
    return tree;
}

// Every file below `folder` with its bytes.
std::map<std::string, std::string> readTree(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
        if (!it->is_regular_file())
            continue;
        std::string bytes;
        if (std::FILE* f = std::fopen(it->path().c_str(), "rb")) {
            char buffer[65536];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
                bytes.append(buffer, n);
            std::fclose(f);
        }
        files[fs::relative(it->path(), folder).string()] = std::move(bytes);
    }
    return files;
}

// A local change the next extraction has to undo: one more byte in the first file.
void changeOneFile(const fs::path& folder) {
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
        if (!it->is_regular_file())
            continue;
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add);
        std::FILE* f = std::fopen(it->path().c_str(), "ab");
        fuzzCheck(f != nullptr);
        std::fputc('!', f);
        std::fclose(f);
        return;
    }
}

void checkNothingOutside(const Scratch& s) {
    for (const auto& entry : fs::directory_iterator(s.root))
        fuzzCheck(entry.path() == s.archive || entry.path() == s.box);
    for (const auto& entry : fs::directory_iterator(s.box))
        fuzzCheck(entry.path() == s.target);
}

void emptyTarget(const Scratch& s) {
    for (const auto& entry : fs::directory_iterator(s.target)) {
        std::error_code ec;
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(entry.path(), ec);
        fuzzCheck(!ec);
    }
}

bool extract(TZipArchive& zip, const Scratch& s) {
    try {
        zip.ExtractAllTo(s.target.string());
        return true;
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Scratch& s = scratch();
    {
        platform::File file;
        fuzzCheck(file.open(s.archive.string(), platform::FileAccess::Write,
                            platform::FileDisposition::CreateAlways,
                            platform::FileShare::None) == platform::FileStatus::Ok);
        fuzzCheck(size == 0 || file.write(data, size));
        fuzzCheck(file.close());
    }

    TZipArchive zip;
    zip.OpenArchive(s.archive.string());
    if (!zip.IsZipFile()) {
        fuzzCheck(zip.Entries().empty());
        return 0;
    }
    const std::vector<TZipEntryInfo> entries = zip.Entries();
    std::uint64_t total = 0;
    std::map<std::string, std::int64_t> expected;
    for (const TZipEntryInfo& e : entries) {
        total += e.uncompressedSize;
        const std::string name = folded(e.name);
        if (!e.folder() && !name.empty() && name.back() != '/')
            expected[name] = e.uncompressedSize;
    }
    if (total > kExtractLimit)
        return 0;

    const bool extracted = extract(zip, s);
    checkNothingOutside(s);
    const auto tree = listTree(s.target);
    if (!extracted) {
        fuzzCheck(tree.empty());
        return 0;
    }
    std::size_t files = 0;
    for (const auto& [path, fileSize] : tree)
        files += fileSize >= 0;
    fuzzCheck(files == expected.size());
    for (const auto& [name, fileSize] : expected) {
        bool found = false;
        for (const auto& [path, onDisk] : tree)
            found = found || (folded(path) == name && onDisk == fileSize);
        fuzzCheck(found);
    }
    // Again over what it wrote, one file changed since: that file is put back as it was.
    const auto contents = readTree(s.target);
    changeOneFile(s.target);
    fuzzCheck(extract(zip, s));
    checkNothingOutside(s);
    fuzzCheck(listTree(s.target) == tree);
    fuzzCheck(readTree(s.target) == contents);
    emptyTarget(s);
    return 0;
}
