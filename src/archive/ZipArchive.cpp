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

// True when `bytes` start with one of the ZIP records' signatures.
bool startsWithSignature(const unsigned char* bytes, std::size_t size) {
    zip::ByteReader reader(bytes, size);
    const std::uint32_t signature = reader.u32();
    return reader.ok() &&
           (signature == zip::kLocalSignature || signature == zip::kCentralSignature ||
            signature == zip::kEndSignature || signature == zip::kZip64EndSignature ||
            signature == zip::kZip64LocatorSignature);
}

// Searches backwards from the last possible position. A signature whose comment ends exactly
// at the end of the file wins; failing that, the nearest one whose comment fits in the file;
// failing that, the nearest one at all (a comment may hold a stray signature). Any ZIP
// signature in the tail marks the file as an archive, readable or not.
bool findEndRecord(TZipArchive::Impl& impl, std::uint64_t fileSize) {
    const std::uint64_t window = std::min(fileSize, kEndSearchWindow);
    const std::uint64_t base = fileSize - window;
    std::string tail(static_cast<std::size_t>(window), '\0');
    if (!readAt(impl.stream, base, tail.data(), tail.size()))
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
    const std::size_t none = tail.size();
    std::size_t fits = none;
    std::size_t any = none;
    std::size_t found = none;
    for (std::size_t pos = tail.size(); pos-- > 0;) {
        if (!startsWithSignature(bytes + pos, tail.size() - pos))
            continue;
        impl.damaged = true;
        if (zip::ByteReader(bytes + pos, 4).u32() != zip::kEndSignature)
            continue;
        zip::ByteReader reader(bytes + pos, tail.size() - pos);
        const zip::EndRecord end = zip::readEndRecord(reader);
        if (!reader.ok())
            continue;
        if (reader.left() == end.commentLength) {
            found = pos;
            break;
        }
        if (reader.left() > end.commentLength && fits == none)
            fits = pos;
        if (any == none)
            any = pos;
    }
    if (found == none)
        found = fits != none ? fits : any;
    if (found == none)
        return false;
    zip::ByteReader reader(bytes + found, tail.size() - found);
    impl.end = zip::readEndRecord(reader);
    impl.endPosition = base + found;
    impl.archiveComment =
        reader.bytes(std::min<std::size_t>(impl.end.commentLength, reader.left()));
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
        while (cursor.next(e))
            impl.directoryNeed += entryNeed(e.name.size());
    } catch (const Exception&) {
        impl.isZip = false;
    }
    return impl.isZip;
}

// No end record: walk the local headers from the start of the file (a damaged or truncated
// archive), counting them; nothing of them is kept (the entries are read again when listed).
// Stops at the first position without a whole local header.
void scanLocalHeaders(TZipArchive::Impl& impl, std::uint64_t fileSize) {
    std::uint64_t pos = 0;
    std::size_t count = 0;
    ZipEntry entry;
    std::uint64_t next = 0;
    while (count < zip::kMaxEntries &&
           readLocalEntry(impl.stream, pos, fileSize, entry, next, false)) {
        ++count;
        impl.directoryNeed += entryNeed(entry.name.size());
        pos = next;
    }
    if (count == 0)
        return;
    impl.end = zip::EndRecord{};
    impl.end.entriesOnDisk = impl.end.totalEntries = static_cast<std::uint16_t>(count);
    impl.end.centralOffset = static_cast<std::uint32_t>(pos);
    impl.endPosition = pos;
    impl.directory = ZipDirectory::Scanned;
    impl.isZip = true;
}

}  // namespace

void TZipArchive::Impl::clear() {
    stream.close();
    isZip = false;
    readOnly = false;
    directory = ZipDirectory::Central;
    damaged = false;
    end = zip::EndRecord{};
    endPosition = 0;
    directoryNeed = 0;
    archiveComment.clear();
    removed.clear();
    byName.clear();
    indexed = false;
    knownFolder.clear();
}

bool openArchiveStream(TZipArchive::Impl& impl) {
    // Read only, and no one may write it meanwhile: what was checked is what is extracted.
    return impl.stream.open(impl.fileName, FileAccess::Read, FileDisposition::OpenExisting,
                            FileShare::Read) == FileStatus::Ok;
}

void readArchive(TZipArchive::Impl& impl) {
    const std::int64_t size = impl.stream.size();
    if (size < 0)
        return;
    const auto fileSize = static_cast<std::uint64_t>(size);
    if (findEndRecord(impl, fileSize)) {
        checkCentralDirectory(impl);
    } else {
        scanLocalHeaders(impl, fileSize);
        // A file that begins like an archive but yields no entry was cut inside its first.
        unsigned char head[4];
        if (!impl.isZip && readAt(impl.stream, 0, head, sizeof head) &&
            startsWithSignature(head, sizeof head)) {
            impl.damaged = true;
        }
    }
    if (impl.isZip)
        impl.damaged = false;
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
    if (!openArchiveStream(*impl_)) {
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
    return impl_->isZip && impl_->directory == ZipDirectory::Scanned;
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

const std::string& TZipArchive::Comment() const {
    return impl_->archiveComment;
}

void TZipArchive::SetComment(const std::string& comment) {
    if (comment.size() > 0xFFFF)
        throw Exception("Archive comment too long");
    impl_->archiveComment = comment;
}

void refuseDirectory(bool entries) {
    throw Exception("Archive directory too large: more than " +
                    (entries ? std::to_string(kMaxDirectoryEntries) + " entries"
                             : std::to_string(kDirectoryBudget) + " bytes of names"));
}

std::vector<TZipEntryInfo> TZipArchive::Entries() const {
    // A list of every entry, whatever the archive holds, only within the budget.
    if (impl_->entryCount() > kMaxDirectoryEntries)
        refuseDirectory(true);
    if (impl_->directoryNeed > kDirectoryBudget)
        refuseDirectory(false);
    std::vector<TZipEntryInfo> list;
    list.reserve(static_cast<std::size_t>(impl_->entryCount() - impl_->removed.size()));
    ForEachEntry([&](const TZipEntryInfo& info) { list.push_back(info); });
    return list;
}

void TZipArchive::ForEachEntry(const std::function<void(const TZipEntryInfo&)>& visit) const {
    ZipEntryCursor cursor(*impl_);
    ZipEntry e;
    TZipEntryInfo info;
    while (cursor.next(e)) {
        info.name = e.name;
        info.method = e.fields.method;
        info.flags = e.fields.flags;
        info.crc32 = e.fields.crc32;
        info.compressedSize = e.fields.compressedSize;
        info.uncompressedSize = e.fields.uncompressedSize;
        info.externalAttributes = e.fields.externalAttributes;
        info.dosDateTime = e.fields.dosDateTime;
        visit(info);
    }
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
