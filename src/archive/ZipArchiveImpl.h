// The private state of TZipArchive, shared by its reading, adding and extracting halves.
#pragma once

#include <deque>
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

    // A deque: growing it never holds two copies of a large directory.
    std::deque<ZipEntry> entries;
    // nameKey -> index in entries; built on the first look-up (extracting needs none).
    std::unordered_map<std::string, std::size_t> byName;
    bool indexed = false;

    std::unique_ptr<ZipBatch> batch;
    std::string readBuffer;  // source chunks while adding; allocated once
    zip::Deflater deflater;
    std::unique_ptr<zip::Decoder> inflater;

    void clear();
    // The live entry of that name (case-insensitive), or null.
    ZipEntry* find(const std::string& archiveName);
    // Records entries[at] as the entry of its name.
    void index(std::size_t at);
    // Drops replaced entries and rebuilds the look-up.
    void compact();
};

// Reading the archive's records (OpenArchive's work).
void readArchive(TZipArchive::Impl& impl);

}  // namespace kondral
