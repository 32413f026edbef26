// The directory without an in-memory list: walking central headers from the archive file and
// the batch's spool, reading one header at a known place, and the hash index of names.
#include <algorithm>
#include <cstring>

#include "archive/ZipArchiveImpl.h"
#include "archive/ZipNames.h"
#include "base/Exception.h"

namespace kondral {

namespace {

// The fixed part of a central header: its fields and the three variable lengths.
bool parseFixed(const unsigned char* fixed, ZipEntry& e, zip::CentralLengths& len) {
    // The buffer holds exactly one fixed central header; a wrong signature returns false, which
    // every caller treats as a read failure.
    zip::ByteReader reader(fixed, zip::kCentralSize);
    if (reader.u32() != zip::kCentralSignature)
        return false;
    len = zip::readCentralFixed(reader, e.fields);
    return reader.ok();
}

// Splits the variable part and decodes the name.
void takeVariable(const char* variable, const zip::CentralLengths& len, ZipEntry& e) {
    // The variable part is the name, the extra field and the comment, back to back: with a 5-byte
    // name and a 9-byte extra field, the extra starts at 5 and the comment at 14.
    e.storedName.assign(variable, len.name);
    e.extra.assign(variable + len.name, len.extra);
    e.comment.assign(variable + len.name + len.extra, len.comment);
    e.name = zip::decodeName(e.storedName, e.fields.flags, e.fields.versionMadeBy);
}

// The name alone: extra field and comment are skipped by the caller.
void takeName(const char* name, const zip::CentralLengths& len, ZipEntry& e) {
    e.storedName.assign(name, len.name);
    // Cleared because callers reuse one ZipEntry across calls, and it must not keep the previous
    // entry's extra field or comment.
    e.extra.clear();
    e.comment.clear();
    e.name = zip::decodeName(e.storedName, e.fields.flags, e.fields.versionMadeBy);
}

std::size_t variableSize(const zip::CentralLengths& len) {
    // Summed in size_t from the first term on, so the three lengths add without narrowing.
    return std::size_t{len.name} + len.extra + len.comment;
}

}  // namespace

// Sequential reads of a file region, through a 64 KiB buffer, never past the region's end.
class ZipEntryCursor::Region {
  public:
    // Nothing is read yet: with an empty buffer, pos_ equals buffer_.size(), so the first read
    // refills.
    Region(File& file, std::uint64_t start, std::uint64_t size)
        : file_(file), next_(start), left_(size) {}

    // False (for good) when the region or the file ends first.
    bool read(void* out, std::size_t size) {
        auto* dst = static_cast<char*>(out);
        while (size > 0) {
            if (pos_ == buffer_.size() && !refill())
                return false;
            // Copies what the buffer still has, refilling as needed: 100 bytes wanted with 30
            // buffered copies 30, refills, then copies 70.
            const std::size_t n = std::min(size, buffer_.size() - pos_);
            std::memcpy(dst, buffer_.data() + pos_, n);
            pos_ += n;
            consumed_ += n;
            dst += n;
            size -= n;
        }
        return true;
    }
    // Moves past `size` bytes without reading them (an extra field or a comment).
    bool skip(std::uint64_t size) {
        // Inside the buffer only pos_ moves; beyond it, the rest of the buffer is dropped and the
        // file offset jumps without reading. With 10 buffered and 70000 to skip, next_ advances
        // 69990.
        const std::uint64_t buffered = buffer_.size() - pos_;
        if (size <= buffered) {
            pos_ += static_cast<std::size_t>(size);
        } else {
            const std::uint64_t beyond = size - buffered;
            // A skip past the region's end fails with nothing changed.
            if (beyond > left_)
                return false;
            next_ += beyond;
            left_ -= beyond;
            pos_ = buffer_.size();
        }
        // consumed_ counts skipped bytes too, so it stays the region-relative offset that nextFrom
        // uses for each header's location.
        consumed_ += size;
        return true;
    }
    std::uint64_t consumed() const { return consumed_; }

  private:
    bool refill() {
        // Reads one chunk, or less at the region's end; zero bytes left means the region is
        // exhausted.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, zip::kChunkSize));
        if (n == 0)
            return false;
        buffer_.resize(n);
        if (file_.readAt(next_, buffer_.data(), n) != static_cast<std::int64_t>(n))
            return false;
        next_ += n;
        left_ -= n;
        pos_ = 0;
        return true;
    }

