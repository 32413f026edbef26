// The address book as one ZIP file: PackAddrBook turns the address-book folder into the
// archive D2IzeVuve.zip in the data folder before an upload; UnpackAddrBook applies a
// downloaded archive over the data folder, all or nothing. Both report their own failures in
// a message box.
#pragma once

#include <string>

namespace kondral {

class TZipArchive;

constexpr const char* kArchiveName = "D2IzeVuve.zip";
constexpr const char* kAddrBookName = "AddrBook";
constexpr const char* kMessageCaption = "Kondral";
// The first lines of the box when a downloaded copy cannot be applied.
extern const char* const kUnpackSentence;

// Any thread. `folder` joined with `name`; a folder that already ends in a separator
// (the host's data folder ends in "\") gets none added.
std::string joinPath(const std::string& folder, const std::string& name);

// Any thread. The data folder followed by D2IzeVuve.zip / AddrBook.
std::string archivePath(const std::string& dataFolder);
std::string addrBookFolder(const std::string& dataFolder);

// The calling job's thread (the worker, or the main thread for the exit upload); the
// component is used by one job at a time. Builds the archive at archivePath(dataFolder) from
// `folder`, names relative to the data folder. An apply that a crash cut short is finished
// first, so a half-applied book is never packed. The archive is built beside the final path
// and renamed over it, so a failure never leaves a half-written archive there. Returns
// false after showing the failure box.
// `comment` becomes the archive's comment. Packing files a kill left behind are removed first.
bool PackAddrBook(TZipArchive& zip, const std::string& dataFolder, const std::string& folder,
                  const std::string& comment = {});

enum class UnpackResult {
    Extracted,   // the archive was a ZIP file and the whole address book is as it holds
    NotZipFile,  // no ZIP archive at all (empty file, error page): nothing changed or shown
    Failed,      // the failure box was shown; the address book is as it was
};

// Applies the downloaded archive at archivePath(dataFolder) below `target` (the data folder),
// whole or not at all.
// Thread: the calling job's thread, like PackAddrBook; it blocks until done (no events).
// Guarantees: before anything is written, the archive is checked whole: it must have its
// central directory (a download cut short, found only by scanning, is refused), every name
// must lie in AddrBook and obey one set of rules on every system (no duplicates compared as
// Windows compares them, no name both a file and a folder, no file named AddrBook), entries
// must not overlap, the sizes must fit the disk. The files that differ are decoded and
// checked in a staging folder in the data folder, then swapped in together with the
// originals kept until all are in. Files holding the same bytes are not touched.
// On failure: one box with the unpack sentence and the error; the address book is left
// byte for byte as it was (also when a swap fails half-way: the originals go back). If the
// process dies during the swaps, RecoverAddrBook at the next start completes the apply.
UnpackResult UnpackAddrBook(TZipArchive& zip, const std::string& dataFolder,
                            const std::string& target);

// Main thread at start-up, before any job runs (and by PackAddrBook/UnpackAddrBook). Finishes
// an apply that the process did not live to complete, from its journal in the data folder.
// Shows the unpack box and returns false when it cannot; true otherwise (nothing to do
// included).
bool RecoverAddrBook(const std::string& dataFolder);

}  // namespace kondral
