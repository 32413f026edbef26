/*
 * OutputBuffer gathers small writes in a buffer whose first byte sits at file position start_, and
 * writes it out when a write would overflow kChunkSize. Bytes already written can be overwritten
 * or dropped: in memory while they are still buffered, by seeking the file once they have gone.
 * finish() must come last, so that the buffer reaches the file and a file rewound past flushed
 * bytes is cut. Deflater keeps one raw-deflate zlib stream across entries, while Inflater and
 * Bzip2Decoder implement Decoder; all three hand each output chunk to a sink.
 */
#include "archive/ZipStreams.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstring>

#include "base/Exception.h"
#include "platform/Files.h"

namespace kondral::zip {

OutputBuffer::OutputBuffer(platform::File& file, std::string path, std::uint64_t startPosition)
    : file_(file), path_(std::move(path)), start_(startPosition) {
    // The buffer never grows past kChunkSize, because write() flushes before an insert would
    // exceed it, so this one reservation is enough.
    buffer_.reserve(kChunkSize);
}

void OutputBuffer::fail() {
    // failed_ is set before the throw, so every later call throws at once, even after the caller
    // has caught the first exception.
    failed_ = true;
    throw Exception("Cannot write file " + path_);
}

void OutputBuffer::flush() {
    if (failed_)
        fail();
    if (buffer_.empty())
        return;
    if (!file_.write(buffer_.data(), buffer_.size()))
        fail();
    // Advancing start_ by the flushed bytes keeps position() equal to start_ plus the buffered
    // size.
    start_ += buffer_.size();
    buffer_.clear();
}

void OutputBuffer::write(const void* data, std::size_t size) {
    if (failed_)
        fail();
    const auto* in = static_cast<const unsigned char*>(data);
    // For example, with 60 KiB buffered, a 10 KiB write flushes and is then buffered on its own,
    // while a 100 KiB write flushes and goes straight to the file.
    if (buffer_.size() + size > kChunkSize) {
        flush();
        if (size >= kChunkSize) {
            if (!file_.write(in, size))
                fail();
            start_ += size;
            return;
        }
    }
    buffer_.insert(buffer_.end(), in, in + size);
}

void OutputBuffer::patch(std::uint64_t at, const void* data, std::size_t size) {
    if (failed_)
        fail();
    if (at >= start_) {
        // The whole range [at, at+size) must lie in the buffer; nothing checks that it does.
        std::memcpy(buffer_.data() + (at - start_), data, size);
        return;
    }
    // Rare: the bytes have gone to the file already (an entry larger than the buffer).
    flush();
    if (!file_.seek(at) || !file_.write(data, size) || !file_.seek(start_))
        fail();
}

void OutputBuffer::rewind(std::uint64_t at) {
    if (failed_)
        fail();
    if (at >= start_) {
        // This rewind happens inside the buffer. For example, with start_ 65536 and 100 bytes
        // buffered, rewind(65540) keeps 4 bytes.
        buffer_.resize(static_cast<std::size_t>(at - start_));
        return;
    }
    buffer_.clear();
    if (!file_.seek(at))
        fail();
    start_ = at;
    // Bytes at or after `at` may still be in the file, so cut_ asks finish() to truncate.
    cut_ = true;
}

void OutputBuffer::finish() {
    flush();
    if (cut_ && !file_.truncate())
        fail();
    cut_ = false;
}

// ready records whether deflateInit2 succeeded, and level is the level the stream was built for.
struct Deflater::State {
    z_stream z{};
    bool ready = false;
    int level = 0;
};

Deflater::Deflater() : state_(std::make_unique<State>()) {}

// deflateEnd is called only on a stream that was initialised.
Deflater::~Deflater() {
    if (state_->ready)
        deflateEnd(&state_->z);
}

void Deflater::begin(int level) {
    State& s = *state_;
    // At the same level, deflateReset reuses the stream's memory; any other level needs deflateEnd
    // and a new deflateInit2.
    if (s.ready && s.level == level) {
        if (deflateReset(&s.z) != Z_OK)
            throw ECompressionError("error");
        return;
    }
    if (s.ready) {
        deflateEnd(&s.z);
        s.ready = false;
    }
    // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
    s.z = z_stream{};
    // Negative window bits: a raw deflate stream, without zlib's header and Adler-32 trailer.
    if (deflateInit2(&s.z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw ECompressionError("error");
    }
    s.ready = true;
    s.level = level;
}

void Deflater::feed(const void* data, std::size_t size, bool finish,
                    const std::function<void(const unsigned char*, std::size_t)>& sink) {
    z_stream& z = state_->z;
    // This is a 64 KiB output buffer on the stack, refilled each round.
    unsigned char out[kChunkSize];
    z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z.avail_in = static_cast<uInt>(size);
    for (;;) {
        z.next_out = out;
        z.avail_out = sizeof out;
        const int rc = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && z.avail_out == sizeof out && finish)) {
            throw ECompressionError("error");
        }
        const std::size_t produced = sizeof out - z.avail_out;
        if (produced > 0)
            sink(out, produced);
        // When finishing, the loop runs until Z_STREAM_END. Otherwise it stops once all input is
        // taken and zlib left room in `out`; a full `out` may mean more output is pending.
        if (finish ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0))
            return;
    }
}

