// A TStream over a file, for the HTTP client's bodies: a download is written straight to its
// file and an upload read straight from the archive, without a copy in memory.
#pragma once

#include <string>

#include "base/Stream.h"
#include "platform/Files.h"

namespace kondral::sync {

class TFileStream final : public TStream {
  public:
    enum Mode { fmCreate, fmOpenRead };

    // Raises EFCreateError ("Cannot create file %s") or EFOpenError ("Cannot open file %s").
    TFileStream(const std::string& path, Mode mode);

    std::int64_t Size() const override;
    std::int64_t Position() const override { return position_; }
    void SetPosition(std::int64_t position) override;
    std::size_t Read(void* buffer, std::size_t count) override;
    void Write(const void* data, std::size_t count) override;  // raises on a failed write
    void SetSize(std::int64_t size) override;
    // Closes the file, raising if the system reports a failed write at that point.
    void Close();

  private:
    std::string path_;
    platform::File file_;
    std::int64_t position_ = 0;
};

}  // namespace kondral::sync
