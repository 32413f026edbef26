/*
 * Implements one non-wrapping send chunk: Write appends at wr_, Peek exposes bytes from rd_, and
 * Remove advances rd_.
 */
#include "net/SendBuffer.h"

#include <algorithm>
#include <cstring>

namespace kondral::net {

TBuffer::TBuffer(int size) : size_(size > 0 ? size : 1514) {
    buf_ = std::make_unique<char[]>(static_cast<std::size_t>(size_));
}

int TBuffer::Write(const void* data, int length) {
    // With size 10, wr_ 8 and length 5, 2 bytes are taken; a negative length takes 0.
    const int taken = std::max(0, std::min(length, size_ - wr_));
    if (taken > 0) {
        std::memcpy(buf_.get() + wr_, data, static_cast<std::size_t>(taken));
        wr_ += taken;
    }
    return taken;
}

int TBuffer::Peek(const char** data) const {
    *data = buf_.get() + rd_;
    return wr_ - rd_;
}

void TBuffer::Remove(int length) {
    rd_ += std::max(0, std::min(length, wr_ - rd_));
    // Once drained, both counts rewind so later writes can use the whole chunk again.
    if (rd_ == wr_) {
        rd_ = 0;
        wr_ = 0;
    }
}

}  // namespace kondral::net