namespace {

class Inflater final : public Decoder {
  public:
    Inflater() {
        if (inflateInit2(&z_, -MAX_WBITS) != Z_OK)
            throw EDecompressionError("error");
    }
    ~Inflater() override { inflateEnd(&z_); }

    void reset() override {
        if (inflateReset(&z_) != Z_OK)
            throw EDecompressionError("error");
    }

    DecodeResult feed(const void* data, std::size_t size,
                      const std::function<void(const unsigned char*, std::size_t)>& sink) override {
        z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        z_.avail_in = static_cast<uInt>(size);
        for (;;) {
            z_.next_out = out_;
            z_.avail_out = sizeof out_;
            const int rc = inflate(&z_, Z_NO_FLUSH);
            const std::size_t produced = sizeof out_ - z_.avail_out;
            if (produced > 0)
                sink(out_, produced);
            // Input after the end of the stream is left unconsumed.
            if (rc == Z_STREAM_END)
                return DecodeResult::End;
            // Z_BUF_ERROR with no input left only means inflate needs more data.
            if (rc == Z_BUF_ERROR && z_.avail_in == 0)
                return DecodeResult::More;
            if (rc != Z_OK)
                throw ECompressionError("error");
            if (z_.avail_in == 0 && z_.avail_out != 0)
                return DecodeResult::More;
        }
    }

  private:
    z_stream z_{};
    unsigned char out_[kChunkSize];
};

class Bzip2Decoder final : public Decoder {
  public:
    Bzip2Decoder() { start(); }
    ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&bz_); }

    // bzip2 has no reset call, so the stream is ended and initialised again.
    void reset() override {
        BZ2_bzDecompressEnd(&bz_);
        start();
    }

    DecodeResult feed(const void* data, std::size_t size,
                      const std::function<void(const unsigned char*, std::size_t)>& sink) override {
        bz_.next_in = static_cast<char*>(const_cast<void*>(data));
        bz_.avail_in = static_cast<unsigned>(size);
        for (;;) {
            bz_.next_out = out_;
            bz_.avail_out = sizeof out_;
            const int rc = BZ2_bzDecompress(&bz_);
            const std::size_t produced = sizeof out_ - bz_.avail_out;
            if (produced > 0)
                sink(reinterpret_cast<unsigned char*>(out_), produced);
            if (rc == BZ_STREAM_END)
                return DecodeResult::End;
            if (rc != BZ_OK)
                throw EBZCompressionError("error " + std::to_string(rc));
            if (bz_.avail_in == 0 && bz_.avail_out != 0)
                return DecodeResult::More;
        }
    }

  private:
    void start() {
        bz_ = bz_stream{};
        // Verbosity 0 and small 0 select bzlib's silent, faster, more memory-hungry decompressor.
        const int rc = BZ2_bzDecompressInit(&bz_, 0, 0);
        if (rc != BZ_OK)
            throw EBZDecompressionError("error " + std::to_string(rc));
    }

    bz_stream bz_{};
    char out_[kChunkSize];
};

}  // namespace

std::unique_ptr<Decoder> makeInflater() {
    return std::make_unique<Inflater>();
}
std::unique_ptr<Decoder> makeBzip2Decoder() {
    return std::make_unique<Bzip2Decoder>();
}

std::uint32_t crc32Update(std::uint32_t crc, const void* data, std::size_t size) {
    // The cast to uInt limits one call to what zlib's length type holds.
    return static_cast<std::uint32_t>(
        crc32(crc, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

bool crc32OfFile(const std::string& path, std::uint64_t& size, std::uint32_t& crc) {
    platform::File file;
    // Shared read/write access lets the file be opened while another handle has it open for
    // writing.
    if (file.open(path, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                  platform::FileShare::ReadWrite) != platform::FileStatus::Ok) {
        return false;
    }
    std::string chunk(kChunkSize, '\0');
    // zlib's crc32 takes 0 as the starting value, so an empty file gives size 0 and CRC 0. On a
    // failed read the outputs hold partial values.
    crc = 0;
    size = 0;
    for (;;) {
        const std::int64_t n = file.read(chunk.data(), chunk.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        crc = crc32Update(crc, chunk.data(), static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
}

}  // namespace kondral::zip
