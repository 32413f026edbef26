// TZipArchive: opening, reading the directory, closing, properties.
#include "archive/ZipArchive.h"

#include <algorithm>

#include "archive/ZipArchiveImpl.h"
#include "archive/ZipNames.h"
#include "base/Exception.h"

namespace kondral {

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

// Checks the central directory that the end record points at, one header at a time:
// accepted only when every announced header is there and well-formed.
bool checkCentralDirectory(TZipArchive::Impl& impl) {
    const std::uint64_t offset = impl.end.centralOffset;
    if (offset > impl.endPosition)
        return false;
    const std::uint64_t available = impl.endPosition - offset;
    if (std::uint64_t{impl.end.entriesOnDisk} * zip::kCentralSize > available)
        return false;
    impl.isZip = true;
    try {
        ZipEntryCursor cursor(impl);
        ZipEntry e;
        while (cursor.next(e)) {
        }
    } catch (const Exception&) {
        impl.isZip = false;
    }
    return impl.isZip;
}

// No end record: walk the local headers from the start of the file (a damaged or truncated
// archive). Stops at the first position without a local header.
void scanLocalHeaders(TZipArchive::Impl& impl, std::uint64_t fileSize) {
    std::uint64_t pos = 0;
    std::size_t count = 0;
    unsigned char fixed[zip::kLocalSize];
    while (pos + zip::kLocalSize <= fileSize && count < 0xFFFF) {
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
            (!entry.storedName.empty() && entry.storedName.back() == '/') ? platform::faDirectory
                                                                          : platform::faArchive;
        zip::appendCentralHeader(impl.scannedDirectory, entry.fields, entry.storedName, entry.extra,
                                 entry.comment);
        ++count;
        pos = next;
    }
    if (count == 0)
        return;
    impl.end = zip::EndRecord{};
    impl.end.entriesOnDisk = impl.end.totalEntries = static_cast<std::uint16_t>(count);
    impl.end.centralSize = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(impl.scannedDirectory.size(), 0xFFFFFFFF));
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
    damaged = false;
    end = zip::EndRecord{};
    endPosition = 0;
    archiveComment.clear();
    scannedDirectory.clear();
    scannedDirectory.shrink_to_fit();
    removed.clear();
    byName.clear();
    indexed = false;
    knownFolder.clear();
}

void readArchive(TZipArchive::Impl& impl) {
    const std::int64_t size = impl.stream.size();
    if (size < 0)
        return;
    const auto fileSize = static_cast<std::uint64_t>(size);
    if (findEndRecord(impl, fileSize)) {
        impl.damaged = !checkCentralDirectory(impl);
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
    if (!impl_->isZip) {
        const bool damaged = impl_->damaged;
        impl_->clear();
        impl_->damaged = damaged;
    }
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

bool TZipArchive::HasBadEntries() const {
    return impl_->hasBadEntries;
}

bool TZipArchive::IsDamaged() const {
    return impl_->damaged;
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
    list.reserve(static_cast<std::size_t>(impl_->entryCount() - impl_->removed.size()));
    ZipEntryCursor cursor(*impl_);
    ZipEntry e;
    while (cursor.next(e)) {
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
