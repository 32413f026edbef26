// TZipArchive: reads, writes and extracts ZIP archives (stored, deflate; bzip2 read only).
// Not thread-safe: one thread at a time uses an instance.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kondral {

enum class TZipSaveMethod { FastSave, RebuildAll };
enum class TZipCompressionType { ctNormal, ctMaximum, ctFast, ctSuperFast, ctNone, ctUnknown };
enum class TOverwriteAction { oaSkip, oaSkipAll, oaOverwrite, oaOverwriteAll };

// One entry as listed in the central directory; names are UTF-8.
struct TZipEntryInfo {
    std::string name;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t dosDateTime = 0;
    bool folder() const { return (externalAttributes & 0x10) != 0; }
    bool encrypted() const { return (flags & 1) != 0; }
};

class TZipArchive {
public:
    TZipArchive();
    ~TZipArchive();
    TZipArchive(const TZipArchive&) = delete;
    TZipArchive& operator=(const TZipArchive&) = delete;

    void OpenArchive(const std::string& path);
    void CloseArchive();
    // Writes the 22-byte empty archive to `path`, replacing any file there.
    static void WriteEmptyArchive(const std::string& path);
    // Adds each listed file or folder tree under names relative to `rootFolder`.
    bool AddPaths(const std::vector<std::string>& paths, const std::string& rootFolder,
                  bool withSubfolders);
    void ExtractAllTo(const std::string& targetFolder);

    bool IsZipFile() const;
    bool Active() const { return IsZipFile(); }
    void SetActive(bool active);
    const std::string& FileName() const;
    std::vector<TZipEntryInfo> Entries() const;

    TZipSaveMethod SaveMethod = TZipSaveMethod::FastSave;
    bool StoreRelativePath = true;
    bool StoreFolders = true;
    TZipCompressionType CompressionType() const;
    void SetCompressionType(TZipCompressionType type);  // ctUnknown stores ctNormal
    bool UseTempFiles = false;
    TOverwriteAction OverwriteAction = TOverwriteAction::oaSkip;
    bool ReadOnly() const;
    bool ApplyAtributes = true;
    static constexpr const char* ComponentVersion = "2.0";

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kondral
