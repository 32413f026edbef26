// The private state of TZipArchive, shared by its reading, adding and extracting halves.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/ZipArchive.h"
#include "archive/ZipFormat.h"
#include "archive/ZipStreams.h"
#include "platform/Files.h"

namespace kondral {

struct ZipEntry {
    zip::EntryFields fields;
    std::string storedName;  // bytes as in the archive
    std::string extra;       // central extra field
    std::string comment;     // central comment
    std::string name;        // UTF-8
    bool removed = false;    // replaced during a batch; dropped when the batch ends
};

// One AddPaths call writes its entries and a single central directory into a file beside
// the archive, which then replaces the archive: the archive path always holds a complete
// archive, and the work is linear in the number of entries.
struct ZipBatch {
    std::string tempPath;
    platform::File file;
    std::unique_ptr<zip::OutputBuffer> out;
};

struct TZipArchive::Impl {
    platform::File stream;
    std::string fileName;
    bool isZip = false;
    bool readOnly = false;
    bool hasBadEntries = false;
    TZipCompressionType compression = TZipCompressionType::ctMaximum;

    zip::EndRecord end;
    std::uint64_t endPosition = 0;
    std::string archiveComment;

    std::vector<ZipEntry> entries;
    std::unordered_map<std::string, std::size_t> byName;  // nameKey -> index in entries

    std::unique_ptr<ZipBatch> batch;
    zip::Deflater deflater;
    std::unique_ptr<zip::Decoder> inflater;

    void clear();
    const ZipEntry* find(const std::string& archiveName) const;
    void index(std::size_t at);
};

// Reading the archive's records (OpenArchive's work).
void readArchive(TZipArchive::Impl& impl);

}  // namespace kondral
