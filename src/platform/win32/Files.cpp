// Win32 files: the W functions, with UTF-8 paths made UTF-16 right at the call.
#include "platform/Files.h"

#include <windows.h>

#include <algorithm>

#include "platform/Text.h"
#include "platform/win32/Wide.h"

namespace kondral::platform {
namespace {

// The long-form prefix, checked by longForm to leave such paths alone and by createFolders to find
// where a long path's root ends.
const std::wstring kLongPrefix = L"\\\\?\\";

// A path beyond what the W functions take as it is (folders: MAX_PATH less 12) in the "\\?\"
// form, which has no such limit but is taken literally: made absolute and normalised first.
std::wstring longForm(std::wstring path) {
    // Short paths and paths already in long form come back unchanged, so calling longForm twice
    // does no harm.
    if (path.size() < MAX_PATH - 12 || path.rfind(kLongPrefix, 0) == 0)
        return path;
    // The first call with no buffer returns the size needed including the terminator, and the
    // second returns the length written without it. A result of zero, or one as large as the
    // buffer, returns the path as it came, and the later file call reports its own error.
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    n = n == 0 ? 0 : GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size())
        return path;
    full.resize(n);
    // A network path "\\server\share\x" becomes "\\?\UNC\server\share\x": substr(1) drops one of
    // the two leading backslashes.
    if (full.rfind(L"\\\\", 0) == 0)
        return kLongPrefix + L"UNC" + full.substr(1);
    return kLongPrefix + full;
}

// A path that is not valid UTF-8 names no file: it becomes the empty path, which every call
// refuses, rather than a name with replacement characters that could be created.
std::wstring widen(const std::string& utf8) {
    if (!isValidUtf8(utf8)) {
        return {};
    }
    std::wstring wide = detail::toWide(utf8);
    // Slashes become backslashes before longForm, because a "\\?\" path takes "/" literally.
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return longForm(std::move(wide));
}

// Turns a NUL-terminated UTF-16 name from the system back to UTF-8 through detail::fromWide.
std::string narrow(const wchar_t* wide) {
    return detail::fromWide(wide);
}

// "C:\dir\" names the same folder as "C:\dir", but some calls want it without the separator.
std::wstring trimmed(std::wstring path) {
    // "C:\dir\\" becomes "C:\dir". The three-character drive root "C:\" and a lone "\" keep their
    // separator.
    while (path.size() > 1 && path.back() == L'\\' && !(path.size() == 3 && path[1] == L':')) {
        path.pop_back();
    }
    return path;
}

// Maps a Win32 error code to one of four FileStatus outcomes. A malformed name counts as not
// found, and any code not listed becomes Failed.
FileStatus statusOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return FileStatus::NotFound;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return FileStatus::Exists;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return FileStatus::AccessDenied;
        default:
            return FileStatus::Failed;
    }
}

// The UTF-16 last-write time is made local before packing, with the DOS date in the high 16 bits
// and the time in the low 16.
std::uint32_t dosDateTimeOf(const FILETIME& utc) {
    FILETIME local;
    WORD date = 0;
    WORD time = 0;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToDosDateTime(&local, &date, &time)) {
        return (1u << 21) | (1u << 16);  // 1980-01-01 00:00, the earliest DOS date
    }
    return (static_cast<std::uint32_t>(date) << 16) | time;
}

// Windows refuses to delete, replace or write a read-only file by itself; the check is made
// here as well so that the rule holds where the file system would let it through (Wine run
// as root maps the attribute to permission bits that root ignores).
bool readOnlyFile(const std::wstring& path) {
    // Missing paths and folders give false and leave the last error as it was. A read-only file
    // sets ERROR_ACCESS_DENIED so a caller reading GetLastError sees the refusal.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return false;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return true;
}

HANDLE handleOf(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

}  // namespace

// close does nothing when no handle is held, so destroying a closed File is harmless.
File::~File() {
    close();
}