    File& file_;
    // next_ is the file offset of the first byte not yet buffered, and left_ is how much of the
    // region lies from there on.
    std::uint64_t next_;
    std::uint64_t left_;
    std::string buffer_;
    std::size_t pos_ = 0;
    std::uint64_t consumed_ = 0;
};

// Builds an entry from a local header at `at`, for archives walked without a directory, and sets
// `next` to the offset just past its data, where the following header is expected.
bool readLocalEntry(File& file, std::uint64_t at, std::uint64_t limit, ZipEntry& e,
                    std::uint64_t& next, bool withExtra) {
    unsigned char fixed[zip::kLocalSize];
    // at > limit is tested first, so limit - at cannot wrap.
    if (at > limit || limit - at < zip::kLocalSize ||
        file.readAt(at, fixed, sizeof fixed) != static_cast<std::int64_t>(sizeof fixed)) {
        return false;
    }
    zip::ByteReader reader(fixed, sizeof fixed);
    if (reader.u32() != zip::kLocalSignature)
        return false;
    e.fields = zip::EntryFields{};
    const zip::CentralLengths len = zip::readLocalFixed(reader, e.fields);
    // With at 1000, an 8-byte name, no extra field and 500 compressed bytes, next is 1000 +
    // kLocalSize + 8 + 500.
    const std::uint64_t dataStart = at + zip::kLocalSize + len.name + len.extra;
    next = dataStart + e.fields.compressedSize;
    // The offset must fit the 32-bit localOffset it is stored in.
    if (!reader.ok() || next > limit || at > 0xFFFFFFFFu)
        return false;
    // The name (and the extra field only when asked for: it is up to 64 KB an entry).
    const std::size_t wanted = len.name + (withExtra ? len.extra : 0);
    e.storedName.resize(wanted);
    if (wanted > 0 && file.readAt(at + zip::kLocalSize, e.storedName.data(), wanted) !=
                          static_cast<std::int64_t>(wanted)) {
        return false;
    }
    // When the extra field was not read, `wanted` equals the name's length, so `extra` comes out
    // empty.
    e.extra.assign(e.storedName, len.name, std::string::npos);
    e.storedName.resize(len.name);
    e.comment.clear();
    // A fixed value, since a local header has no "made by" field.
    e.fields.versionMadeBy = 20;
    e.fields.localOffset = static_cast<std::uint32_t>(at);
    // No attributes are stored locally: a trailing '/' makes it a folder, anything else a plain
    // file.
    e.fields.externalAttributes = (!e.storedName.empty() && e.storedName.back() == '/')
                                      ? platform::faDirectory
                                      : platform::faArchive;
    e.name = zip::decodeName(e.storedName, e.fields.flags, e.fields.versionMadeBy);
    e.location = {ZipLocation::In::Archive, at};
    return true;
}

ZipEntryCursor::ZipEntryCursor(TZipArchive::Impl& impl, bool withExtras)
    : impl_(impl), withExtras_(withExtras) {
    // For anything but a zip, both regions stay null, so next() returns false at once.
    if (!impl.isZip)
        return;
    archiveLeft_ = impl.end.entriesOnDisk;
    if (impl.directory == ZipDirectory::Central) {
        // Clamped so the region's size cannot wrap when the recorded directory offset lies past
        // the end; the region is then empty and the first read fails.
        const std::uint64_t offset =
            std::min<std::uint64_t>(impl.end.centralOffset, impl.endPosition);
        archive_ = std::make_unique<Region>(impl.stream, offset, impl.endPosition - offset);
    }
    if (impl.batch && impl.batch->added > 0) {
        // Region reads the spool's file directly, so buffered headers must reach the file first.
        impl.batch->spool.flush();
        spoolLeft_ = impl.batch->added;
        spool_ = std::make_unique<Region>(impl.batch->spool.file(), 0, impl.batch->spool.size());
    }
}

ZipEntryCursor::~ZipEntryCursor() = default;

bool ZipEntryCursor::nextFrom(Region& region, std::uint64_t& left, ZipLocation::In in,
                              std::uint64_t base, ZipEntry& e) {
    while (left > 0) {
        // Counted down before reading; a header that cannot be read raises rather than being
        // skipped.
        --left;
        // The header's offset: the region's base plus what has been read or skipped so far.
        e.location = {in, base + region.consumed()};
        unsigned char fixed[zip::kCentralSize];
        zip::CentralLengths len;
        if (!region.read(fixed, sizeof fixed) || !parseFixed(fixed, e, len))
            throw Exception("Cannot read file " + impl_.fileName);
        if (withExtras_) {
            variable_.resize(variableSize(len));
            if (!region.read(variable_.data(), variable_.size()))
                throw Exception("Cannot read file " + impl_.fileName);
            takeVariable(variable_.data(), len, e);
        } else {
            // Without extras only the name is kept; the extra field and comment are skipped in
            // place.
            variable_.resize(len.name);
            if (!region.read(variable_.data(), variable_.size()) ||
                !region.skip(std::uint64_t{len.extra} + len.comment)) {
                throw Exception("Cannot read file " + impl_.fileName);
            }
            takeName(variable_.data(), len, e);
        }
        // Entries removed in this session are looked up by location and passed over; the loop goes
        // on to the next.
        if (impl_.removed.empty() || impl_.removed.count(e.location) == 0)
            return true;
    }
    return false;
}

// The local headers again, one at a time: nothing of them is kept, so a scanned archive
// costs no more memory than one with a directory.
bool ZipEntryCursor::nextScanned(ZipEntry& e) {
    while (archiveLeft_ > 0) {
        --archiveLeft_;
        // scanAt_ is both where this header is read and, on return, where the next one starts.
        if (!readLocalEntry(impl_.stream, scanAt_, impl_.endPosition, e, scanAt_, withExtras_))
            throw Exception("Cannot read file " + impl_.fileName);
        if (impl_.removed.empty() || impl_.removed.count(e.location) == 0)
            return true;
    }
    return false;
}

bool ZipEntryCursor::next(ZipEntry& e) {
    // Archive entries come first and the batch's spool last, so when find builds its index, an
    // added entry replaces an older one of the same name.
    if (impl_.isZip && impl_.directory == ZipDirectory::Scanned) {
        if (nextScanned(e))
            return true;
    } else if (archive_ && nextFrom(*archive_, archiveLeft_, ZipLocation::In::Archive,
                                    impl_.end.centralOffset, e)) {
        return true;
    }
    return spool_ && nextFrom(*spool_, spoolLeft_, ZipLocation::In::Spool, 0, e);
}

// --- Impl's directory half

std::uint64_t TZipArchive::Impl::entryCount() const {
    // Entries removed in this session are still counted, so this is an upper bound; it serves as a
    // reserve size and a limit.
    return std::uint64_t{end.entriesOnDisk} + (batch ? batch->added : 0);
}

bool TZipArchive::Impl::readEntryAt(const ZipLocation& location, ZipEntry& e) {
    // Without a directory, the local header at the location is all there is to read.
    if (location.in == ZipLocation::In::Archive && directory == ZipDirectory::Scanned) {
        std::uint64_t next = 0;
        return readLocalEntry(stream, location.offset, endPosition, e, next, false);
    }
    const auto read = [&](std::uint64_t at, void* out, std::size_t size) {
        if (location.in == ZipLocation::In::Spool)
            return batch && batch->spool.readAt(at, out, size);
        return stream.readAt(at, out, size) == static_cast<std::int64_t>(size);
    };
    unsigned char fixed[zip::kCentralSize];
    zip::CentralLengths len;
    if (!read(location.offset, fixed, sizeof fixed) || !parseFixed(fixed, e, len))
        return false;
    // Only the name is read: find and put compare nothing else.
    std::string name(len.name, '\0');
    if (!read(location.offset + zip::kCentralSize, name.data(), name.size()))
        return false;
    takeName(name.data(), len, e);
    e.location = location;
    return true;
}

ZipLocation* TZipArchive::Impl::find(const std::string& archiveName) {
    // Built on the first lookup by walking the whole directory once; later additions are recorded
    // by index().
    if (!indexed) {
        byName.clear();
        byName.reserve(static_cast<std::size_t>(entryCount()));
        ZipEntryCursor cursor(*this);
        ZipEntry e;
        while (cursor.next(e)) {
            // Of two entries of one name, the later one is found (it is the one extracted
            // last).
            put(e.name, e.location);
        }
        indexed = true;
    }
    const std::string key = zip::nameKey(archiveName);
    ZipEntry probe;
    // The table keeps only hashes and locations, so each candidate's header is read to confirm its
    // key; hash collisions never give a false match.
    return byName.find(ZipNameIndex::hash(key), [&](const ZipLocation& location) {
        return readEntryAt(location, probe) && zip::nameKey(probe.name) == key;
    });
}

void TZipArchive::Impl::index(const std::string& archiveName, const ZipLocation& location) {
    // Before the first find nothing is recorded; the walk that builds the index will see this
    // entry anyway.
    if (indexed)
        put(archiveName, location);
}

void TZipArchive::Impl::put(const std::string& archiveName, const ZipLocation& location) {
    const std::string key = zip::nameKey(archiveName);
    ZipEntry probe;
    const std::uint64_t h = ZipNameIndex::hash(key);
    // Same-key lookup first: an existing name has its location replaced instead of getting a
    // second slot.
    ZipLocation* slot = byName.find(h, [&](const ZipLocation& at) {
        return readEntryAt(at, probe) && zip::nameKey(probe.name) == key;
    });
    if (slot != nullptr) {
        *slot = location;
    } else {
        byName.insert(h, location);
    }
}

// --- ZipNameIndex

std::uint64_t ZipNameIndex::hash(const std::string& archiveName) {
    // FNV-1a over the name's key (already folded).
    std::uint64_t h = 0xCBF29CE484222325u;
    for (const char c : archiveName) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001B3u;
    }
    // A hash of 0 marks an empty slot, so a name hashing to 0 is stored as 1.
    return h == 0 ? 1 : h;
}

