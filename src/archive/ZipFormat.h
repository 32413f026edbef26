// The ZIP records: local header, central header, end record; a bounded little-endian reader
// and the writers that lay the records out byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kondral::zip {

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
// ZIP64 records: not read, but they mark a file as an archive.
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
// The end record counts entries in 16 bits.
constexpr std::size_t kMaxEntries = 0xFFFF;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodBzip2 = 12;

// Reads little-endian fields from a byte range. Running past the end fails the reader for
// good; every value read after that is 0, so callers check ok() once after a record.
class ByteReader {
  public:
    ByteReader(const void* data, std::size_t size)
        : data_(static_cast<const unsigned char*>(data)), size_(size) {}

    std::uint16_t u16() {
        if (!take(2))
            return 0;
        return static_cast<std::uint16_t>(data_[pos_ - 2] | (data_[pos_ - 1] << 8));
    }
    std::uint32_t u32() {
        if (!take(4))
            return 0;
        const unsigned char* p = data_ + pos_ - 4;
        return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }
    // Checked against the bytes left before anything is allocated.
    std::string bytes(std::size_t count) {
        if (!take(count))
            return {};
        return std::string(reinterpret_cast<const char*>(data_ + pos_ - count), count);
    }
    void skip(std::size_t count) { take(count); }

    bool ok() const { return ok_; }
    std::size_t offset() const { return pos_; }
    std::size_t left() const { return size_ - pos_; }

  private:
    bool take(std::size_t count) {
        if (!ok_ || count > size_ - pos_) {
            ok_ = false;
            return false;
        }
        pos_ += count;
        return true;
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

inline void putU16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

inline void putU32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>(value >> shift));
}

inline void storeU32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The fields that the local and central headers share.
struct EntryFields {
    std::uint16_t versionMadeBy = 20;
    std::uint16_t versionNeeded = 20;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t dosDateTime = 0;  // DOS date high, DOS time low
    std::uint32_t crc32 = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint16_t diskStart = 0;
    std::uint16_t internalAttributes = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t localOffset = 0;
};

struct EndRecord {
    std::uint16_t diskNumber = 0;
    std::uint16_t centralDisk = 0;
    std::uint16_t entriesOnDisk = 0;
    std::uint16_t totalEntries = 0;
    std::uint32_t centralSize = 0;
    std::uint32_t centralOffset = 0;
    std::uint16_t commentLength = 0;
};

// Offsets inside a local header of the fields written after the data is known.
constexpr std::size_t kLocalMethodOffset = 8;
constexpr std::size_t kLocalCrcOffset = 14;

inline void appendLocalHeader(std::string& out, const EntryFields& f, const std::string& name) {
    putU32(out, kLocalSignature);
    putU16(out, f.versionNeeded);
    putU16(out, f.flags);
    putU16(out, f.method);
    putU32(out, f.dosDateTime);
    putU32(out, f.crc32);
    putU32(out, f.compressedSize);
    putU32(out, f.uncompressedSize);
    putU16(out, static_cast<std::uint16_t>(name.size()));
    putU16(out, 0);
    out += name;
}

inline void appendCentralHeader(std::string& out, const EntryFields& f, const std::string& name,
                                const std::string& extra, const std::string& comment) {
    putU32(out, kCentralSignature);
    putU16(out, f.versionMadeBy);
    putU16(out, f.versionNeeded);
    putU16(out, f.flags);
    putU16(out, f.method);
    putU32(out, f.dosDateTime);
    putU32(out, f.crc32);
    putU32(out, f.compressedSize);
    putU32(out, f.uncompressedSize);
    putU16(out, static_cast<std::uint16_t>(name.size()));
    putU16(out, static_cast<std::uint16_t>(extra.size()));
    putU16(out, static_cast<std::uint16_t>(comment.size()));
    putU16(out, f.diskStart);
    putU16(out, f.internalAttributes);
    putU32(out, f.externalAttributes);
    putU32(out, f.localOffset);
    out += name;
    out += extra;
    out += comment;
}

inline void appendEndRecord(std::string& out, const EndRecord& e) {
    putU32(out, kEndSignature);
    putU16(out, e.diskNumber);
    putU16(out, e.centralDisk);
    putU16(out, e.entriesOnDisk);
    putU16(out, e.totalEntries);
    putU32(out, e.centralSize);
    putU32(out, e.centralOffset);
    putU16(out, e.commentLength);
}

// Reads the 46 fixed bytes after the signature has been checked by the caller; fills `f` and
// returns the three variable lengths.
struct CentralLengths {
    std::uint16_t name = 0;
    std::uint16_t extra = 0;
    std::uint16_t comment = 0;
};

inline CentralLengths readCentralFixed(ByteReader& r, EntryFields& f) {
    CentralLengths len;
    f.versionMadeBy = r.u16();
    f.versionNeeded = r.u16();
    f.flags = r.u16();
    f.method = r.u16();
    f.dosDateTime = r.u32();
    f.crc32 = r.u32();
    f.compressedSize = r.u32();
    f.uncompressedSize = r.u32();
    len.name = r.u16();
    len.extra = r.u16();
    len.comment = r.u16();
    f.diskStart = r.u16();
    f.internalAttributes = r.u16();
    f.externalAttributes = r.u32();
    f.localOffset = r.u32();
    return len;
}

// Local header after its signature: fills the shared fields, returns name and extra lengths.
inline CentralLengths readLocalFixed(ByteReader& r, EntryFields& f) {
    CentralLengths len;
    f.versionNeeded = r.u16();
    f.flags = r.u16();
    f.method = r.u16();
    f.dosDateTime = r.u32();
    f.crc32 = r.u32();
    f.compressedSize = r.u32();
    f.uncompressedSize = r.u32();
    len.name = r.u16();
    len.extra = r.u16();
    return len;
}

inline EndRecord readEndRecord(ByteReader& r) {
    EndRecord e;
    r.skip(4);
    e.diskNumber = r.u16();
    e.centralDisk = r.u16();
    e.entriesOnDisk = r.u16();
    e.totalEntries = r.u16();
    e.centralSize = r.u32();
    e.centralOffset = r.u32();
    e.commentLength = r.u16();
    return e;
}

}  // namespace kondral::zip
