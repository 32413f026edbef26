// TZipArchive: opening, reading the directory, closing, properties.
#include "archive/ZipArchive.h"

#include <algorithm>

#include "archive/ZipArchiveImpl.h"
#include "archive/ZipNames.h"
#include "base/Exception.h"

namespace kondral {

using platform::File;
using platform::FileAccess;
using platform::FileDisposition;
using platform::FileShare;
using platform::FileStatus;

namespace {

// The end record lies within the last 22 + 65535 bytes (the longest comment); the search
// window is a little wider, for archives with junk after the comment.
constexpr std::uint64_t kEndSearchWindow = 22 + 65535 + 1046;

bool readAt(File& file, std::uint64_t at, void* buffer, std::size_t size) {
    return file.seek(at) && file.read(buffer, size) == static_cast<std::int64_t>(size);
}

// Searches backwards from the last possible position. A signature whose comment ends exactly
// at the end of the file wins; failing that, the nearest one whose comment fits in the file;
// failing that, the nearest one at all (a comment may hold a stray signature).
bool findEndRecord(TZipArchive::Impl& impl, std::uint64_t fileSize) {
    if (fileSize < zip::kEndSize)
        return false;
    const std::uint64_t window = std::min(fileSize, kEndSearchWindow);
    const std::uint64_t base = fileSize - window;
    std::string tail(static_cast<std::size_t>(window), '\0');
    if (!readAt(impl.stream, base, tail.data(), tail.size()))
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
    const std::size_t none = tail.size();
    std::size_t fits = none;
    std::size_t any = none;
    std::size_t fallback = none;
    for (std::size_t pos = tail.size() - zip::kEndSize + 1; pos-- > 0;) {
        if (bytes[pos] != 0x50 || bytes[pos + 1] != 0x4B || bytes[pos + 2] != 0x05 ||
            bytes[pos + 3] != 0x06) {
            continue;
        }
        const std::size_t end = pos + zip::kEndSize + (bytes[pos + 20] | (bytes[pos + 21] << 8));
        if (end == tail.size()) {
            fallback = pos;
            break;
        }
        if (end < tail.size() && fits == none)
            fits = pos;
        if (any == none)
            any = pos;
    }
    if (fallback == none)
        fallback = fits != none ? fits : any;
    if (fallback == none)
        return false;
    zip::ByteReader reader(bytes + fallback, zip::kEndSize);
    impl.end = zip::readEndRecord(reader);
    impl.endPosition = base + fallback;
    const std::size_t commentStart = fallback + zip::kEndSize;
    const std::size_t commentLength =
        std::min<std::size_t>(impl.end.commentLength, tail.size() - commentStart);
    impl.archiveComment = tail.substr(commentStart, commentLength);
    return true;
}

// Sequential reads of a file region through a 64 KiB buffer; never past the region's end.
class RegionReader {
  public:
    RegionReader(File& file, std::uint64_t start, std::uint64_t size)
        : file_(file), next_(start), left_(size) {}

    // False (for good) when the region or the file ends first.
    bool read(void* out, std::size_t size) {
        auto* dst = static_cast<char*>(out);
        while (size > 0) {
            if (pos_ == buffer_.size() && !refill())
                return false;
            const std::size_t n = std::min(size, buffer_.size() - pos_);
            std::copy_n(buffer_.data() + pos_, n, dst);
            pos_ += n;
            dst += n;
            size -= n;
        }
        return true;
    }

  private:
    bool refill() {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, zip::kChunkSize));
        if (n == 0)
            return false;
        buffer_.resize(n);
        if (!readAt(file_, next_, buffer_.data(), n))
            return false;
        next_ += n;
        left_ -= n;
        pos_ = 0;
        return true;
    }

    File& file_;
    std::uint64_t next_;
    std::uint64_t left_;
    std::string buffer_;
    std::size_t pos_ = 0;
};

