#include "settings/IniFileCompo.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "base/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace kondral::settings {

namespace {

bool isBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Lines end at CR LF, a lone CR or a lone LF.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

std::string readWholeFile(const std::string& path, bool& missing) {
    missing = false;
    platform::File file;
    const auto status = file.open(path, platform::FileAccess::Read,
                                  platform::FileDisposition::OpenExisting,
                                  platform::FileShare::ReadWrite);
    if (status == platform::FileStatus::NotFound) {
        missing = true;
        return {};
    }
    if (status != platform::FileStatus::Ok) {
        throw EFOpenError("Cannot open file " + path);
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const auto n = file.read(buffer, sizeof buffer);
        if (n < 0) {
            throw EFOpenError("Cannot open file " + path);
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::string decodeFileText(const std::string& bytes) {
    // An editor's byte-order mark, and a file saved as UTF-8 that is no code page 932 text,
    // are read as UTF-8; everything else as the file's own code page.
    static const std::string kBom = "\xEF\xBB\xBF";
    const bool bom = bytes.compare(0, kBom.size(), kBom) == 0;
    const std::string body = bom ? bytes.substr(kBom.size()) : bytes;
    if (platform::isValidUtf8(body)) {
        const std::string asCp932 = platform::cp932ToUtf8(body);
        const auto back = platform::utf8ToCp932(asCp932);
        if (bom || !back || *back != body) {
            return body;
        }
    }
    return platform::cp932ToUtf8(body);
}

std::string quoteValue(const std::string& value) {
    // Reading trims a value's ends, so a value with spaces there, or one that is itself
    // quoted, goes between double quotes; everything else is written exactly as it is.
    const auto edge = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!value.empty() && (edge(value.front()) || edge(value.back()) || quoted)) {
        return '"' + value + '"';
    }
    return value;
}

std::string unquoteValue(const std::string& value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
        return value;
    }
    const std::string inner = value.substr(1, value.size() - 2);
    return quoteValue(inner) == value ? inner : value;
}

}  // namespace

std::string IniPathOf(const std::string& libraryPath) {
    const auto separator = libraryPath.find_last_of("\\/:");
    const auto dot = libraryPath.rfind('.');
    if (dot != std::string::npos && (separator == std::string::npos || dot > separator)) {
        return libraryPath.substr(0, dot) + ".ini";
    }
    return libraryPath + ".ini";
}

void TIniFileCompo::SetFileName(const std::string& path) {
    fileName_ = path;
    sections_.clear();
    bool missing = false;
    const std::string bytes = readWholeFile(path, missing);
    if (!missing) {
        parse(decodeFileText(bytes));
    }
}

void TIniFileCompo::parse(const std::string& text) {
    Section* current = nullptr;
    for (const std::string& raw : splitLines(text)) {
        const std::string line = trim(raw);
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            const std::string name = trim(line.substr(1, line.size() - 2));
            current = findSection(name);
            if (!current) {
                sections_.push_back({name, {}});
                current = &sections_.back();
            }
            continue;
        }
        if (!current) {
            continue;  // before the first section
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            current->lines.push_back({line, {}, false});
        } else {
            current->lines.push_back(
                {trim(line.substr(0, equals)), unquoteValue(trim(line.substr(equals + 1))), true});
        }
    }
}

TIniFileCompo::Section* TIniFileCompo::findSection(const std::string& name) {
    for (auto& section : sections_) {
        if (sameName(section.name, name)) {
            return &section;
        }
    }
    return nullptr;
}

const TIniFileCompo::Section* TIniFileCompo::findSection(const std::string& name) const {
    return const_cast<TIniFileCompo*>(this)->findSection(name);
}

std::string TIniFileCompo::ReadString(const std::string& section, const std::string& key,
                                      const std::string& defaultValue) const {
    if (const Section* s = findSection(section)) {
        for (const Line& line : s->lines) {
            if (line.isSetting && sameName(line.name, key)) {
                return line.value;
            }
        }
    }
    return defaultValue;
}

void TIniFileCompo::WriteString(const std::string& section, const std::string& key,
                                const std::string& value) {
    Section* s = findSection(section);
    if (!s) {
        sections_.push_back({section, {}});
        s = &sections_.back();
    }
    auto found = std::find_if(s->lines.begin(), s->lines.end(), [&](const Line& line) {
        return line.isSetting && sameName(line.name, key);
    });
    if (found != s->lines.end()) {
        found->value = value;
    } else {
        s->lines.push_back({key, value, true});
    }
    if (UpdateAtOnce) {
        WriteFile();
    }
}

bool TIniFileCompo::DeleteKey(const std::string& section, const std::string& key) {
    Section* s = findSection(section);
    if (!s) {
        return false;
    }
    // Every duplicate goes: a second line would otherwise be read in the first one's place.
    const auto removed = std::remove_if(s->lines.begin(), s->lines.end(), [&](const Line& line) {
        return line.isSetting && sameName(line.name, key);
    });
    if (removed == s->lines.end()) {
        return false;
    }
    s->lines.erase(removed, s->lines.end());
    if (UpdateAtOnce) {
        WriteFile();
    }
    return true;
}

std::string TIniFileCompo::FileBytes() const {
    std::string text;
    for (const Section& section : sections_) {
        text += "[" + section.name + "]\r\n";
        for (const Line& line : section.lines) {
            text += line.isSetting ? line.name + "=" + quoteValue(line.value) : line.name;
            text += "\r\n";
        }
        text += "\r\n";
    }
    auto bytes = platform::utf8ToCp932(text);
    if (!bytes) {
        throw EFCreateError("Cannot create file " + fileName_ +
                            ": a setting holds a character the file's code page cannot hold");
    }
    return std::move(*bytes);
}

void TIniFileCompo::WriteFile() const {
    const std::string bytes = FileBytes();
    // A fresh name beside the file: the rename stays on one volume, and a writer elsewhere
    // (another host on the same folder) never shares the temporary file.
    static std::atomic<unsigned> sequence{0};
    std::string temporary;
    bool written = false;
    for (int attempt = 0; attempt < 100 && !written; ++attempt) {
        temporary = fileName_ + ".~" + std::to_string(sequence++ % 100000);
        platform::File file;
        const auto status = file.open(temporary, platform::FileAccess::Write,
                                      platform::FileDisposition::CreateNew,
                                      platform::FileShare::None);
        if (status == platform::FileStatus::Exists) {
            continue;
        }
        if (status != platform::FileStatus::Ok) {
            break;
        }
        written = file.write(bytes.data(), bytes.size()) && file.sync();
        written = file.close() && written;
        if (!written) {
            platform::deleteFile(temporary);
            break;
        }
    }
    // A read-only settings file refuses the rename, as it would refuse being rewritten.
    if (!written) {
        throw EFCreateError("Cannot create file " + fileName_);
    }
    if (!platform::renameFile(temporary, fileName_)) {
        platform::deleteFile(temporary);
        throw EFCreateError("Cannot create file " + fileName_);
    }
}

}  // namespace kondral::settings
