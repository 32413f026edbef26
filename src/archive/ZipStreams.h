// Buffered file output with patching, and the deflate/inflate/bzip2 coders, all streaming in
// fixed-size chunks so that memory stays flat in the size of the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Files.h"

namespace kondral::zip {

constexpr std::size_t kChunkSize = 64 * 1024;

// Writes through a 64 KiB buffer. A failure throws Exception("Cannot write file <path>") and
// leaves the writer failed for good.
class OutputBuffer {
  public:
    OutputBuffer(platform::File& file, std::string path, std::uint64_t startPosition = 0);

    void write(const void* data, std::size_t size);
    void write(const std::string& bytes) { write(bytes.data(), bytes.size()); }
    std::uint64_t position() const { return start_ + buffer_.size(); }
    // Overwrites bytes already written; in the buffer when they are still there.
    void patch(std::uint64_t at, const void* data, std::size_t size);
    // Drops everything written after `at` (the file is cut when finished).
    void rewind(std::uint64_t at);
    // Writes out the buffer and cuts the file if it was rewound past flushed bytes.
    void finish();
    bool failed() const { return failed_; }

  private:
    void flush();
    [[noreturn]] void fail();

    platform::File& file_;
    std::string path_;
    std::uint64_t start_;  // file position of buffer_[0]
    std::vector<unsigned char> buffer_;
    bool failed_ = false;
    bool cut_ = false;
};

// Raw deflate at a zlib level, one stream object reused for every entry.
class Deflater {
  public:
    Deflater();
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void begin(int level);
    // Feeds input (finish on the last call); compressed bytes go to `sink`.
    void feed(const void* data, std::size_t size, bool finish,
              const std::function<void(const unsigned char*, std::size_t)>& sink);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

enum class DecodeResult { More, End };

// Inflate (raw deflate) and bzip2 decoding behind one interface. Failures throw the classes
// and messages the archive component reports.
class Decoder {
  public:
    virtual ~Decoder() = default;
    // Starts a new stream.
    virtual void reset() = 0;
    // Consumes all of `data` unless the stream ends; decoded bytes go to `sink`.
    virtual DecodeResult feed(
        const void* data, std::size_t size,
        const std::function<void(const unsigned char*, std::size_t)>& sink) = 0;
};

// Reused across entries through reset().
std::unique_ptr<Decoder> makeInflater();
std::unique_ptr<Decoder> makeBzip2Decoder();

std::uint32_t crc32Update(std::uint32_t crc, const void* data, std::size_t size);

// Reads the whole file at `path`: its size and CRC-32. False when it cannot be read.
bool crc32OfFile(const std::string& path, std::uint64_t& size, std::uint32_t& crc);

}  // namespace kondral::zip