FileStatus File::open(const std::string& path, FileAccess access, FileDisposition disposition,
                      FileShare share) {
    // Any earlier handle is closed first, so a failed open leaves the File closed rather than
    // still holding the old file.
    close();
    const std::wstring wide = widen(path);
    // Invalid UTF-8 widens to an empty path, reported as NotFound.
    if (wide.empty())
        return FileStatus::NotFound;
    DWORD desired = 0;
    switch (access) {
        case FileAccess::Read:
            desired = GENERIC_READ;
            break;
        case FileAccess::Write:
            desired = GENERIC_WRITE;
            break;
        case FileAccess::ReadWrite:
            desired = GENERIC_READ | GENERIC_WRITE;
            break;
    }
    // A FileShare other than Read or ReadWrite leaves share mode 0, which shuts out other openers
    // while the handle is held.
    DWORD shareMode = 0;
    if (share == FileShare::Read)
        shareMode = FILE_SHARE_READ;
    if (share == FileShare::ReadWrite)
        shareMode = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // The read-only check is skipped for reading and for CreateNew, since CreateNew fails on any
    // existing file anyway.
    if (access != FileAccess::Read && disposition != FileDisposition::CreateNew &&
        readOnlyFile(wide)) {
        return FileStatus::AccessDenied;
    }
    // Any disposition other than CreateAlways and CreateNew opens only an existing file, so a
    // missing one gives NotFound.
    DWORD how = OPEN_EXISTING;
    if (disposition == FileDisposition::CreateAlways)
        how = CREATE_ALWAYS;
    if (disposition == FileDisposition::CreateNew)
        how = CREATE_NEW;
    HANDLE h =
        CreateFileW(wide.c_str(), desired, shareMode, nullptr, how, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return statusOf(GetLastError());
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return FileStatus::Ok;
}

// Closing with no handle is success. The handle is cleared even when CloseHandle fails, so a
// second close never closes it again.
bool File::close() {
    if (handle_ == kInvalid)
        return true;
    const BOOL ok = CloseHandle(handleOf(handle_));
    handle_ = kInvalid;
    return ok != FALSE;
}

// Reads until size bytes arrive or the file ends. Returns the count read, which is short only at
// end of file, or -1 on error even if some bytes were already read.
std::int64_t File::read(void* buffer, std::size_t size) {
    if (handle_ == kInvalid)
        return -1;
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // Each request is capped at 1 << 30 bytes so the count fits the DWORD that ReadFile takes,
        // even for a size_t above 4 GiB.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(handleOf(handle_), out + done, want, &got, nullptr))
            return -1;
        // ReadFile reports zero bytes at end of file.
        if (got == 0)
            break;
        done += got;
    }
    return static_cast<std::int64_t>(done);
}

std::int64_t File::readAt(std::uint64_t offset, void* buffer, std::size_t size) {
    // The file pointer is moved, so later reads and writes continue after this read.
    return seek(offset) ? read(buffer, size) : -1;
}

bool File::write(const void* data, std::size_t size) {
    if (handle_ == kInvalid)
        return false;
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD put = 0;
        // A write that accepts no bytes counts as failure, since the loop could otherwise never
        // end.
        if (!WriteFile(handleOf(handle_), in, want, &put, nullptr) || put == 0)
            return false;
        in += put;
        size -= put;
    }
    return true;
}

bool File::seek(std::uint64_t position) {
    if (handle_ == kInvalid)
        return false;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(position);
    // Positions are absolute, counted from the start of the file.
    return SetFilePointerEx(handleOf(handle_), to, nullptr, FILE_BEGIN) != FALSE;
}

std::int64_t File::position() const {
    if (handle_ == kInvalid)
        return -1;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER at;
    // A zero-distance move from the current position reads the pointer without changing it.
    if (!SetFilePointerEx(handleOf(handle_), zero, &at, FILE_CURRENT))
        return -1;
    return at.QuadPart;
}

std::int64_t File::size() const {
    if (handle_ == kInvalid)
        return -1;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handleOf(handle_), &size))
        return -1;
    return size.QuadPart;
}

bool File::truncate() {
    // The file is cut at the current pointer, so callers seek to the new length first.
    return handle_ != kInvalid && SetEndOfFile(handleOf(handle_)) != FALSE;
}

bool File::sync() {
    return handle_ != kInvalid && FlushFileBuffers(handleOf(handle_)) != FALSE;
}

std::optional<FileInfo> fileInfo(const std::string& path) {
    const std::wstring wide = trimmed(widen(path));
    if (wide.empty())
        return std::nullopt;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    FileInfo info;
    const auto slash = wide.find_last_of(L'\\');
    // "docs/a.txt" widens to "docs\a.txt" and gives the name "a.txt".
    info.name = narrow((slash == std::wstring::npos ? wide : wide.substr(slash + 1)).c_str());
    info.attributes = data.dwFileAttributes;
    info.size = info.isFolder()
                    ? 0
                    : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.dosDateTime = dosDateTimeOf(data.ftLastWriteTime);
    return info;
}

bool exists(const std::string& path) {
    const std::wstring wide = trimmed(widen(path));
    // A path counts as existing if its attributes can be read, whether it is a file or a folder.
    return !wide.empty() && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Entries are appended to what the vector already holds, and "." and ".." are left out.
bool listFolder(const std::string& folder, std::vector<FileInfo>& entries) {
    const std::wstring wide = widen(folder);
    if (wide.empty())
        return false;
    std::wstring pattern = trimmed(wide);
    // trimmed keeps the root separator, so "C:\" gives "C:\*" and "C:\dir" gives "C:\dir\*".
    if (pattern.back() != L'\\')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0)
            continue;
        FileInfo info;
        info.name = narrow(data.cFileName);
        info.attributes = data.dwFileAttributes;
        info.size = info.isFolder() ? 0
                                    : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                          data.nFileSizeLow;
        info.dosDateTime = dosDateTimeOf(data.ftLastWriteTime);
        entries.push_back(std::move(info));
    } while (FindNextFileW(find, &data));
    // The error is read before FindClose can change it. Only ERROR_NO_MORE_FILES means the whole
    // listing was read, though entries from a broken listing stay in the vector.
    const DWORD error = GetLastError();
    FindClose(find);
    return error == ERROR_NO_MORE_FILES;
}

