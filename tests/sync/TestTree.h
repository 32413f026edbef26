// Test helpers: a temporary folder that cleans up after itself, and whole folder trees read
// into a map so that two trees compare in one assertion. Paths are UTF-8.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kondral::test {

namespace fs = std::filesystem;

inline fs::path u8(const std::string& utf8) {
    return fs::u8path(utf8);
}

// The program's form of a folder: ends in a separator, as the host's data folder does.
inline std::string asFolder(const fs::path& path) {
    return path.u8string() + "\\";
}

class TempDir {
  public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path candidate =
                fs::temp_directory_path() /
                ("kondral-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
            std::error_code ec;
            if (fs::create_directory(candidate, ec)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary folder");
    }
    ~TempDir() {
        std::error_code ec;
        // Read-only files left by a test would stop the removal on Windows.
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.u8string());
    }
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.u8string());
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file below `root` by its "/"-separated UTF-8 path relative to `root`, with its bytes;
// folders appear with a trailing "/" and no bytes. `skip` names top-level entries to leave out.
inline std::map<std::string, std::string> readTree(const fs::path& root,
                                                   const std::string& skip = "") {
    std::map<std::string, std::string> tree;
    if (!fs::exists(root)) {
        return tree;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).generic_u8string();
        if (!skip.empty() && (name == skip || name.rfind(skip + "/", 0) == 0)) {
            continue;
        }
        if (entry.is_directory()) {
            tree[name + "/"] = "";
        } else {
            tree[name] = readFile(entry.path());
        }
    }
    return tree;
}

// Only the files of a tree (peers differ in whether they store folder entries).
inline std::map<std::string, std::string> filesOf(std::map<std::string, std::string> tree) {
    for (auto it = tree.begin(); it != tree.end();) {
        it = !it->first.empty() && it->first.back() == '/' ? tree.erase(it) : std::next(it);
    }
    return tree;
}

// "" when the trees are equal; otherwise one line per difference, naming the entry (bytes are
// not printed: a failing comparison of big files stays readable).
inline std::string treeDifferences(const std::map<std::string, std::string>& actual,
                                   const std::map<std::string, std::string>& expected) {
    std::string out;
    for (const auto& [name, bytes] : expected) {
        auto it = actual.find(name);
        if (it == actual.end()) {
            out += "missing: " + name + "\n";
        } else if (it->second != bytes) {
            out += "differs: " + name + " (" + std::to_string(it->second.size()) + " bytes, " +
                   std::to_string(bytes.size()) + " expected)\n";
        }
    }
    for (const auto& entry : actual) {
        if (expected.count(entry.first) == 0) {
            out += "unexpected: " + entry.first + "\n";
        }
    }
    return out;
}

// Bytes that deflate cannot shrink much, with every byte value, reproducible.
inline std::string pseudoRandomBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<char>(state >> 23);
    }
    return bytes;
}

}  // namespace kondral::test
