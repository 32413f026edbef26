// The settings file as anyone may have edited it: read through the settings component
// (code page 932, sections, keys, lines of any kind). Checks: the bytes it would write read
// back to the same bytes, and a value it sets reads back the same before and after that
// round trip.
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "base/Exception.h"
#include "platform/Files.h"
#include "settings/IniFileCompo.h"

using namespace kondral;
namespace fs = std::filesystem;

namespace {

const std::string& scratchPath() {
    static const std::string path = [] {
        std::string pattern = (fs::temp_directory_path() / "kondral-fuzz-ini-XXXXXX").string();
        fuzzCheck(::mkdtemp(pattern.data()) != nullptr);
        return pattern + "/Kondral.ini";
    }();
    return path;
}

void writeFile(const std::string& path, std::string_view bytes) {
    platform::File file;
    fuzzCheck(file.open(path, platform::FileAccess::Write, platform::FileDisposition::CreateAlways,
                        platform::FileShare::None) == platform::FileStatus::Ok);
    fuzzCheck(bytes.empty() || file.write(bytes.data(), bytes.size()));
    fuzzCheck(file.close());
}

// The bytes the component would write, or nothing when its text cannot be written.
bool fileBytes(const settings::TIniFileCompo& ini, std::string& out) {
    try {
        out = ini.FileBytes();
        return true;
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = scratchPath();
    writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));

    settings::TIniFileCompo ini;
    ini.UpdateAtOnce = false;
    ini.SetFileName(path);
    (void)ini.ReadString("Kondral", "Host", "none");
    ini.WriteString("Kondral", "Host", "ftp.example.test=21 ; x");
    fuzzCheck(ini.ReadString("Kondral", "Host", "none") == "ftp.example.test=21 ; x");

    std::string first;
    if (!fileBytes(ini, first))
        return 0;
    writeFile(path, first);
    settings::TIniFileCompo again;
    again.SetFileName(path);
    fuzzCheck(again.ReadString("Kondral", "Host", "none") == "ftp.example.test=21 ; x");
    std::string second;
    fuzzCheck(fileBytes(again, second));
    fuzzCheck(second == first);
    return 0;
}