// Reads the central directory that the end record points at. Accepted only when every
// announced header is there and well-formed. Memory is bounded by one header at a time.
bool readCentralDirectory(TZipArchive::Impl& impl) {
    const std::uint64_t offset = impl.end.centralOffset;
    if (offset > impl.endPosition)
        return false;
    const std::uint64_t available = impl.endPosition - offset;
    const std::size_t count = impl.end.entriesOnDisk;
    if (static_cast<std::uint64_t>(count) * zip::kCentralSize > available)
        return false;
    RegionReader region(impl.stream, offset, available);
    unsigned char fixed[zip::kCentralSize];
    for (std::size_t i = 0; i < count; ++i) {
        if (!region.read(fixed, sizeof fixed))
            return false;
        zip::ByteReader reader(fixed, sizeof fixed);
        if (reader.u32() != zip::kCentralSignature)
            return false;
        ZipEntry entry;
        const zip::CentralLengths len = zip::readCentralFixed(reader, entry.fields);
        std::string variable(std::size_t{len.name} + len.extra + len.comment, '\0');
        if (!region.read(variable.data(), variable.size()))
            return false;
        entry.storedName = variable.substr(0, len.name);
        entry.extra = variable.substr(len.name, len.extra);
        entry.comment = variable.substr(std::size_t{len.name} + len.extra);
        entry.name = zip::decodeName(entry.storedName, entry.fields.flags);
        impl.entries.push_back(std::move(entry));
    }
    return true;
}

// No end record: walk the local headers from the start of the file (a damaged or truncated
// archive). Stops at the first position without a local header.
void scanLocalHeaders(TZipArchive::Impl& impl, std::uint64_t fileSize) {
    std::uint64_t pos = 0;
    std::uint64_t centralSize = 0;
    unsigned char fixed[zip::kLocalSize];
    while (pos + zip::kLocalSize <= fileSize && impl.entries.size() < 0xFFFF) {
        if (!readAt(impl.stream, pos, fixed, sizeof fixed))
            break;
        zip::ByteReader reader(fixed, sizeof fixed);
        if (reader.u32() != zip::kLocalSignature)
            break;
        ZipEntry entry;
        const zip::CentralLengths len = zip::readLocalFixed(reader, entry.fields);
        const std::uint64_t next =
            pos + zip::kLocalSize + len.name + len.extra + entry.fields.compressedSize;
        if (next > fileSize)
            break;
        std::string variable(len.name + len.extra, '\0');
        if (!variable.empty() && impl.stream.read(variable.data(), variable.size()) !=
                                     static_cast<std::int64_t>(variable.size())) {
            break;
        }
        entry.storedName = variable.substr(0, len.name);
        entry.extra = variable.substr(len.name);
        entry.fields.versionMadeBy = 20;
        entry.fields.localOffset = static_cast<std::uint32_t>(pos);
        entry.fields.externalAttributes =
            (!entry.storedName.empty() && entry.storedName.back() == '/') ? 0x10 : 0x20;
        entry.name = zip::decodeName(entry.storedName, entry.fields.flags);
        centralSize += zip::kCentralSize + len.name + len.extra;
        impl.entries.push_back(std::move(entry));
        pos = next;
    }
    if (impl.entries.empty())
        return;
    impl.end = zip::EndRecord{};
    impl.end.entriesOnDisk = impl.end.totalEntries =
        static_cast<std::uint16_t>(impl.entries.size());
    impl.end.centralSize =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(centralSize, 0xFFFFFFFF));
    impl.end.centralOffset = static_cast<std::uint32_t>(pos);
    impl.endPosition = pos;
    impl.isZip = true;
    impl.hasBadEntries = true;
}

}  // namespace

void TZipArchive::Impl::clear() {
    stream.close();
    isZip = false;
    readOnly = false;
    hasBadEntries = false;
    end = zip::EndRecord{};
    endPosition = 0;
    archiveComment.clear();
    entries.clear();
    byName.clear();
    indexed = false;
}

ZipEntry* TZipArchive::Impl::find(const std::string& archiveName) {
    if (!indexed) {
        byName.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].removed)
                byName[zip::nameKey(entries[i].name)] = i;
        }
        indexed = true;
    }
    const auto it = byName.find(zip::nameKey(archiveName));
    return it == byName.end() ? nullptr : &entries[it->second];
}

