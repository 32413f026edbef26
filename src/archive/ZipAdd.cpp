// TZipArchive: adding files and folder trees.
#include <algorithm>
#include <exception>

#include "archive/ZipArchive.h"
#include "archive/ZipArchiveImpl.h"
#include "archive/ZipNames.h"
#include "base/Exception.h"

namespace kondral {

using platform::FileInfo;

namespace {

// Maps the chosen compression to a zlib level: 9 for maximum, 1 for both fast settings, 0 for
// none, and -1 for every other type, including normal.
int zlibLevel(TZipCompressionType type) {
    switch (type) {
        case TZipCompressionType::ctMaximum:
            return 9;
        case TZipCompressionType::ctFast:
        case TZipCompressionType::ctSuperFast:
            return 1;
        case TZipCompressionType::ctNone:
            return 0;
        default:
            return -1;  // zlib's default
    }
}

// Copies bytes [0, size) of the open archive to the batch file.
void copyPrefix(File& from, std::uint64_t size, zip::OutputBuffer& to) {
    // An empty prefix returns before any seek, so an archive with no entries yet never touches its
    // stream.
    if (size == 0)
        return;
    if (!from.seek(0))
        throw Exception("Cannot read file");
    std::string chunk(zip::kChunkSize, '\0');
    while (size > 0) {
        // Each pass takes a whole chunk or just the remainder, whichever is smaller, so the last
        // read stops exactly at byte `size` and never copies the old central directory.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk.size()));
        // A short read means the archive no longer has the bytes its end record promised, so the
        // copy is abandoned.
        if (from.read(chunk.data(), n) != static_cast<std::int64_t>(n)) {
            throw Exception("Cannot read file");
        }
        to.write(chunk.data(), n);
        size -= n;
    }
}

// One stream entry: local header, data (deflated when there is any), and its record.
// `source` is null for folder entries.
void addStream(TZipArchive::Impl& impl, const std::string& archiveName, std::uint32_t attributes,
               std::uint32_t dosDateTime, File* source, const std::string& sourcePath) {
    zip::OutputBuffer& out = *impl.batch->out;
    const std::uint64_t start = out.position();
    // The local header offset is a 32-bit field, so an entry cannot start beyond 4 GiB.
    if (start > 0xFFFFFFFFu)
        throw Exception("Archive too large: " + impl.fileName);

    ZipEntry entry;
    entry.name = archiveName;
    entry.fields.dosDateTime = dosDateTime;
    // Only the low 16 bits of the attributes are kept in the external attributes.
    entry.fields.externalAttributes = attributes & 0xFFFF;
    entry.fields.localOffset = static_cast<std::uint32_t>(start);
    // Encoding the name may change `flags`, so it must happen before the local header is built
    // from those fields.
    entry.storedName = zip::encodeName(archiveName, entry.fields.flags);
    if (entry.storedName.size() > 0xFFFF)
        throw Exception("Name too long: " + archiveName);
    // The end record counts entries in 16 bits, so a new entry is refused once 0xFFFF are already
    // in the archive.
    if (impl.entryCount() >= 0xFFFF)
        throw Exception("Too many files for one archive");

    std::string header;
    // The local header is written before the data, while CRC and sizes are still unknown; for file
    // data they are patched in afterwards.
    zip::appendLocalHeader(header, entry.fields, entry.storedName);
    out.write(header);

    if (source != nullptr) {
        std::uint64_t total = 0;
        std::uint64_t compressed = 0;
        std::uint32_t crc = 0;
        std::string& chunk = impl.readBuffer;
        // The read buffer lives in `impl` and is reused by every entry, so it is only resized when
        // its size differs.
        if (chunk.size() != zip::kChunkSize)
            chunk.assign(zip::kChunkSize, '\0');
        // Each block the deflater emits goes straight to the batch file, and `compressed` counts
        // those bytes for the sizes patched later.
        const auto sink = [&](const unsigned char* data, std::size_t size) {
            out.write(data, size);
            compressed += size;
        };
        // The deflater starts only on the first non-empty read, so an empty file gets no
        // compressed data at all.
        bool started = false;
        for (;;) {
            const std::int64_t n = source->read(chunk.data(), chunk.size());
            if (n < 0)
                throw EFOpenError("Cannot open file " + sourcePath);
            // A short read marks the last chunk. A file that is an exact multiple of the chunk
            // size ends with one more read that returns 0, and that empty chunk is fed as the
            // final one.
            const bool last = static_cast<std::size_t>(n) < chunk.size();
            if (n > 0 && !started) {
                impl.deflater.begin(zlibLevel(impl.compression));
                started = true;
            }
            total += static_cast<std::uint64_t>(n);
            crc = zip::crc32Update(crc, chunk.data(), static_cast<std::size_t>(n));
            if (started)
                impl.deflater.feed(chunk.data(), static_cast<std::size_t>(n), last, sink);
            // Both sizes must fit the 32-bit header fields, so reading stops as soon as either
            // would exceed them.
            if (total > 0xFFFFFFFEu || compressed > 0xFFFFFFFEu) {
                throw Exception("File too large for the archive: " + sourcePath);
            }
            if (last)
                break;
        }
        if (started) {
            entry.fields.method = zip::kMethodDeflate;
            entry.fields.crc32 = crc;
            entry.fields.compressedSize = static_cast<std::uint32_t>(compressed);
            entry.fields.uncompressedSize = static_cast<std::uint32_t>(total);
            std::string patch;
            zip::putU16(patch, entry.fields.method);
            zip::putU32(patch, entry.fields.dosDateTime);
            zip::putU32(patch, entry.fields.crc32);
            zip::putU32(patch, entry.fields.compressedSize);
            zip::putU32(patch, entry.fields.uncompressedSize);
            // Method, time, CRC and both sizes are consecutive in the local header, so one write
            // at the method's offset rewrites them all in place.
            out.patch(start + zip::kLocalMethodOffset, patch.data(), patch.size());
        }
    }

    // Replacing an entry of the same name: the old one leaves the directory.
    ZipLocation* existing = impl.find(archiveName);
    ZipSpool& spool = impl.batch->spool;
    // The new central record is located by the spool's size just before it is appended.
    const ZipLocation location{ZipLocation::In::Spool, spool.size()};
    header.clear();
    zip::appendCentralHeader(header, entry.fields, entry.storedName, entry.extra, entry.comment);
    spool.append(header);
    ++impl.batch->added;
    // On a replace, the old location goes into `removed` so that commit leaves it out, and the
    // name's slot is pointed at the new record.
    if (existing != nullptr) {
        impl.removed.insert(*existing);
        *existing = location;
    } else {
        impl.index(archiveName, location);
    }
}

}  // namespace

bool TZipArchive::AddPaths(const std::vector<std::string>& paths, const std::string& rootFolder,
                           bool withSubfolders) {
    // Adding needs an open archive, and a read-only one is refused before anything is touched.
    if (!impl_->isZip)
        throw Exception("No archive is open");
    if (impl_->readOnly)
        throw EFCreateError("Cannot create file " + impl_->fileName);
    try {
        for (const std::string& item : paths) {
            const auto info = platform::fileInfo(item);
            // Paths that no longer exist are skipped silently.
            if (!info)
                continue;
            if (!info->isFolder()) {
                addFile(item, zip::relativeName(item, rootFolder), info->attributes,
                        info->dosDateTime);
            } else if (info->name != "." && info->name != "..") {
                addTree(zip::withoutTrailingSeparators(item), rootFolder, withSubfolders);
            }
        }
        // A batch exists only if some entry was actually added, so adding nothing writes no file.
        if (impl_->batch)
            commitBatch();
    } catch (...) {
        // Keep what was added before the failure when the batch file is sound; an archive
        // that cannot be completed is dropped and the old one stays.
        if (impl_->batch) {
            const std::exception_ptr failure = std::current_exception();
            // If the batch file itself is still sound, the entries added before the failure are
            // committed and the original error is rethrown afterwards.
            if (!impl_->batch->out->failed()) {
                try {
                    commitBatch();
                } catch (...) {
                    // `commitBatch` may already have discarded the batch before throwing, so it is
                    // discarded here only if it is still there.
                    if (impl_->batch)
                        discardBatch();
                }
            } else {
                discardBatch();
            }
            // Listeners are told of a change even on failure, since the archive may now hold the
            // committed or reread entries.
            notify(kEntryAdded);
            std::rethrow_exception(failure);
        }
        // With no batch, nothing was written, and the error passes on unchanged.
        throw;
    }
    notify(kEntryAdded);
    return true;
}

void TZipArchive::addTree(const std::string& folder, const std::string& root, bool withSubfolders) {
    // The folder itself, as the listing's "." entry would give it.
    if (StoreRelativePath) {
        if (const auto self = platform::fileInfo(folder)) {
            addFolderChain(zip::relativeName(folder + "\\", root), self->attributes,
                           self->dosDateTime);
        }
    }
    std::vector<FileInfo> listing;
    // A folder that cannot be listed aborts the whole add instead of being skipped.
    if (!platform::listFolder(folder, listing))
        throw EFOpenError("Cannot open file " + folder);
    for (const FileInfo& item : listing) {
        const std::string full = folder + "\\" + item.name;
        if (item.isFolder()) {
            if (StoreFolders && StoreRelativePath) {
                addFolderChain(zip::relativeName(full + "\\", root), item.attributes,
                               item.dosDateTime);
            }
            // A link to a folder may point back up the tree: it is recorded, not followed.
            if (withSubfolders && (item.attributes & platform::faReparsePoint) == 0) {
                addTree(full, root, withSubfolders);
            }
        } else {
            // "*.*" means every file, with or without a "." in its name.
            addFile(full, zip::relativeName(full, root), item.attributes, item.dosDateTime);
        }
    }
}

void TZipArchive::addFile(const std::string& source, const std::string& relative,
                          std::uint32_t attributes, std::uint32_t dosDateTime) {
    File in;
    const FileStatus status =
        in.open(source, FileAccess::Read, FileDisposition::OpenExisting, FileShare::ReadWrite);
    // A file removed between listing and opening is skipped without error.
    if (status == FileStatus::NotFound)
        return;  // gone since it was listed
    if (status != FileStatus::Ok)
        throw EFOpenError("Cannot open file " + source);
    if (StoreFolders && StoreRelativePath) {
        // Parent folder entries made for a file carry the directory attribute and the current
        // time, not the folder's own.
        addFolderChain(relative, platform::faDirectory, platform::currentDosDateTime());
    }
    std::string name = zip::archiveForm(relative);
    if (!StoreRelativePath)
        name = name.substr(name.rfind('/') + 1);
    // An empty name, such as one ending in '/', gets no entry.
    if (name.empty())
        return;
    beginBatch();
    // The entry's start is remembered so that a failed entry can be cut back out of the batch
    // file.
    const std::uint64_t start = impl_->batch->out->position();
    try {
        addStream(*impl_, name, attributes, dosDateTime, &in, source);
    } catch (...) {
        // The partial entry is not in the directory; its bytes go too.
        if (!impl_->batch->out->failed())
            impl_->batch->out->rewind(start);
        throw;
    }
    if (OnAddItem)
        OnAddItem(name);
}

void TZipArchive::addFolderChain(const std::string& relative, std::uint32_t attributes,
                                 std::uint32_t dosDateTime) {
    const std::string name = zip::archiveForm(relative);
    const auto last = name.rfind('/');
    // A name without '/' lies at the archive's top level and has no folders to create.
    if (last == std::string::npos)
        return;
    // Files of one folder come one after another: its chain is known to be there. (A folder
    // entry, once there, is never replaced: nothing else ends in "/".)
    if (name.compare(0, last + 1, impl_->knownFolder) == 0 && impl_->knownFolder.size() == last + 1)
        return;
    // Each slash up to the last one gives one prefix: for "a/b/c.txt" the loop checks "a/" and
    // then "a/b/", adding only those not already present.
    for (std::size_t slash = name.find('/'); slash != std::string::npos && slash <= last;
         slash = name.find('/', slash + 1)) {
        const std::string folder = name.substr(0, slash + 1);
        // A leading slash would give the folder "/", which is never stored as an entry.
        if (folder == "/" || impl_->find(folder) != nullptr)
            continue;
        beginBatch();
        addStream(*impl_, folder, attributes, dosDateTime, nullptr, {});
    }
    // Caching the folder lets the next file in the same folder skip the whole loop.
    impl_->knownFolder = name.substr(0, last + 1);
}

void TZipArchive::beginBatch() {
    // Only the first addition of a call opens a batch; later ones append to it.
    if (impl_->batch)
        return;
    auto batch = std::make_unique<ZipBatch>();
    batch->tempPath = createBeside(batch->file, impl_->fileName, ".~kz", FileAccess::ReadWrite);
    batch->out = std::make_unique<zip::OutputBuffer>(batch->file, batch->tempPath);
    // The batch is placed in `impl` before the copy, so that `discardBatch` can find and delete
    // the temporary file if the copy fails.
    impl_->batch = std::move(batch);
    try {
        impl_->batch->spool.create(impl_->fileName);
        // Entries already in the archive keep their bytes and offsets.
        copyPrefix(impl_->stream, impl_->end.centralOffset, *impl_->batch->out);
    } catch (...) {
        discardBatch();
        throw;
    }
}

void TZipArchive::commitBatch() {
    Impl& impl = *impl_;
    zip::OutputBuffer& out = *impl.batch->out;

    // The rebuilt directory starts right after the last entry's data.
    const std::uint64_t centralOffset = out.position();
    std::string record;
    std::size_t count = 0;
    {
        // The archive's directory, then the batch's, without the replaced entries.
        ZipEntryCursor cursor(impl, true);
        ZipEntry e;
        while (cursor.next(e)) {
            record.clear();
            zip::appendCentralHeader(record, e.fields, e.storedName, e.extra, e.comment);
            out.write(record);
            ++count;
        }
    }
    const std::uint64_t endPosition = out.position();
    if (endPosition > 0xFFFFFFFFu)
        throw Exception("Archive too large: " + impl.fileName);
    zip::EndRecord end = impl.end;
    end.entriesOnDisk = end.totalEntries = static_cast<std::uint16_t>(count);
    end.centralOffset = static_cast<std::uint32_t>(centralOffset);
    end.centralSize = static_cast<std::uint32_t>(endPosition - centralOffset);
    // `SetComment` keeps the comment at 0xFFFF bytes or fewer, so the 16-bit length holds it.
    end.commentLength = static_cast<std::uint16_t>(impl.archiveComment.size());
    record.clear();
    zip::appendEndRecord(record, end);
    record += impl.archiveComment;
    out.write(record);
    out.finish();
    const std::string tempPath = impl.batch->tempPath;
    const bool closed = impl.batch->file.close();
    // Both the batch file and the archive's own stream are closed before the rename replaces the
    // archive.
    impl.stream.close();
    if (!closed || !platform::renameFile(tempPath, impl.fileName)) {
        discardBatch();
        throw EFCreateError("Cannot create file " + impl.fileName);
    }
    impl.batch.reset();
    impl.end = end;
    impl.endPosition = endPosition;
    // The directory is the new file's now; the look-up is built again when needed.
    impl.directory = ZipDirectory::Central;
    impl.removed.clear();
    impl.byName.clear();
    impl.indexed = false;
    // The replaced file is reopened for reading; if that fails, the object is left cleared, with
    // no archive open.
    if (!openArchiveStream(impl)) {
        impl.clear();
        throw EFOpenError("Cannot open file " + impl.fileName);
    }
}

void TZipArchive::discardBatch() {
    Impl& impl = *impl_;
    // The path is copied before the batch that owns it is destroyed.
    const std::string tempPath = impl.batch->tempPath;
    impl.batch.reset();
    platform::deleteFile(tempPath);
    // The in-memory directory went ahead of the file: read it again from the archive.
    const std::string path = impl.fileName;
    // `clear` keeps the file name, but `path` restores it anyway before the archive is reopened
    // and its directory read again.
    impl.clear();
    impl.fileName = path;
    if (openArchiveStream(impl)) {
        readArchive(impl);
        if (!impl.isZip)
            impl.clear();
    }
}

}  // namespace kondral