void ZipNameIndex::clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    used_ = 0;
}

void ZipNameIndex::reserve(std::size_t count) {
    // At most three slots in four used: probes stay short, and the table small.
    std::size_t size = 16;
    // Powers of two from 16, kept at most three quarters full: for 100 names, 128 holds only 96,
    // so 256 slots.
    while (size / 4 * 3 < count)
        size *= 2;
    // Never shrinks; a larger table is filled by re-inserting every used slot, with used_ counted
    // again.
    if (size <= slots_.size())
        return;
    std::vector<Slot> old(size);
    old.swap(slots_);
    used_ = 0;
    for (const Slot& s : old) {
        if (s.hash != 0)
            insert(s.hash, s.location);
    }
}

void ZipNameIndex::grow() {
    // Asking for the current slot count doubles the table (16 slots: 12 < 16, so 32); an empty
    // table gets 16.
    reserve(slots_.empty() ? 1 : slots_.size());
}

void ZipNameIndex::insert(std::uint64_t h, const ZipLocation& location) {
    // Growing before inserting keeps a quarter of the slots free, so the probe below always finds
    // an empty one.
    if ((used_ + 1) > slots_.size() / 4 * 3)
        grow();
    // Linear probing from the hash's low bits; the mask relies on the size being a power of two.
    // Duplicates are not checked here; put does that.
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
        if (slots_[i].hash == 0) {
            slots_[i] = Slot{h, location};
            ++used_;
            return;
        }
    }
}

