#include "sync/AddrBookArchive.h"

#include <exception>
#include <vector>

#include "archive/ZipArchive.h"
#include "base/Exception.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "runtime/HostWindow.h"
#include "sync/SyncBase.h"

namespace kondral {

const char* const kUnpackSentence =
    "Becky2 plug-in Kondral でアドレス帳の解凍時にエラーが発生しました。\r\n"
    "再度やり直してみてください。\r\n";

namespace {

const char* const kPackSentence =
    "Becky2 plug-in Kondral でアドレス帳の圧縮時にエラーが発生しました。\r\n"
    "再度やり直してみてください。\r\n";

// The archive is built under this name beside its final path, then renamed over it.
const char* const kBuildingSuffix = ".new";

void showFailure(const char* sentence, const std::exception& e) {
    runtime::messageBox(sentence + describeError(e), kMessageCaption,
                        platform::kMbOk | platform::kMbIconError);
}

void showUnknownFailure(const char* sentence) {
    showFailure(sentence, Exception("Unknown error"));
}

// Cleanup after a failure must not hide the failure that is being reported.
void closeQuietly(TZipArchive& zip) noexcept {
    try {
        zip.CloseArchive();
    } catch (...) {
    }
}

}  // namespace

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '\\' || folder.back() == '/') {
        return folder + name;
    }
    // The host's paths use "\" (the platform maps it where the system wants "/"); a folder
    // given in "/" form keeps it, so that messages show one style.
    const bool slashes =
        folder.find('/') != std::string::npos && folder.find('\\') == std::string::npos;
    return folder + (slashes ? '/' : '\\') + name;
}

std::string archivePath(const std::string& dataFolder) {
    return joinPath(dataFolder, kArchiveName);
}

std::string addrBookFolder(const std::string& dataFolder) {
    return joinPath(dataFolder, kAddrBookName);
}

namespace {

// Files that a packing killed half-way left beside the archive: its build and the archive
// component's temporaries of it ("D2IzeVuve.zip.new", "D2IzeVuve.zip.new.~kz...").
void removeStalePacking(const std::string& dataFolder) {
    const std::string stem = std::string(kArchiveName) + kBuildingSuffix;
    std::vector<platform::FileInfo> items;
    if (!platform::listFolder(dataFolder, items))
        return;
    for (const auto& item : items) {
        if (!item.isFolder() && item.name.compare(0, stem.size(), stem) == 0 &&
            (item.name.size() == stem.size() || item.name.compare(stem.size(), 4, ".~kz") == 0)) {
            platform::deleteFile(joinPath(dataFolder, item.name));
        }
    }
}

}  // namespace

bool PackAddrBook(TZipArchive& zip, const std::string& dataFolder, const std::string& folder,
                  const std::string& comment) {
    const std::string finalPath = archivePath(dataFolder);
    const std::string buildPath = finalPath + kBuildingSuffix;
    std::string failureText;
    try {
        const std::vector<std::string> paths{folder};
        zip.CloseArchive();
        if (!TZipArchive::RecoverExtraction(dataFolder))
            throw Exception("Cannot complete the interrupted update of " + folder);
        removeStalePacking(dataFolder);
        TZipArchive::WriteEmptyArchive(buildPath);
        zip.OpenArchive(buildPath);
        zip.SetComment(comment);
        zip.AddPaths(paths, dataFolder, true);
        zip.CloseArchive();
        if (!platform::renameFile(buildPath, finalPath)) {
            // What the user would see had the archive been written in place.
            throw EFCreateError("Cannot create file " + finalPath);
        }
        return true;
    } catch (const std::exception& e) {
        failureText = describeError(e);
    } catch (...) {
        failureText = describeError(Exception("Unknown error"));
    }
    // The half-built archive goes; the previous archive at the final path is untouched.
    closeQuietly(zip);
    platform::deleteFile(buildPath);
    runtime::messageBox(kPackSentence + failureText, kMessageCaption,
                        platform::kMbOk | platform::kMbIconError);
    return false;
}

UnpackResult UnpackAddrBook(TZipArchive& zip, const std::string& dataFolder,
                            const std::string& target) {
    UnpackResult result = UnpackResult::Failed;
    try {
        const std::string path = archivePath(dataFolder);
        zip.OpenArchive(path);
        if (zip.IsDamaged())
            throw Exception("Damaged archive (central directory): " + path);
        if (zip.IsZipFile()) {
            // Only a directory tells every entry's size and name: an archive found by
            // scanning was cut short, and applying its first entries would mix two books.
            if (zip.HasBadEntries())
                throw Exception("Incomplete archive (no central directory): " + path);
            // Every name this program packs lies in the address-book folder: an archive that
            // would write anywhere else in the data folder (mailboxes, settings) is refused.
            zip.ExtractAllTo(target, kAddrBookName);
            result = UnpackResult::Extracted;
        } else {
            result = UnpackResult::NotZipFile;
        }
    } catch (const std::exception& e) {
        showFailure(kUnpackSentence, e);
    } catch (...) {
        showUnknownFailure(kUnpackSentence);
    }
    try {
        zip.SetActive(false);
        zip.CloseArchive();
    } catch (const std::exception& e) {
        if (result != UnpackResult::Failed) {
            showFailure(kUnpackSentence, e);
        }
        result = UnpackResult::Failed;
    }
    return result;
}

}  // namespace kondral

namespace kondral {

bool RecoverAddrBook(const std::string& dataFolder) {
    try {
        TZipArchive::TRecovery what = TZipArchive::TRecovery::Nothing;
        if (TZipArchive::RecoverExtraction(dataFolder, &what)) {
            // The record of a merge's book follows its apply.
            using sync::TApplyEnd;
            const TApplyEnd end = what == TZipArchive::TRecovery::RolledBack  ? TApplyEnd::TakenBack
                                  : what == TZipArchive::TRecovery::Completed ? TApplyEnd::Completed
                                                                              : TApplyEnd::Finished;
            sync::SettlePendingBase(dataFolder, end);
            return true;
        }
        showFailure(kUnpackSentence, Exception("Cannot complete the interrupted update of " +
                                               addrBookFolder(dataFolder)));
    } catch (const std::exception& e) {
        showFailure(kUnpackSentence, e);
    } catch (...) {
        showUnknownFailure(kUnpackSentence);
    }
    return false;
}

}  // namespace kondral
