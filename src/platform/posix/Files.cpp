// POSIX files: open(2) and friends. "\" in paths is a separator, as on Windows.
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace kondral::platform {
namespace {

// Only backslashes are translated: "a\b\c.txt" becomes "a/b/c.txt"; everything else in the path is
// kept as given.
std::string nativePath(const std::string& path) {
    std::string out = path;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// EISDIR maps to AccessDenied, like a folder opened for writing; any errno not listed maps to
// Failed.
FileStatus statusFromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return FileStatus::NotFound;
        case EEXIST:
            return FileStatus::Exists;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return FileStatus::AccessDenied;
        default:
            return FileStatus::Failed;
    }
}

}  // namespace

// A failed conversion gives a value-initialized LocalTime. tm counts years from 1900 and months
// from 0, hence the two additions.
LocalTime currentLocalTime() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return {};
    return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour,        local.tm_min,     local.tm_sec};
}

namespace {

// Packs local time into DOS form: the date in the high 16 bits as (year-1980)<<9 | month<<5 | day,
// the time in the low 16 as hour<<11 | minute<<5 | second/2. For tm_year 100, tm_mon 2, tm_mday 15
// the date half is (20<<9)|(3<<5)|15 = 10351.
std::uint32_t dosDateTimeOf(std::time_t t) {
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr || local.tm_year < 80) {
        return (1u << 21) | (1u << 16);  // 1980-01-01 00:00, the earliest DOS date
    }
    // The year field has 7 bits, so tm_year 207 (year offset 127) is the last that fits; later
    // times keep that year but their own month, day and time.
    if (local.tm_year > 207)
        local.tm_year = 207;
    const std::uint32_t date = static_cast<std::uint32_t>(
        ((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    // Seconds are stored halved, so 59 seconds is stored as 29 and reads back as 58.
    const std::uint32_t time = static_cast<std::uint32_t>((local.tm_hour << 11) |
                                                          (local.tm_min << 5) | (local.tm_sec / 2));
    return (date << 16) | time;
}

// The read-only attribute: no write bit at all (setAttributes clears them all).
bool isReadOnly(const struct stat& st) {
    // All three write bits must be clear: a file writable only by its group is not read-only.
    return (st.st_mode & 0222) == 0;
}

// errno EACCES and false when `native` is a read-only file (not a folder or a link), which
// Windows will not delete or replace; true otherwise, also when it does not exist.
bool writableOrMissing(const std::string& native) {
    // lstat checks a symbolic link itself, not its target, so a link to a read-only file can still
    // be deleted or replaced.
    struct stat st {};
    if (::lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) && isReadOnly(st)) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Every entry that is not a folder gets faArchive; besides that, only faReadOnly is derived from
// the mode.
std::uint32_t attributesOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
        return faDirectory | ((st.st_mode & 0222) == 0 ? faReadOnly : 0);
    }
    return faArchive | ((st.st_mode & 0222) == 0 ? faReadOnly : 0);
}

FileInfo infoOf(const std::string& name, const struct stat& st) {
    FileInfo info;
    info.name = name;
    info.attributes = attributesOf(st);
    // Folders report a size of 0 whatever st_size says.
    info.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    info.dosDateTime = dosDateTimeOf(st.st_mtime);
    return info;
}

// Trailing slashes are dropped first: "a/b/" gives "b", "name" gives "name", and "/" stays "/".
std::string lastComponent(const std::string& native) {
    std::string trimmed = native;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

File::~File() {
    close();
}

// The share mode is ignored. Any file already open is closed first, so a failed open leaves this
// File closed.
FileStatus File::open(const std::string& path, FileAccess access, FileDisposition disposition,
                      FileShare /*share*/) {
    close();
    int flags = O_CLOEXEC;
    switch (access) {
        case FileAccess::Read:
            flags |= O_RDONLY;
            break;
        case FileAccess::Write:
            flags |= O_WRONLY;
            break;
        case FileAccess::ReadWrite:
            flags |= O_RDWR;
            break;
    }
    const bool writing = access != FileAccess::Read;
    const std::string native = nativePath(path);
    // Interrupted calls are retried; new files ask for mode 0666, which the process umask narrows.
    const auto openNative = [&native](int how) {
        int fd;
        do {
            fd = ::open(native.c_str(), how, 0666);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };
    int fd = -1;
    bool created = false;
    switch (disposition) {
        case FileDisposition::OpenExisting:
            fd = openNative(flags);
            break;
        case FileDisposition::CreateNew:
            // An existing file fails with EEXIST, which maps to FileStatus::Exists.
            fd = openNative(flags | O_CREAT | O_EXCL);
            created = fd >= 0;
            break;
        case FileDisposition::CreateAlways:
            // Not O_TRUNC at once: an existing read-only file must be refused untouched.
            fd = openNative(flags | O_CREAT | O_EXCL);
            created = fd >= 0;
            // If the file vanishes between the two calls, the second open fails with ENOENT and
            // the result is NotFound.
            if (fd < 0 && errno == EEXIST)
                fd = openNative(flags);
            break;
    }
    // errno here comes from the last open attempted.
    if (fd < 0)
        return statusFromErrno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return FileStatus::Failed;
    }
    // open(2) happily opens a folder for reading; Windows refuses, and so do we. (Opening one
    // for writing fails by itself.)
    // Windows refuses to write a read-only file, whoever asks; open(2) lets root do it.
    if (S_ISDIR(st.st_mode) || (writing && !created && isReadOnly(st))) {
        ::close(fd);
        return FileStatus::AccessDenied;
    }
    // Truncation comes only after the folder and read-only checks have passed; if it fails, the
    // descriptor is closed and the status comes from errno.
    if (disposition == FileDisposition::CreateAlways && !created && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        return statusFromErrno(error);
    }
    handle_ = fd;
    return FileStatus::Ok;
}

// Nothing open counts as success; the handle is cleared even when close(2) fails.
bool File::close() {
    if (handle_ == kInvalid)
        return true;
    const int rc = ::close(static_cast<int>(handle_));
    handle_ = kInvalid;
    return rc == 0;
}

// Reads until `size` bytes or the end of the file, retrying interrupted calls; `readSome`
// reads at most n bytes at an offset from the start of the request.
template <typename ReadSome>
std::int64_t readFully(void* buffer, std::size_t size, ReadSome readSome) {
    // Fewer than size bytes come back only at the end of the file: asking 16 of a 10-byte file
    // gives 10. An error returns -1 even after some bytes were read.
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // done is passed on so that pread can continue from where the last short read stopped.
        const ssize_t n = readSome(out + done, size - done, done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

// read(2) moves the file position; readAt uses pread and leaves it where it was.
std::int64_t File::read(void* buffer, std::size_t size) {
    if (handle_ == kInvalid)
        return -1;
    const int fd = static_cast<int>(handle_);
    return readFully(buffer, size,
                     [fd](char* to, std::size_t n, std::size_t) { return ::read(fd, to, n); });
}

std::int64_t File::readAt(std::uint64_t offset, void* buffer, std::size_t size) {
    if (handle_ == kInvalid)
        return -1;
    const int fd = static_cast<int>(handle_);
    return readFully(buffer, size, [fd, offset](char* to, std::size_t n, std::size_t done) {
        // After a short read of 4 bytes at offset 100, the next call reads from 104.
        return ::pread(fd, to, n, static_cast<off_t>(offset + done));
    });
}

// Short writes continue with the rest; on an error, false comes back and the bytes already written
// stay in the file.
bool File::write(const void* data, std::size_t size) {
    if (handle_ == kInvalid)
        return false;
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(handle_), in, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        in += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool File::seek(std::uint64_t position) {
    if (handle_ == kInvalid)
        return false;
    return ::lseek(static_cast<int>(handle_), static_cast<off_t>(position), SEEK_SET) >= 0;
}

std::int64_t File::position() const {
    if (handle_ == kInvalid)
        return -1;
    return ::lseek(static_cast<int>(handle_), 0, SEEK_CUR);
}

std::int64_t File::size() const {
    if (handle_ == kInvalid)
        return -1;
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0)
        return -1;
    return st.st_size;
}

// Cuts the file at the current position. With no file open, position() gives -1 and ftruncate is
// not called.
bool File::truncate() {
    const std::int64_t at = position();
    return at >= 0 && ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(at)) == 0;
}

bool File::sync() {
    return handle_ != kInvalid && ::fsync(static_cast<int>(handle_)) == 0;
}

// stat follows symbolic links; the name is the last component of the path as given.
std::optional<FileInfo> fileInfo(const std::string& path) {
    const std::string native = nativePath(path);
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0)
        return std::nullopt;
    return infoOf(lastComponent(native), st);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(nativePath(path).c_str(), &st) == 0;
}

// Appends to entries without clearing them; false only when the folder cannot be opened. "." and
// ".." are skipped.
bool listFolder(const std::string& folder, std::vector<FileInfo>& entries) {
    const std::string native = nativePath(folder);
    DIR* dir = ::opendir(native.c_str());
    if (dir == nullptr)
        return false;
    const int dirFd = ::dirfd(dir);
    std::vector<FileInfo> found;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        // An entry that vanished since readdir is simply not listed.
        if (::fstatat(dirFd, item->d_name, &st, 0) != 0)
            continue;
        FileInfo info = infoOf(name, st);
        struct stat link {};
        // fstatat follows links, so a link to a folder lists as a folder; the second,
        // non-following look marks it faReparsePoint, which ChangeNotification checks before
        // recursing. A link to a file gets no such mark.
        if (info.isFolder() && ::fstatat(dirFd, item->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode)) {
            info.attributes |= faReparsePoint;
        }
        found.push_back(std::move(info));
    }
    ::closedir(dir);
    // Sorted byte-wise within this call only: "B" comes before "a".
    std::sort(found.begin(), found.end(),
              [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    entries.insert(entries.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
    return true;
}

// Only faReadOnly is acted on. Setting it clears all write bits; clearing it restores only the
// owner's: mode 0664 becomes 0444, then 0644. A file that is writable already is left alone.
bool setAttributes(const std::string& path, std::uint32_t attributes) {
    const std::string native = nativePath(path);
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0)
        return false;
    mode_t mode = st.st_mode & 07777;
    if ((attributes & faReadOnly) != 0) {
        mode &= ~static_cast<mode_t>(0222);
    } else if ((mode & 0222) == 0) {
        // Writable again for the owner; the mode before it was made read-only is not known.
        mode |= S_IWUSR;
    } else {
        return true;
    }
    return ::chmod(native.c_str(), mode) == 0;
}

// Parents are created first, so "a/b/c" makes a, a/b, a/b/c in that order. An existing non-folder
// gives false, and a folder that someone else creates in the meantime counts as success.
bool createFolders(const std::string& path) {
    std::string native = nativePath(path);
    while (native.size() > 1 && native.back() == '/')
        native.pop_back();
    struct stat st {};
    if (::stat(native.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const auto slash = native.rfind('/');
    // slash > 0 keeps an absolute path such as "/x" from recursing on an empty parent.
    if (slash != std::string::npos && slash > 0 && !createFolders(native.substr(0, slash))) {
        return false;
    }
    if (::mkdir(native.c_str(), 0777) == 0)
        return true;
    return errno == EEXIST && ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A read-only target is refused with EACCES; a writable one is replaced by rename(2).
bool renameFile(const std::string& from, const std::string& to) {
    const std::string target = nativePath(to);
    return writableOrMissing(target) && ::rename(nativePath(from).c_str(), target.c_str()) == 0;
}

// A read-only file is refused with EACCES; unlink removes a link itself, not its target.
bool deleteFile(const std::string& path) {
    const std::string native = nativePath(path);
    return writableOrMissing(native) && ::unlink(native.c_str()) == 0;
}

bool removeFolder(const std::string& path) {
    // rmdir removes empty folders only.
    return ::rmdir(nativePath(path).c_str()) == 0;
}

bool replaceFile(const std::string& target, const std::string& replacement,
                 const std::string& backup) {
    const std::string t = nativePath(target);
    const std::string r = nativePath(replacement);
    const std::string b = nativePath(backup);
    // An exchange leaves no file renamed over another: ext4 then has no reason to write the
    // new data back at once, which makes replacing many files several times faster.
    if (::renameat2(AT_FDCWD, r.c_str(), AT_FDCWD, t.c_str(), RENAME_EXCHANGE) == 0) {
        // After the exchange, the replacement's path holds the old target; it is moved to the
        // backup name without replacing anything there, and if that fails the exchange is undone.
        // When backup equals replacement, the old content simply stays under that name.
        if (b == r ||
            ::renameat2(AT_FDCWD, r.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        ::renameat2(AT_FDCWD, r.c_str(), AT_FDCWD, t.c_str(), RENAME_EXCHANGE);
        return false;
    }
    // EINVAL and ENOSYS mean the exchange is not supported there; any other error fails without
    // the fallback.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without exchanges: a second link keeps the original, then one rename.
    const std::string kept = b == r ? b + "~" : b;
    if (::link(t.c_str(), kept.c_str()) != 0)
        return false;
    if (::rename(r.c_str(), t.c_str()) != 0) {
        ::unlink(kept.c_str());
        return false;
    }
    return kept == b || ::rename(kept.c_str(), b.c_str()) == 0;
}

std::optional<std::uint64_t> freeDiskSpace(const std::string& path) {
    struct statvfs fs {};
    if (::statvfs(nativePath(path).c_str(), &fs) != 0)
        return std::nullopt;
    // f_bavail counts the blocks available to unprivileged users, in units of f_frsize.
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// Same packing as the file times above, for the current moment.
std::uint32_t currentDosDateTime() {
    return dosDateTimeOf(std::time(nullptr));
}

}  // namespace kondral::platform