void TZipArchive::Impl::index(std::size_t at) {
    if (indexed)
        byName[zip::nameKey(entries[at].name)] = at;
}

void TZipArchive::Impl::compact() {
    // In place: a second copy of a large directory would double the peak memory.
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [](const ZipEntry& e) { return e.removed; }),
        entries.end());
    byName.clear();
    indexed = false;
}

void readArchive(TZipArchive::Impl& impl) {
    const std::int64_t size = impl.stream.size();
    if (size < 0)
        return;
    const auto fileSize = static_cast<std::uint64_t>(size);
    if (findEndRecord(impl, fileSize)) {
        impl.isZip = readCentralDirectory(impl);
        if (!impl.isZip)
            impl.entries.clear();
    } else {
        scanLocalHeaders(impl, fileSize);
    }
}

TZipArchive::TZipArchive() : impl_(std::make_unique<Impl>()) {}

TZipArchive::~TZipArchive() {
    if (impl_->batch)
        discardBatch();
}

void TZipArchive::notify(int changeKind) {
    if (OnZipChange)
        OnZipChange(changeKind);
}

void TZipArchive::OpenArchive(const std::string& path) {
    CloseArchive();
    impl_->fileName = path;
    const auto info = platform::fileInfo(path);
    if (!info)
        throw Exception("File \"" + path + "\" not found!");
    impl_->readOnly = (info->attributes & platform::faReadOnly) != 0;
    const FileStatus status =
        impl_->stream.open(path, impl_->readOnly ? FileAccess::Read : FileAccess::ReadWrite,
                           FileDisposition::OpenExisting, FileShare::ReadWrite);
    if (status != FileStatus::Ok) {
        impl_->readOnly = false;
        throw EFOpenError("Cannot open file " + path);
    }
    readArchive(*impl_);
    if (!impl_->isZip)
        impl_->clear();
    notify(kArchiveOpened);
}

void TZipArchive::CloseArchive() {
    if (impl_->batch)
        discardBatch();
    impl_->clear();
    notify(kArchiveClosed);
}

void TZipArchive::WriteEmptyArchive(const std::string& path) {
    std::string bytes;
    zip::appendEndRecord(bytes, zip::EndRecord{});
    const std::string temp = path + ".~kz";
    File file;
    if (file.open(temp, FileAccess::Write, FileDisposition::CreateAlways, FileShare::None) !=
        FileStatus::Ok) {
        throw EFCreateError("Cannot create file " + path);
    }
    const bool written = file.write(bytes.data(), bytes.size());
    if (!file.close() || !written || !platform::renameFile(temp, path)) {
        platform::deleteFile(temp);
        throw EFCreateError("Cannot create file " + path);
    }
}

bool TZipArchive::IsZipFile() const {
    return impl_->isZip;
}

void TZipArchive::SetActive(bool active) {
    if (impl_->fileName.empty())
        return;
    if (active) {
        OpenArchive(impl_->fileName);
    } else {
        CloseArchive();
    }
}

const std::string& TZipArchive::FileName() const {
    return impl_->fileName;
}

std::vector<TZipEntryInfo> TZipArchive::Entries() const {
    std::vector<TZipEntryInfo> list;
    list.reserve(impl_->entries.size());
    for (const ZipEntry& e : impl_->entries) {
        if (e.removed)
            continue;
        TZipEntryInfo info;
        info.name = e.name;
        info.method = e.fields.method;
        info.flags = e.fields.flags;
        info.crc32 = e.fields.crc32;
        info.compressedSize = e.fields.compressedSize;
        info.uncompressedSize = e.fields.uncompressedSize;
        info.externalAttributes = e.fields.externalAttributes;
        info.dosDateTime = e.fields.dosDateTime;
        list.push_back(std::move(info));
    }
    return list;
}

TZipCompressionType TZipArchive::CompressionType() const {
    return impl_->compression;
}

void TZipArchive::SetCompressionType(TZipCompressionType type) {
    impl_->compression =
        type == TZipCompressionType::ctUnknown ? TZipCompressionType::ctNormal : type;
}

bool TZipArchive::ReadOnly() const {
    return impl_->readOnly;
}

}  // namespace kondral
