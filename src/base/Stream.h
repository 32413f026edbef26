// Byte streams handed to components that read a body from one or write a body to one
// (the HTTP client's send and receive streams). Not thread-safe: one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kondral {

class TStream {
  public:
    virtual ~TStream() = default;
    virtual std::int64_t Size() const = 0;
    virtual std::int64_t Position() const = 0;
    virtual void SetPosition(std::int64_t position) = 0;  // clamped to 0..Size()
    // Reads up to `count` bytes from the position; the number read (0 at the end).
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    // Writes at the position, growing the stream as needed.
    virtual void Write(const void* data, std::size_t count) = 0;
    // Cuts the stream (or grows it with zero bytes); the position stays within it.
    virtual void SetSize(std::int64_t size) = 0;
    // A hint that the stream will grow to `size` bytes: room is made at once rather than
    // piece by piece. Changes neither the content nor the position.
    virtual void Reserve(std::int64_t size) { (void)size; }
};

class TMemoryStream : public TStream {
  public:
    std::int64_t Size() const override { return std::int64_t(bytes_.size()); }
    std::int64_t Position() const override { return position_; }
    void SetPosition(std::int64_t position) override {
        position_ = std::clamp<std::int64_t>(position, 0, Size());
    }
    std::size_t Read(void* buffer, std::size_t count) override {
        std::size_t n = std::min<std::size_t>(count, bytes_.size() - std::size_t(position_));
        if (n > 0)
            std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += std::int64_t(n);
        return n;
    }
    void Write(const void* data, std::size_t count) override {
        if (count == 0)
            return;
        std::size_t at = std::size_t(position_);
        const char* from = static_cast<const char*>(data);
        if (at == bytes_.size()) {
            bytes_.insert(bytes_.end(), from, from + count);  // no zero fill first
        } else {
            if (at + count > bytes_.size())
                bytes_.resize(at + count);
            std::memcpy(bytes_.data() + at, data, count);
        }
        position_ = std::int64_t(at + count);
    }
    void SetSize(std::int64_t size) override {
        bytes_.resize(std::size_t(std::max<std::int64_t>(size, 0)));
        position_ = std::min(position_, Size());
    }
    void Reserve(std::int64_t size) override {
        if (size > 0 && std::uint64_t(size) <= bytes_.max_size())
            bytes_.reserve(std::size_t(size));
    }
    const std::vector<char>& Bytes() const { return bytes_; }

  private:
    std::vector<char> bytes_;
    std::int64_t position_ = 0;
};

}  // namespace kondral
