// What applying a downloaded archive holds in memory, whatever the server sent: the plug-in
// shares the mail client's 32-bit address space. Every allocation of this program goes through
// the operator new below, which counts the bytes alive and fails any allocation past a fence,
// so that a regression fails at once instead of exhausting the machine. Native build only
// (glibc's malloc_usable_size).
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>

#include "ZipTestSupport.h"
#include "archive/ZipArchive.h"
#include "platform/MessageBox.h"
#include "sync/AddrBookArchive.h"
#include "sync/BookMerge.h"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};
std::atomic<std::size_t> fenceBytes{std::numeric_limits<std::size_t>::max()};
std::atomic<bool> fenceHit{false};

void* counted(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    const std::size_t usable = malloc_usable_size(p);
    const std::size_t now = liveBytes += usable;
    if (now > fenceBytes) {
        liveBytes -= usable;
        std::free(p);
        fenceHit = true;
        throw std::bad_alloc();
    }
    std::size_t peak = peakBytes;
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr)
        return;
    liveBytes -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    return counted(size);
}
void* operator new[](std::size_t size) {
    return counted(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}

namespace {

using namespace ztest;

constexpr std::size_t kMiB = 1 << 20;
// The bound for any input.
constexpr std::size_t kBound = 96 * kMiB;

const std::string kUnpackSentence =
    "Becky2 plug-in Kondral でアドレス帳の解凍時にエラーが発生しました。\r\n"
    "再度やり直してみてください。\r\n";
const std::string kTooLarge =
    "Exception\r\nArchive directory too large: more than 67108864 bytes of names";

// Local headers only, each with a 64 KB extra field: an archive cut before its directory,
// read by walking its headers.
std::string cutWithLargeExtras(int count) {
    const std::string extra = "\x99\x99\xF8\xFD" + std::string(65016, 'x');
    std::string out;
    for (int i = 0; i < count; ++i) {
        const std::string name = "AddrBook/card" + std::to_string(i) + ".vcf";
        const std::string data = "card " + std::to_string(i);
        put32(out, 0x04034B50);
        put16(out, 20);
        put16(out, 0);
        put16(out, 0);
        put32(out, 0x5A2B6000);
        put32(out, crcOf(data));
        put32(out, static_cast<std::uint32_t>(data.size()));
        put32(out, static_cast<std::uint32_t>(data.size()));
        put16(out, static_cast<unsigned>(name.size()));
        put16(out, static_cast<unsigned>(extra.size()));
        out += name + extra + data;
    }
    return out;
}

// Names of 60,000 half-width katakana bytes (three bytes each once decoded), all pointing at
// one small entry.
std::string longNames(int count) {
    std::vector<FixtureEntry> entries{FixtureEntry{"AddrBook/first.vcf", "x", 0}};
    for (int i = 0; i < count; ++i) {
        entries.emplace_back("AddrBook/" + std::to_string(i) + std::string(60000, '\xB1'), "x", 0);
        entries.back().aliasOf = 0;
    }
    return buildArchive(entries);
}

// One file 16,000 folders deep: every folder on its way is a path of its own.
std::string deepFolders() {
    std::string name = "AddrBook/";
    for (int i = 0; i < 16000; ++i)
        name += "a/";
    return buildArchive({FixtureEntry{name + "card.vcf", "x"}});
}

struct HostileCase {
    const char* title;
    std::function<std::string()> archive;
    std::string box;  // after the fixed sentence; the start of it when ending in '*'
    std::size_t bound = kBound;
};

TEST(ArchiveMemory, HostileArchivesAreRefusedWithinABoundedPeak) {
    const HostileCase cases[] = {
        {"an archive cut before its directory, 64 KB extra fields",
         [] { return cutWithLargeExtras(200); },
         "Exception\r\nIncomplete archive (no central directory): *", 4 * kMiB},
        {"names that decode to 180 KB each", [] { return longNames(120); }, kTooLarge},
        // Just within the budget: read whole, refused later for sharing one entry's bytes.
        {"46 such names", [] { return longNames(46); }, "EDecompressionError\r\nerror: *"},
        {"a file 16,000 folders deep", deepFolders, kTooLarge},
    };
    TempDir dir;
    const std::string data = dir / "data/";
    pf::createFolders(data + "AddrBook");
    writeFile(data + "AddrBook/keep.vcf", "kept");
    std::vector<std::string> boxes;
    kondral::platform::setMessageBoxInterceptor(
        [&](const std::string& text, const std::string&, unsigned, void*) {
            boxes.push_back(text);
            return kondral::platform::kIdOk;
        });
    // The two ways a download applies an archive: as it stands, and merged with the book
    // (which lists the server copy's files first).
    const std::pair<const char*, std::function<bool(kondral::TZipArchive&)>> appliers[] = {
        {"unpack",
         [&](kondral::TZipArchive& zip) {
             return kondral::UnpackAddrBook(zip, data, data) == kondral::UnpackResult::Failed;
         }},
        {"merge",
         [&](kondral::TZipArchive& zip) {
             return kondral::sync::MergeArchiveInto(
                        zip, data, "server", data + kondral::kArchiveName, {}, nullptr,
                        [](bool) {}) == kondral::sync::TMergeResult::Failed;
         }},
    };
    for (const auto& [how, apply] : appliers) {
        for (const HostileCase& c : cases) {
            SCOPED_TRACE(std::string(how) + ": " + c.title);
            writeFile(data + kondral::kArchiveName, c.archive());
            const auto before = snapshot(data + "AddrBook");
            boxes.clear();
            boxes.reserve(4);
            bool failed = false;
            std::size_t peak = 0;
            {
                kondral::TZipArchive zip;
                const std::size_t base = liveBytes;
                peakBytes = base;
                fenceHit = false;
                fenceBytes = base + c.bound;
                try {
                    failed = apply(zip);
                } catch (const std::bad_alloc&) {
                    // The fence (fenceHit), reported below.
                }
                fenceBytes = std::numeric_limits<std::size_t>::max();
                peak = peakBytes - base;
            }
            EXPECT_FALSE(fenceHit) << "an allocation would have passed " << c.bound << " bytes";
            EXPECT_LT(peak, c.bound) << "peak " << peak << " bytes";
            EXPECT_TRUE(failed);
            ASSERT_EQ(boxes.size(), 1u);
            ASSERT_EQ(boxes[0].compare(0, kUnpackSentence.size(), kUnpackSentence), 0) << boxes[0];
            const std::string box = boxes[0].substr(kUnpackSentence.size());
            if (c.box.back() == '*') {
                EXPECT_EQ(box.compare(0, c.box.size() - 1, c.box, 0, c.box.size() - 1), 0) << box;
            } else {
                EXPECT_EQ(box, c.box);
            }
            EXPECT_EQ(snapshot(data + "AddrBook"), before);
        }
    }
    kondral::platform::setMessageBoxInterceptor(nullptr);
}

}  // namespace
