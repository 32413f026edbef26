// Files: open and create with share modes, read/write/seek, attributes, folder listing, folder
// chains, rename with replace, delete.
// Paths are UTF-8. Both "\" and "/" separate folders: the program builds paths with "\" (the
// host's data folder ends in one); on POSIX "\" is mapped to "/" here, at the boundary.
// Win32: the W functions (UTF-16 only at this boundary). POSIX: open(2); read-only maps to the
// write permission bits; hidden and system are not kept and read back false.
// Read-only files follow Windows' rules on both backends, whoever the user is (root too): a
// read-only file cannot be opened for writing (Write, ReadWrite, CreateAlways: AccessDenied),
// deleted, or replaced by a rename; it can be read, and renamed itself.
// Any thread may call the free functions. A File object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kondral::platform {

// Windows attribute bits, the values ZIP archives store.
constexpr std::uint32_t faReadOnly = 0x01;
constexpr std::uint32_t faHidden = 0x02;
constexpr std::uint32_t faSystem = 0x04;
constexpr std::uint32_t faDirectory = 0x10;
constexpr std::uint32_t faArchive = 0x20;
constexpr std::uint32_t faReparsePoint = 0x400;  // a link or junction: walks do not follow it

struct FileInfo {
    std::string name;               // the last path component
    std::uint32_t attributes = 0;   // fa* bits
    std::uint64_t size = 0;         // 0 for folders
    std::uint32_t dosDateTime = 0;  // last write, local time: DOS date high, DOS time low
    bool isFolder() const { return (attributes & faDirectory) != 0; }
};

enum class FileAccess { Read, Write, ReadWrite };
enum class FileDisposition {
    OpenExisting,  // fail when missing
    CreateAlways,  // create, or truncate an existing file
    CreateNew,     // fail when the name exists
};
// What others may do with the file while it is open (no effect on POSIX).
enum class FileShare { None, Read, ReadWrite };

enum class FileStatus { Ok, NotFound, Exists, AccessDenied, Failed };

// An open file. RAII: the handle is closed on destruction.
class File {
  public:
    File() noexcept = default;
    ~File();
    File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = kInvalid;
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Closes any file held first.
    FileStatus open(const std::string& path, FileAccess access, FileDisposition disposition,
                    FileShare share);
    bool isOpen() const { return handle_ != kInvalid; }
    // False when closing reported an error (for example a delayed write failure).
    bool close();

    // Bytes read, 0 at the end of the file, -1 on error. Reads until `size` or the end.
    std::int64_t read(void* buffer, std::size_t size);
    // Like read(), at `offset`; the file position afterwards may be anywhere.
    std::int64_t readAt(std::uint64_t offset, void* buffer, std::size_t size);
    // Writes everything or fails.
    bool write(const void* data, std::size_t size);
    bool seek(std::uint64_t position);
    std::int64_t position() const;  // -1 on error
    std::int64_t size() const;      // -1 on error
    // Cuts the file at the current position.
    bool truncate();
    // Writes the file's data and size through to the disk (fsync, FlushFileBuffers).
    bool sync();

  private:
    static constexpr std::intptr_t kInvalid = -1;
    std::intptr_t handle_ = kInvalid;
};

// Directory look-up of one path (file or folder, any attributes); nullopt when it is missing.
std::optional<FileInfo> fileInfo(const std::string& path);
bool exists(const std::string& path);

// The entries of a folder without "." and "..". False when the folder cannot be listed.
// POSIX returns them sorted by name, so that archives come out the same every time.
bool listFolder(const std::string& folder, std::vector<FileInfo>& entries);

// Sets the fa* bits that the file system keeps (faDirectory is ignored).
bool setAttributes(const std::string& path, std::uint32_t attributes);

// Creates `path` and every missing parent. True when the folder exists afterwards.
bool createFolders(const std::string& path);

// Renames `from` to `to`, atomically replacing an existing file `to`.
bool renameFile(const std::string& from, const std::string& to);

bool deleteFile(const std::string& path);
// Removes an empty folder.
bool removeFolder(const std::string& path);

// Puts `replacement` in the place of the existing file (not folder) `target` in one atomic
// step and keeps the original under the new name `backup` (same folder or volume), which may
// be `replacement` itself: the two files then trade places. At no moment is `target` missing.
// On failure nothing has changed. Linux: an exchange (renameat2), plus a rename for a backup
// of another name; Windows: ReplaceFileW.
bool replaceFile(const std::string& target, const std::string& replacement,
                 const std::string& backup);

// Bytes the caller may still write on the volume that holds `path`; nullopt when unknown.
std::optional<std::uint64_t> freeDiskSpace(const std::string& path);

// The current local time as a DOS date-time (DOS date high, DOS time low).
std::uint32_t currentDosDateTime();

// The current local time, to the second.
struct LocalTime {
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
LocalTime currentLocalTime();

}  // namespace kondral::platform
