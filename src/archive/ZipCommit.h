// The second half of an extraction: the files decoded into the staging folder are put in
// place together, the originals kept until every one is in, and a journal in the target folder
// lets the next start finish the work when the process dies half-way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kondral::zip {

// The extraction's own names in the target folder; archive entries may not use them.
constexpr const char* kStagingFolder = ".~kzstage";
constexpr const char* kJournalFile = ".~kzjournal";

// One file the extraction changes.
struct StagedFile {
    std::string relative;  // below the target folder, "\" separators
    std::string staged;    // short name in the staging folder; empty: see inPlace
    // A new file (nothing of its name was there): written straight to its place during the
    // commit, since there is no original to keep. Else with `staged` empty only the
    // attributes change.
    bool inPlace = false;
    // The target is removed (kept under `staged` until all are in); nothing is written.
    bool remove = false;
    std::size_t entry = 0;  // for the writer of in-place files
    std::uint32_t size = 0;
    std::uint32_t crc = 0;
    std::uint32_t keptAttributes = 0;  // read-only, hidden and system bits the file gets
    bool existed = false;              // the target was there before
    std::uint32_t oldAttributes = 0;   // of the target, when it existed
    std::uint64_t oldSize = 0;         // of the target, when it existed
};

struct ExtractionPlan {
    std::string base;                  // the target folder, no trailing separator
    std::vector<std::string> folders;  // to create, relative, parents first
    std::vector<StagedFile> files;
    bool applyAttributes = true;
    // Writes an in-place file at `path` (a new file; it must not exist), checked as a staged
    // one is; raises on failure.
    std::function<void(const StagedFile&, const std::string& path)> writeInPlace;
    // When set, writes the staged copy at `path` (checked; raises on failure), called by the
    // commit once the journal is written; when not, the staged copies are there already.
    std::function<void(const StagedFile&, const std::string& path)> writeStaged;
    // Optional, asked just before a file that existed is replaced or removed: false when it
    // changed since it was planned. A replaced file is then kept and the staged copy is put
    // beside it under conflictPath(f) (a full path that does not exist); a removed one is
    // kept.
    std::function<bool(const StagedFile&)> unchanged;
    std::function<std::string(const StagedFile&)> conflictPath;
};

std::string stagingPath(const std::string& base);
std::string journalPath(const std::string& base);

// Writes the staged copies (writeStaged), then puts every staged file in place and writes the
// in-place ones. On failure everything changed is put back (originals, attributes, new files
// and folders removed) and the error is raised again; the staging folder and the journal are
// then gone. When a step of that roll-back fails too, both stay so that recoverExtraction
// finishes it, and the error says so.
void commitExtraction(const ExtractionPlan& plan);

// Finishes an extraction into `base` that a crash interrupted, from its journal: when every
// file's new copy is intact (in place or staged) the extraction is completed, else it is rolled
// back whole (new files and folders removed, originals put back): after a crash during the
// new files, or a power loss that took data the system had not yet written. True when no
// unfinished extraction is left (also when there was none); false when the journal had to
// stay because a file could not be moved.
bool recoverExtraction(const std::string& base);

// For tests: called once the folders are made (0) and after each file is put in place, with
// the count in place so far; it may
// raise an error (the commit then rolls back) or copy the folder as a crash would leave it.
extern std::function<void(std::size_t)> commitStepHook;
// For tests: when set, the free space of the target folder's disk, in place of the system's.
extern std::function<std::optional<std::uint64_t>(const std::string& folder)> freeSpaceHook;

// Removes the staging folder and what it holds; never fails.
void removeStaging(const std::string& base) noexcept;

}  // namespace kondral::zip
