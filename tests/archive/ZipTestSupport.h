// Test helpers: the folder helpers in the archive tests' terms, and a tiny writer of fixture
// archives that can break any rule.
#pragma once

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../sync/TestTree.h"
#include "platform/Files.h"

namespace ztest {

namespace pf = kondral::platform;

// The folder helpers of every test (sync/TestTree.h), with the string paths and the marks
// (folders as "<dir>", read-only files with " [ro]") that the archive tests compare.
inline void writeFile(const std::string& path, const std::string& bytes) {
    kondral::test::writeFile(kondral::test::u8(path), bytes);
}

inline std::string readFile(const std::string& path) {
    if (!pf::exists(path))
        return "<missing>";
    return kondral::test::readFile(kondral::test::u8(path));
}

// Everything below `root`: relative path ("/" separators) -> content ("<dir>" for folders),
// with " [ro]" appended for read-only files.
inline std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& [name, bytes] : kondral::test::readTree(kondral::test::u8(root))) {
        if (name.back() == '/') {
            out[name] = "<dir>";
            continue;
        }
        const auto info = pf::fileInfo(root + "/" + name);
        const bool readOnly = info && (info->attributes & pf::faReadOnly) != 0;
        out[name] = bytes + (readOnly ? " [ro]" : "");
    }
    return out;
}

// A fresh folder for one test, removed afterwards.
class TempDir {
  public:
    TempDir() : path_(dir_.path().u8string()) {}
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  private:
    kondral::test::TempDir dir_;
    std::string path_;
};

inline std::uint32_t crcOf(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline std::string rawDeflate(const std::string& data, int level = 9) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string inflateRaw(const std::string& data, std::size_t size) {
    z_stream z{};
    inflateInit2(&z, -15);
    std::string out(size, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "<inflate failed>";
}

inline std::string bzip2(const std::string& data) {
    std::string out(data.size() + data.size() / 100 + 700, '\0');
    unsigned size = static_cast<unsigned>(out.size());
    BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                             static_cast<unsigned>(data.size()), 9, 0, 0);
    out.resize(size);
    return out;
}

inline void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
inline std::uint16_t get16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s.at(at)) |
                                      (static_cast<unsigned char>(s.at(at + 1)) << 8));
}
inline std::uint32_t get32(const std::string& s, std::size_t at) {
    return get16(s, at) | (static_cast<std::uint32_t>(get16(s, at + 2)) << 16);
}

// One entry of a fixture archive. By default a valid deflated file; every field can be bent.
struct FixtureEntry {
    FixtureEntry(std::string n, std::string c, std::uint16_t m = 8, std::uint16_t f = 0,
                 std::uint32_t a = 0x20)
        : name(std::move(n)), content(std::move(c)), method(m), flags(f), attributes(a) {}

    std::string name;  // bytes as stored
    std::string content;
    std::uint16_t method = 8;
    std::uint16_t flags = 0;
    std::uint32_t attributes = 0x20;
    // Overrides; when unset, the true values.
    std::optional<std::string> data;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint32_t> usize;
    std::optional<std::uint32_t> localSignature;
    // Streamed as Info-ZIP does to a pipe: flag bit 3, the local header's CRC and sizes 0 and
    // a data descriptor after the data.
    bool streamed = false;
    // A central header only, pointing at the local entry of the entry with this index.
    int aliasOf = -1;
};

struct FixtureOptions {
    bool withCentralDirectory = true;
    bool withEndRecord = true;
    std::string comment;
    std::optional<std::uint16_t> entryCount;
};

inline std::string buildArchive(const std::vector<FixtureEntry>& entries,
                                const FixtureOptions& options = {}) {
    std::string out;
    std::string central;
    std::vector<std::uint32_t> offsets;
    for (const auto& e : entries) {
        std::string data = e.data           ? *e.data
                           : e.method == 8  ? rawDeflate(e.content)
                           : e.method == 12 ? bzip2(e.content)
                                            : e.content;
        const std::uint32_t crc = e.crc ? *e.crc : crcOf(e.content);
        const std::uint32_t usize =
            e.usize ? *e.usize : static_cast<std::uint32_t>(e.content.size());
        const std::uint16_t flags = static_cast<std::uint16_t>(e.flags | (e.streamed ? 8 : 0));
        auto offset = static_cast<std::uint32_t>(out.size());
        if (e.aliasOf >= 0) {
            offset = offsets.at(static_cast<std::size_t>(e.aliasOf));
        } else {
            put32(out, e.localSignature ? *e.localSignature : 0x04034B50);
            put16(out, 20);
            put16(out, flags);
            put16(out, e.method);
            put32(out, 0x5A2B6000);
            put32(out, e.streamed ? 0 : crc);
            put32(out, e.streamed ? 0 : static_cast<std::uint32_t>(data.size()));
            put32(out, e.streamed ? 0 : usize);
            put16(out, static_cast<unsigned>(e.name.size()));
            put16(out, 0);
            out += e.name;
            out += data;
            if (e.streamed) {
                put32(out, 0x08074B50);
                put32(out, crc);
                put32(out, static_cast<std::uint32_t>(data.size()));
                put32(out, usize);
            }
        }
        offsets.push_back(offset);

        put32(central, 0x02014B50);
        put16(central, 20);
        put16(central, 20);
        put16(central, flags);
        put16(central, e.method);
        put32(central, 0x5A2B6000);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(data.size()));
        put32(central, usize);
        put16(central, static_cast<unsigned>(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, e.attributes);
        put32(central, offset);
        central += e.name;
    }
    const auto centralOffset = static_cast<std::uint32_t>(out.size());
    if (options.withCentralDirectory)
        out += central;
    if (options.withEndRecord) {
        const std::uint16_t count =
            options.entryCount ? *options.entryCount : static_cast<std::uint16_t>(entries.size());
        put32(out, 0x06054B50);
        put16(out, 0);
        put16(out, 0);
        put16(out, count);
        put16(out, count);
        put32(out, static_cast<std::uint32_t>(central.size()));
        put32(out, centralOffset);
        put16(out, static_cast<unsigned>(options.comment.size()));
        out += options.comment;
    }
    return out;
}

}  // namespace ztest