bool setAttributes(const std::string& path, std::uint32_t attributes) {
    const std::wstring wide = trimmed(widen(path));
    if (wide.empty())
        return false;
    // Only the four attribute bits are passed on. Zero becomes FILE_ATTRIBUTE_NORMAL, the value
    // that stands for no attributes.
    DWORD value = attributes & (faReadOnly | faHidden | faSystem | faArchive);
    if (value == 0)
        value = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesW(wide.c_str(), value) != FALSE;
}

bool createFolders(const std::string& path) {
    const std::wstring wide = trimmed(widen(path));
    if (wide.empty())
        return false;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    // An existing path is success only if it is a folder, so a file of that name makes the call
    // fail.
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const auto slash = wide.find_last_of(L'\\');
    if (slash != std::wstring::npos && slash > 0) {
        const std::wstring parent = wide.substr(0, slash);
        // Stop at a drive ("C:") or the server and share of a network path, also in their
        // long forms ("\\?\C:", "\\?\UNC\server\share").
        const bool isLong = parent.rfind(kLongPrefix, 0) == 0;
        const std::wstring rest = isLong ? parent.substr(kLongPrefix.size()) : parent;
        const auto separators = std::count(rest.begin(), rest.end(), L'\\');
        // "\\server\share" holds three backslashes and "UNC\server\share" two, so both count as
        // roots and the recursion stops there.
        const bool isRoot = (rest.size() == 2 && rest[1] == L':') ||
                            (!isLong && rest.rfind(L"\\\\", 0) == 0 && separators <= 3) ||
                            (isLong && rest.rfind(L"UNC\\", 0) == 0 && separators <= 2);
        if (!isRoot && !createFolders(narrow(parent.c_str())))
            return false;
    }
    if (CreateDirectoryW(wide.c_str(), nullptr))
        return true;
    // Failure is forgiven if the folder exists now, for instance when another process created it
    // in between.
    const DWORD now = GetFileAttributesW(wide.c_str());
    return now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool renameFile(const std::string& from, const std::string& to) {
    const std::wstring source = widen(from);
    const std::wstring target = widen(to);
    // An existing target is replaced unless it is read-only.
    return !source.empty() && !target.empty() && !readOnlyFile(target) &&
           MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

bool deleteFile(const std::string& path) {
    const std::wstring wide = widen(path);
    return !wide.empty() && !readOnlyFile(wide) && DeleteFileW(wide.c_str()) != FALSE;
}

bool removeFolder(const std::string& path) {
    const std::wstring wide = trimmed(widen(path));
    // RemoveDirectoryW removes only an empty folder.
    return !wide.empty() && RemoveDirectoryW(wide.c_str()) != FALSE;
}

bool replaceFile(const std::string& target, const std::string& replacement,
                 const std::string& backup) {
    const std::wstring t = widen(target);
    const std::wstring r = widen(replacement);
    // The original may take the replacement's name: it waits under a name of its own until
    // the replacement has left that one.
    const std::wstring b = widen(backup == replacement ? backup + "~" : backup);
    if (t.empty() || r.empty() || b.empty())
        return false;
    // An existing backup name is refused, so no file under that name is overwritten.
    if (GetFileAttributesW(b.c_str()) != INVALID_FILE_ATTRIBUTES)
        return false;
    if (!ReplaceFileW(t.c_str(), r.c_str(), b.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                      nullptr)) {
        // The original already went to the backup name but the replacement did not follow.
        if (GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
            MoveFileW(b.c_str(), t.c_str());
        return false;
    }
    // When backup equals replacement "a.new", the original waits as "a.new~" and is renamed to
    // "a.new" here.
    return backup != replacement || MoveFileW(b.c_str(), r.c_str()) != FALSE;
}

std::optional<std::uint64_t> freeDiskSpace(const std::string& path) {
    const std::wstring wide = trimmed(widen(path));
    ULARGE_INTEGER available;
    if (wide.empty() || !GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    // The free space that the calling user can use, which may be less than the disk's total free
    // space.
    return available.QuadPart;
}

LocalTime currentLocalTime() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

std::uint32_t currentDosDateTime() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    FILETIME local;
    WORD date = 0;
    WORD time = 0;
    // The clock is already local, so unlike dosDateTimeOf no zone conversion is made before
    // packing the same way.
    if (!SystemTimeToFileTime(&now, &local) || !FileTimeToDosDateTime(&local, &date, &time)) {
        return (1u << 21) | (1u << 16);
    }
    return (static_cast<std::uint32_t>(date) << 16) | time;
}

}  // namespace kondral::platform
