// The address book as one ZIP file: PackAddrBook turns the address-book folder into the
// archive D2IzeVuve.zip in the data folder before an upload; UnpackAddrBook applies a
// downloaded archive over the data folder. Both report their own failures in a message box.
#pragma once

#include <string>

namespace kondral {

class TZipArchive;

constexpr const char* kArchiveName = "D2IzeVuve.zip";
constexpr const char* kAddrBookName = "AddrBook";
constexpr const char* kMessageCaption = "Kondral";

// Any thread. `folder` joined with `name`; a folder that already ends in a separator
// (the host's data folder ends in "\") gets none added.
std::string joinPath(const std::string& folder, const std::string& name);

// Any thread. The data folder followed by D2IzeVuve.zip / AddrBook.
std::string archivePath(const std::string& dataFolder);
std::string addrBookFolder(const std::string& dataFolder);

// The calling job's thread (the worker, or the main thread for the exit upload); the
// component is used by one job at a time. Builds the archive at archivePath(dataFolder) from
// `folder`, names relative to the data folder. The archive is built beside the final path
// and renamed over it, so a failure never leaves a half-written archive there. Returns
// false after showing the failure box.
bool PackAddrBook(TZipArchive& zip, const std::string& dataFolder, const std::string& folder);

enum class UnpackResult {
    Extracted,   // the archive was a ZIP file and every entry was written
    NotZipFile,  // not a ZIP archive: nothing extracted, nothing shown
    Failed,      // the failure box was shown
};

// Same thread rule as PackAddrBook. Extracts archivePath(dataFolder) below `target`; an
// archive with a name outside the AddrBook folder is refused whole. The jobs ignore the
// result; the support tool reports it.
UnpackResult UnpackAddrBook(TZipArchive& zip, const std::string& dataFolder,
                            const std::string& target);

}  // namespace kondral
