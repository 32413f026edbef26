// TZipArchive: extracting. Each file is decoded into a file beside its target and checked
// before it replaces the target, so a damaged entry never destroys a good local file.
#include <algorithm>

#include "archive/ZipArchive.h"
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

// A temporary file beside `target`, created exclusively so that nothing is overwritten.
std::string createTemp(File& file, const std::string& target) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = target + ".~kz" + std::to_string(attempt);
        const FileStatus status =
            file.open(temp, FileAccess::Write, FileDisposition::CreateNew, FileShare::None);
        if (status == FileStatus::Ok)
            return temp;
        if (status != FileStatus::Exists)
            break;
    }
    throw EFCreateError("Cannot create file " + target);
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
void decodeEntry(TZipArchive::Impl& impl, const ZipEntry& e, zip::OutputBuffer& out) {
    const zip::EntryFields& f = e.fields;
    unsigned char fixed[zip::kLocalSize];
    zip::EntryFields local;
    zip::CentralLengths len;
    bool localOk = impl.stream.seek(f.localOffset) &&
                   impl.stream.read(fixed, sizeof fixed) == static_cast<std::int64_t>(sizeof fixed);
    if (localOk) {
        zip::ByteReader reader(fixed, sizeof fixed);
        localOk = reader.u32() == zip::kLocalSignature;
        len = zip::readLocalFixed(reader, local);
    }
    if (!localOk)
        damaged(e, "has no valid local header");
    if (f.compressedSize == 0 && f.uncompressedSize == 0)
        return;

    const std::uint64_t dataStart =
        std::uint64_t{f.localOffset} + zip::kLocalSize + len.name + len.extra;
    if (dataStart + f.compressedSize > impl.endPosition)
        damaged(e, "runs past the archive");
    if (!impl.stream.seek(dataStart))
        damaged(e, "cannot be read");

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

    std::string chunk(zip::kChunkSize, '\0');
    std::uint64_t left = f.compressedSize;
    while (left > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (impl.stream.read(chunk.data(), n) != static_cast<std::int64_t>(n)) {
            damaged(e, "cannot be read");
        }
        left -= n;
        if (decoder == nullptr) {
            sink(reinterpret_cast<const unsigned char*>(chunk.data()), n);
        } else if (decoder->feed(chunk.data(), n, sink) == zip::DecodeResult::End) {
            break;
        }
    }
    if (produced != f.uncompressedSize) {
        damaged(e, "is smaller than its declared size");
    }
    if (crc != f.crc32)
        damaged(e, "fails its CRC check");
}

}  // namespace

void TZipArchive::ExtractAllTo(const std::string& targetFolder) {
    Impl& impl = *impl_;
    if (!impl.isZip)
        throw Exception("No archive is open");
    // The archive comes from a shared server: refuse it whole, before anything is written,
    // when any name would land outside the target folder.
    for (const ZipEntry& e : impl.entries) {
        if (!e.removed && !zip::isSafeName(e.name)) {
            throw Exception("Unsafe file name in archive: \"" + e.name + "\"");
        }
    }
    std::string base = targetFolder;
    while (!base.empty() && (base.back() == '\\' || base.back() == '/'))
        base.pop_back();

    for (const ZipEntry& e : impl.entries) {
        if (e.removed)
            continue;
        const std::string local = zip::localForm(e.name);
        const auto slash = local.rfind('\\');
        const std::string folderPart = slash == std::string::npos ? "" : local.substr(0, slash + 1);
        const std::string filePart = local.substr(folderPart.size());
        if (!folderPart.empty() && !platform::createFolders(base + "\\" + folderPart)) {
            throw EFCreateError("Cannot create file " + base + "\\" + folderPart);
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
        TempFile temp(file, createTemp(file, full));
        {
            zip::OutputBuffer out(file, full);
            decodeEntry(impl, e, out);
            out.finish();
        }
        if (!file.close())
            throw Exception("Cannot write file " + full);
        if (!platform::renameFile(temp.path(), full)) {
            // A read-only (or hidden, system) file is replaced all the same: clear its
            // attributes, replace it, and give them back if that still fails.
            const auto old = platform::fileInfo(full);
            const bool cleared = old && !old->isFolder() && (old->attributes & kKeptAttributes) &&
                                 platform::setAttributes(full, platform::faArchive);
            if (!cleared || !platform::renameFile(temp.path(), full)) {
                if (cleared)
                    platform::setAttributes(full, old->attributes);
                throw EFCreateError("Cannot create file " + full);
            }
        }
        temp.release();
        const std::uint32_t kept = e.fields.externalAttributes & kKeptAttributes;
        if (ApplyAtributes && kept != 0)
            platform::setAttributes(full, platform::faArchive | kept);
    }
}

}  // namespace kondral
