// Archives written by other ZIP tools are read and extracted byte-identically, and archives
// written by TZipArchive pass the other tools' tests and extract byte-identically with them.
// The peers (Info-ZIP zip/unzip, 7z, Python's zipfile) run as child processes.
#include "archive/ZipArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../sync/TestTree.h"
#include "platform/Text.h"

namespace kondral {
namespace {

namespace fs = std::filesystem;
using test::readTree;
using test::u8;
using test::writeFile;
using Tree = std::map<std::string, std::string>;

const std::string kPeerScript = std::string(KONDRAL_SOURCE_DIR) + "/tests/archive/zip_peer.py";

// Runs `command` through the shell; on failure the test is told what the peer said.
::testing::AssertionResult runs(const std::string& command, const fs::path& log) {
    const std::string full = command + " >'" + log.u8string() + "' 2>&1";
    if (std::system(full.c_str()) == 0) {
        return ::testing::AssertionSuccess();
    }
    std::string said;
    try {
        said = test::readFile(log);
    } catch (const std::exception&) {
    }
    return ::testing::AssertionFailure() << command << "\n" << said;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

std::string quoted(const fs::path& path) {
    return "'" + path.u8string() + "'";
}

// An address book with what archives get wrong: an empty file, a one-byte file, a file too
// big to deflate in one go, an empty folder, nested folders, and (optionally) Japanese names
// whose second Shift-JIS byte is 0x5C ("表", "ソ", "能"), and (optionally) a name that code
// page 932 cannot hold, which goes into the archive as UTF-8 with flag bit 11.
void makeBook(const fs::path& data, bool japanese, bool beyondCp932 = false) {
    const fs::path book = data / "AddrBook";
    std::string card;
    for (int i = 0; i < 40; ++i) {
        card += "BEGIN:VCARD\r\nFN:Name " + std::to_string(i) + "\r\nEND:VCARD\r\n";
    }
    writeFile(book / "a.vcf", card);
    writeFile(book / "empty.txt", "");
    writeFile(book / "one.b", "x");
    writeFile(book / "big.dat", test::pseudoRandomBytes(300000, 3) + std::string(200000, 'z'));
    writeFile(book / "sub" / "deeper" / "x.y", "deep\n");
    fs::create_directories(book / "emptydir");
    if (japanese) {
        writeFile(book / u8("表ソ能") / u8("山田.vcf"), "FN:山田\r\n");
        writeFile(book / u8("取引先") / u8("能率ソフト.vcf"), card + "表");
    }
    if (beyondCp932) {
        writeFile(book / u8("한국") / u8("김민준.vcf"), "FN:김민준\r\n");
    }
}

// ----- archives written by the peers, read by us -----

struct PeerWriter {
    const char* name;
    const char* command;  // run in the source data folder; OUT is the archive, PEER the script
    bool japanese;        // whether the peer can carry the Japanese names
};

std::ostream& operator<<(std::ostream& out, const PeerWriter& w) {
    return out << w.name;
}

class ReadPeerArchive : public ::testing::TestWithParam<PeerWriter> {};

TEST_P(ReadPeerArchive, ExtractsByteIdentically) {
    const PeerWriter& writer = GetParam();
    test::TempDir tmp;
    const fs::path src = tmp.path() / "src";
    const fs::path out = tmp.path() / "out";
    const fs::path archive = tmp.path() / "peer.zip";
    makeBook(src, writer.japanese);
    std::string command = replaceAll(writer.command, "OUT", quoted(archive));
    command = replaceAll(command, "PEER", "/usr/bin/python3 '" + kPeerScript + "'");
    ASSERT_TRUE(runs("cd " + quoted(src) + " && " + command, tmp.path() / "log"));

    TZipArchive zip;
    zip.OpenArchive(archive.u8string());
    ASSERT_TRUE(zip.IsZipFile());
    zip.ExtractAllTo(test::asFolder(out));
    zip.CloseArchive();
    EXPECT_EQ(test::treeDifferences(readTree(out), readTree(src)), "");
}

const PeerWriter kPeerWriters[] = {
    {"zip_deflate", "zip -q -r OUT AddrBook", true},
    {"zip_stored", "zip -q -r -0 OUT AddrBook", true},
    {"zip_bzip2", "zip -q -r -Z bzip2 OUT AddrBook", true},
    {"sevenzip_deflate", "7z a -tzip -bd OUT AddrBook", true},
    {"sevenzip_stored", "7z a -tzip -bd -mx=0 OUT AddrBook", true},
    {"python_utf8_names", "PEER write utf8 OUT .", true},
    {"python_cp932_names", "PEER write cp932 OUT .", true},
    {"python_data_descriptors", "PEER write stream OUT .", true},
    {"python_comment_200", "PEER write comment200 OUT .", true},
    {"python_comment_1000", "PEER write comment1000 OUT .", true},
    {"python_bzip2", "PEER write bzip2 OUT .", true},
};

INSTANTIATE_TEST_SUITE_P(Peers, ReadPeerArchive, ::testing::ValuesIn(kPeerWriters),
                         [](const auto& info) { return std::string(info.param.name); });

// ----- archives written by us, read by the peers -----

// How a peer names the files it extracts from an archive whose names are code page 932.
enum class Names {
    None,      // the peer only tests the archive
    Utf8,      // converts them to UTF-8
    Raw,       // writes the stored bytes as they are
    Unmapped,  // maps them through a code page of its own: only ASCII names can be compared
};

struct PeerReader {
    const char* name;
    const char* command;  // IN is our archive, DIR the folder to extract into
    Names names;
};

std::ostream& operator<<(std::ostream& out, const PeerReader& r) {
    return out << r.name;
}

// A tree whose names are the archive's code page 932 bytes, as a peer that does not convert
// names writes them to disk.
Tree asCp932Names(const Tree& tree) {
    Tree converted;
    for (const auto& [name, bytes] : tree) {
        auto cp932 = platform::utf8ToCp932(name);
        converted[cp932 ? *cp932 : name] = bytes;
    }
    return converted;
}

// The entries of a tree whose names are ASCII, and the bytes of all its files in order.
Tree asciiNamed(const Tree& tree) {
    Tree ascii;
    for (const auto& [name, bytes] : tree) {
        if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) {
            ascii[name] = bytes;
        }
    }
    return ascii;
}

std::vector<std::string> contentsOf(const Tree& tree) {
    std::vector<std::string> contents;
    for (const auto& entry : tree) {
        contents.push_back(entry.second);
    }
    std::sort(contents.begin(), contents.end());
    return contents;
}

class WriteForPeer : public ::testing::TestWithParam<PeerReader> {};

TEST_P(WriteForPeer, PeerAcceptsAndExtractsByteIdentically) {
    const PeerReader& reader = GetParam();
    test::TempDir tmp;
    const fs::path src = tmp.path() / "src";
    const fs::path out = tmp.path() / "out";
    const fs::path archive = tmp.path() / "ours.zip";
    makeBook(src, true, true);

    TZipArchive zip;
    zip.SetCompressionType(TZipCompressionType::ctMaximum);
    TZipArchive::WriteEmptyArchive(archive.u8string());
    zip.OpenArchive(archive.u8string());
    zip.AddPaths({test::asFolder(src) + "AddrBook"}, test::asFolder(src), true);
    zip.CloseArchive();

    std::string command = replaceAll(reader.command, "IN", quoted(archive));
    command = replaceAll(command, "DIR", quoted(out));
    command = replaceAll(command, "PEER", "/usr/bin/python3 '" + kPeerScript + "'");
    ASSERT_TRUE(runs(command, tmp.path() / "log"));
    const Tree expected = readTree(src);
    switch (reader.names) {
        case Names::None:
            break;
        case Names::Utf8:
            EXPECT_EQ(test::treeDifferences(readTree(out), expected), "");
            break;
        case Names::Raw:
            EXPECT_EQ(test::treeDifferences(readTree(out), asCp932Names(expected)), "");
            break;
        case Names::Unmapped: {
            const Tree extracted = readTree(out);
            EXPECT_EQ(test::treeDifferences(asciiNamed(extracted), asciiNamed(expected)), "");
            EXPECT_EQ(extracted.size(), expected.size());
            EXPECT_TRUE(contentsOf(extracted) == contentsOf(expected));
            break;
        }
    }
}

const PeerReader kPeerReaders[] = {
    {"unzip_test", "unzip -tq IN", Names::None},
    {"sevenzip_test", "7z t -bd IN", Names::None},
    // unzip reads names from MS-DOS archives as an OEM code page of the West.
    {"unzip_extract", "unzip -q IN -d DIR", Names::Unmapped},
    {"sevenzip_extract", "7z x -bd -oDIR IN", Names::Raw},
    {"python_extract", "PEER extract IN DIR", Names::Utf8},
};

INSTANTIATE_TEST_SUITE_P(Peers, WriteForPeer, ::testing::ValuesIn(kPeerReaders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kondral
