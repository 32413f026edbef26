// TZipArchive: extracting. Each file is decoded into a file beside its target and checked
// before it replaces the target, so a damaged entry never destroys a good local file.
#include <algorithm>
#include <cstring>

#include "archive/ZipArchive.h"
#include "archive/ZipArchiveImpl.h"
#include "archive/ZipNames.h"
#include "base/Exception.h"

namespace kondral {

namespace {

constexpr std::uint32_t kKeptAttributes =
    platform::faReadOnly | platform::faHidden | platform::faSystem;

bool isFolderEntry(const ZipEntry& e) {
    return (e.fields.externalAttributes & platform::faDirectory) != 0 ||
           (!e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\'));
}

// The error a damaged entry raises: the class of its decoder, naming the entry.
[[noreturn]] void damaged(const ZipEntry& e, const std::string& what) {
    const std::string message = "error: \"" + e.name + "\" " + what;
    if (e.fields.method == zip::kMethodBzip2)
        throw EBZDecompressionError(message);
    throw EDecompressionError(message);
}

// Removes the temporary file unless it was handed over.
class TempFile {
  public:
    TempFile(File& file, std::string path) : file_(file), path_(std::move(path)) {}
    ~TempFile() {
        if (path_.empty())
            return;
        file_.close();
        platform::deleteFile(path_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    void release() { path_.clear(); }

  private:
    File& file_;
    std::string path_;
};

// Decodes entry `e` from the archive into `out`, streaming, and checks it against the
// directory: exactly the declared size (nothing beyond it is even produced) and the CRC-32.
// A small entry costs one read: its local header and data come in together.
void decodeEntry(TZipArchive::Impl& impl, const ZipEntry& e, zip::OutputBuffer& out,
                 std::string& chunk) {
    const zip::EntryFields& f = e.fields;
    const std::uint64_t guess = zip::kLocalSize + e.storedName.size() + 64 + f.compressedSize;
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(guess, chunk.size()));
    const std::int64_t got = impl.stream.readAt(f.localOffset, chunk.data(), first);
    if (got < static_cast<std::int64_t>(zip::kLocalSize))
        damaged(e, "has no valid local header");
    zip::ByteReader reader(chunk.data(), zip::kLocalSize);
    zip::EntryFields local;
    if (reader.u32() != zip::kLocalSignature)
        damaged(e, "has no valid local header");
    const zip::CentralLengths len = zip::readLocalFixed(reader, local);
    if (f.compressedSize == 0 && f.uncompressedSize == 0)
        return;

    std::uint64_t dataStart = std::uint64_t{f.localOffset} + zip::kLocalSize + len.name + len.extra;
    if (dataStart + f.compressedSize > impl.endPosition)
        damaged(e, "runs past the archive");

    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    const auto sink = [&](const unsigned char* data, std::size_t size) {
        if (produced + size > f.uncompressedSize)
            damaged(e, "is larger than its declared size");
        produced += size;
        crc = zip::crc32Update(crc, data, size);
        out.write(data, size);
    };

    zip::Decoder* decoder = nullptr;
    std::unique_ptr<zip::Decoder> bzip2;
    if (f.method == zip::kMethodDeflate) {
        if (!impl.inflater)
            impl.inflater = zip::makeInflater();
        decoder = impl.inflater.get();
        decoder->reset();
    } else if (f.method == zip::kMethodBzip2) {
        bzip2 = zip::makeBzip2Decoder();
        decoder = bzip2.get();
    }

    // The data already read with the header, then the rest chunk by chunk.
    std::size_t offset = zip::kLocalSize + len.name + len.extra;
    std::size_t n =
        offset < static_cast<std::size_t>(got) ? static_cast<std::size_t>(got) - offset : 0;
    std::uint64_t left = f.compressedSize;
    while (left > 0) {
        if (n == 0) {
            offset = 0;
            n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            if (impl.stream.readAt(dataStart, chunk.data(), n) != static_cast<std::int64_t>(n)) {
                damaged(e, "cannot be read");
            }
        }
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
        const char* data = chunk.data() + offset;
        left -= n;
        dataStart += n;
        const std::size_t fed = n;
        n = 0;
        if (decoder == nullptr) {
            sink(reinterpret_cast<const unsigned char*>(data), fed);
        } else if (decoder->feed(data, fed, sink) == zip::DecodeResult::End) {
            break;
        }
    }
    if (produced != f.uncompressedSize)
        damaged(e, "is smaller than its declared size");
    if (crc != f.crc32)
        damaged(e, "fails its CRC check");
}

// True when the files hold the same bytes.
bool sameContent(const std::string& a, const std::string& b, std::string& chunkA,
                 std::string& chunkB) {
    File fa, fb;
    if (fa.open(a, FileAccess::Read, FileDisposition::OpenExisting, FileShare::ReadWrite) !=
            FileStatus::Ok ||
        fb.open(b, FileAccess::Read, FileDisposition::OpenExisting, FileShare::ReadWrite) !=
            FileStatus::Ok) {
        return false;
    }
    for (;;) {
        const std::int64_t na = fa.read(chunkA.data(), chunkA.size());
        const std::int64_t nb = fb.read(chunkB.data(), chunkB.size());
        if (na < 0 || na != nb ||
            std::memcmp(chunkA.data(), chunkB.data(), static_cast<std::size_t>(na)) != 0) {
            return false;
        }
        if (na == 0)
            return true;
    }
}

// Puts the checked file `temp` in place of `target`. A target that already holds the same bytes
// is left alone (a download of an unchanged address book rewrites nothing and wakes no change
// watch); any other target is replaced in one atomic rename, so that at every moment the name
// holds either the old file or the whole new one. A read-only, hidden or system target is
// replaced all the same. When the rename fails the old file stays as it was. Returns the
// attributes the target has afterwards.
std::uint32_t placeTarget(const std::string& temp, const std::string& target, std::uint64_t size,
                          std::string& chunkA, std::string& chunkB) {
    const auto old = platform::fileInfo(target);
    if (old && !old->isFolder() && old->size == size && sameContent(temp, target, chunkA, chunkB)) {
        platform::deleteFile(temp);
        return old->attributes;
    }
    const bool cleared = old && !old->isFolder() && (old->attributes & kKeptAttributes) != 0 &&
                         platform::setAttributes(target, platform::faArchive);
    if (!platform::renameFile(temp, target)) {
        if (cleared)
            platform::setAttributes(target, old->attributes);
        throw EFCreateError("Cannot create file " + target);
    }
    return 0;
}

}  // namespace

void TZipArchive::ExtractAllTo(const std::string& targetFolder, const std::string& onlyIn) {
    Impl& impl = *impl_;
    if (!impl.isZip)
        throw Exception("No archive is open");
    // The archive comes from a shared server: refuse it whole, before anything is written,
    // when any name would land outside the target folder.
    // The directory is read from the file twice (names, then data) rather than held.
    ZipEntry e;
    {
        ZipEntryCursor names(impl);
        while (names.next(e)) {
            if (!zip::isSafeName(e.name) || (!onlyIn.empty() && !zip::isInFolder(e.name, onlyIn)))
                throw Exception("Unsafe file name in archive: \"" + e.name + "\"");
        }
    }
    std::string base = targetFolder;
    while (!base.empty() && (base.back() == '\\' || base.back() == '/'))
        base.pop_back();

    std::string chunk(zip::kChunkSize, '\0');
    std::string compareChunk(zip::kChunkSize, '\0');
    std::string madeFolder;  // the last folder known to exist
    ZipEntryCursor entries(impl);
    while (entries.next(e)) {
        const std::string local = zip::localForm(e.name);
        const auto slash = local.rfind('\\');
        const std::string folderPart = slash == std::string::npos ? "" : local.substr(0, slash + 1);
        const std::string filePart = local.substr(folderPart.size());
        if (!folderPart.empty() && folderPart != madeFolder) {
            if (!platform::createFolders(base + "\\" + folderPart)) {
                throw EFCreateError("Cannot create file " + base + "\\" + folderPart);
            }
            madeFolder = folderPart;
        }
        const std::string full = base + "\\" + local;
        if (isFolderEntry(e)) {
            if (!platform::createFolders(full))
                throw EFCreateError("Cannot create file " + full);
            continue;
        }
        if ((e.fields.flags & zip::kFlagEncrypted) != 0 ||
            (e.fields.method != zip::kMethodStored && e.fields.method != zip::kMethodDeflate &&
             e.fields.method != zip::kMethodBzip2)) {
            throw Exception("Cannot process this file: " + e.name + " ");
        }

        File file;
        TempFile temp(file, createBeside(file, full, ".~kz", FileAccess::Write));
        {
            zip::OutputBuffer out(file, full);
            decodeEntry(impl, e, out, chunk);
            out.finish();
        }
        if (!file.close())
            throw Exception("Cannot write file " + full);
        const std::uint32_t now =
            placeTarget(temp.path(), full, e.fields.uncompressedSize, chunk, compareChunk);
        temp.release();
        const std::uint32_t kept = e.fields.externalAttributes & kKeptAttributes;
        if (ApplyAtributes && (now & kKeptAttributes) != kept)
            platform::setAttributes(full, platform::faArchive | kept);
    }
}

}  // namespace kondral
