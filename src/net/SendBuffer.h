// TBuffer: one chunk of a socket's send queue. Bytes are appended at the write count and taken
// from the read count; the chunk never wraps, and starts over once everything has been read.
#pragma once

#include <memory>

namespace kondral::net {

class TBuffer {
  public:
    explicit TBuffer(int size);  // a size of 0 or less gives 1514 bytes
    TBuffer(const TBuffer&) = delete;
    TBuffer& operator=(const TBuffer&) = delete;

    // Appends at most the free space after the write count; the number of bytes taken.
    int Write(const void* data, int length);
    // The unread bytes: their count, and where they start in `data`.
    int Peek(const char** data) const;
    // Advances the read count by at most the unread length; all read resets both counts.
    void Remove(int length);

    int Size() const { return size_; }
    int Count() const { return wr_ - rd_; }

  private:
    std::unique_ptr<char[]> buf_;
    int size_;
    int wr_ = 0;
    int rd_ = 0;
};

}  // namespace kondral::net
