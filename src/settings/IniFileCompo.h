// The settings-file component IniB2: an INI file held whole in memory, read in the host's
// code page 932 and written back in it. UTF-8 inside. Owner thread only (the host's main
// thread); the object does no locking.
#pragma once

#include <string>
#include <vector>

namespace kondral::settings {

// The settings file of the library at `libraryPath`: the same path with the extension
// replaced by ".ini" (the extension is the text from the last "." after the last folder
// separator or ":"; without one, ".ini" is appended).
std::string IniPathOf(const std::string& libraryPath);

class TIniFileCompo {
  public:
    // Folder modes; dfUser puts nothing in front of FileName.
    enum TDefaultFolder { dfUser };

    TDefaultFolder DefaultFolder = dfUser;
    // Every WriteString writes the whole file at once.
    bool UpdateAtOnce = true;
    // Nothing is written when the component goes away.
    bool AutoUpdate = false;
    bool CaseSensitive = false;

    const std::string& FileName() const { return fileName_; }
    // Loads the named file, replacing the contents; a missing file gives empty contents.
    // Raises EFOpenError when the file exists but cannot be read; the contents are then
    // empty and FileName is set all the same.
    void SetFileName(const std::string& path);

    // The value, or `defaultValue` when the section or the key is absent. The first of
    // duplicate keys counts.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    // Sets the value in memory (a new section or key comes last), then writes the file when
    // UpdateAtOnce is set. Raises EFCreateError when the file cannot be written; memory
    // holds the new value all the same, as it would be written by the next write.
    void WriteString(const std::string& section, const std::string& key,
                     const std::string& value);
    // Removes every line of the key from the section (the section stays, even when empty),
    // then writes the file when UpdateAtOnce is set and something was removed; a key that is
    // not there changes nothing and writes nothing. Returns whether the key was there.
    // Raises as WriteString does.
    bool DeleteKey(const std::string& section, const std::string& key);
    // Writes the whole file now: to a temporary file beside it, then renamed over it, so that
    // the file is either the old one or the new one, never part of either. Raises
    // EFCreateError (also for a text that code page 932 cannot hold).
    void WriteFile() const;

    // The bytes WriteFile writes (code page 932, CR LF).
    std::string FileBytes() const;

  private:
    struct Line {
        std::string name;   // the key; the whole trimmed line for a line without "="
        std::string value;
        bool isSetting = false;
    };
    struct Section {
        std::string name;
        std::vector<Line> lines;
    };

    void parse(const std::string& utf8Text);
    Section* findSection(const std::string& name);
    const Section* findSection(const std::string& name) const;

    std::string fileName_;
    std::vector<Section> sections_;
};

}  // namespace kondral::settings
