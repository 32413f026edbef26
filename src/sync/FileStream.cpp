/*
 * Implements a stream over one file that keeps its own position and reads or writes at that offset
 * on each call. Create mode truncates or makes the file with read-write access; the other mode
 * opens an existing file read-only, and both let others read it.
 */
#include "sync/FileStream.h"

#include <algorithm>

#include "base/Exception.h"

namespace kondral::sync {

TFileStream::TFileStream(const std::string& path, Mode mode) : path_(path) {
    if (mode == fmCreate) {
        if (file_.open(path, platform::FileAccess::ReadWrite,
                       platform::FileDisposition::CreateAlways,
                       platform::FileShare::Read) != platform::FileStatus::Ok) {
            throw EFCreateError("Cannot create file " + path);
        }
    } else if (file_.open(path, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                          platform::FileShare::Read) != platform::FileStatus::Ok) {
        throw EFOpenError("Cannot open file " + path);
    }
}

std::int64_t TFileStream::Size() const {
    return std::max<std::int64_t>(file_.size(), 0);
}

void TFileStream::SetPosition(std::int64_t position) {
    // Keeps the position within 0..Size: with a 100-byte file, 150 becomes 100 and -5 becomes 0,
    // so a Read there returns 0 bytes.
    position_ = std::clamp<std::int64_t>(position, 0, Size());
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
    const std::int64_t n = file_.readAt(static_cast<std::uint64_t>(position_), buffer, count);
    if (n < 0) {
        throw Exception("Stream read error");
    }
    position_ += n;
    return static_cast<std::size_t>(n);
}

void TFileStream::Write(const void* data, std::size_t count) {
    if (count == 0) {
        return;
    }
    if (!file_.seek(static_cast<std::uint64_t>(position_)) || !file_.write(data, count)) {
        throw Exception("Stream write error");
    }
    position_ += static_cast<std::int64_t>(count);
}

void TFileStream::SetSize(std::int64_t size) {
    if (!file_.seek(static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0))) ||
        !file_.truncate()) {
        throw Exception("Stream write error");
    }
    // A shrink pulls a position past the new end back: position 80 after SetSize(50) becomes 50.
    position_ = std::min(position_, Size());
}

void TFileStream::Close() {
    // The isOpen check lets a Close on a stream that is not open return without raising.
    if (file_.isOpen() && !file_.close()) {
        throw Exception("Stream write error");
    }
}

}  // namespace kondral::sync