std::string createBeside(File& file, const std::string& path, const char* suffix,
                         FileAccess access) {
    // Tries path + suffix + 0 up to 99 with CreateNew; an existing name moves on to the next
    // number, any other failure stops at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = path + suffix + std::to_string(attempt);
        const FileStatus status =
            file.open(name, access, FileDisposition::CreateNew, FileShare::None);
        if (status == FileStatus::Ok)
            return name;
        if (status != FileStatus::Exists)
            break;
    }
    throw EFCreateError("Cannot create file " + path);
}

// --- ZipSpool

ZipSpool::~ZipSpool() {
    // A spool that was never created has no file to delete.
    if (path_.empty())
        return;
    file_.close();
    platform::deleteFile(path_);
}

void ZipSpool::create(const std::string& archivePath) {
    // The spool lives beside the archive under the first free numbered name.
    path_ = createBeside(file_, archivePath, ".~kzd", FileAccess::ReadWrite);
    buffer_.reserve(zip::kChunkSize);
}

void ZipSpool::append(const std::string& bytes) {
    // Flushes when the buffer would pass a chunk; a single append larger than a chunk still goes
    // into the buffer whole.
    if (buffer_.size() + bytes.size() > zip::kChunkSize)
        flush();
    buffer_ += bytes;
}

void ZipSpool::flush() {
    if (buffer_.empty())
        return;
    // Writes go at flushed_, the end of what the file holds, wherever the file's position was
    // left.
    if (!file_.seek(flushed_) || !file_.write(buffer_.data(), buffer_.size()))
        throw Exception("Cannot write file " + path_);
    flushed_ += buffer_.size();
    buffer_.clear();
}

bool ZipSpool::readAt(std::uint64_t at, void* out, std::size_t size) {
    // Written as a difference so that at + size cannot overflow.
    if (at > this->size() || size > this->size() - at)
        return false;
    auto* dst = static_cast<char*>(out);
    // Bytes below flushed_ come from the file, the rest from the buffer: flushed_ 100, at 90, size
    // 20 reads 10 from the file and buffer_[0..10).
    if (at < flushed_) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, flushed_ - at));
        if (file_.readAt(at, dst, n) != static_cast<std::int64_t>(n))
            return false;
        dst += n;
        at += n;
        size -= n;
    }
    std::memcpy(dst, buffer_.data() + (at - flushed_), size);
    return true;
}

}  // namespace kondral
