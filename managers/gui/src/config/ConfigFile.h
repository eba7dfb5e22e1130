#pragma once
// The manager's configuration file "ramdisk.xml" in the all-users data folder of the machine: its options, the
// "At Logon" disks and the applications to start, and in exported copies the "At Startup" disks. Read and
// written through the machine's Win32 file calls, never a Linux path.
//
// A file is read whole before anything changes: a file the reader refuses (not XML, a document type
// declaration or entity, too deep, too large, a value that does not convert or is out of range) leaves the
// options, the applications and the disks as they were, so that nothing of it is mounted. After such a
// failure the file itself is kept: saves at the end of the program leave it alone, and the first save after
// a change copies it to "<name>.bak" before writing the new one.
#include "AutoStartingApps.h"

#include "core/Lang.h"
#include "core/UserVolumeList.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The options of the file's "config" section, with their defaults.
struct TConfigOptions {
    bool UserAccess = true;   // users without administrator rights may control the program
    bool LocalLinks = false;  // drive letters private to the logon session
    bool ShowTrayIcon = true; // notification-area icon
    bool AllowEject = true;   // the engine's eject requests are honoured
    bool operator==(const TConfigOptions&) const = default;
};

// The sections a read or a write covers, as a mask.
enum : uint8_t {
    cpOptions = 1,    // options, "At Logon" disks and applications: the program's own file
    cpLogonDisks = 2, // "At Logon" disks
    cpBootDisks = 4,  // "At Startup" disks
};
inline constexpr uint8_t kOwnFileParts = cpOptions;
inline constexpr uint8_t kExportParts = cpLogonDisks | cpBootDisks;

// A file the reader refuses; the message begins with the translation of "Config file corrupted".
class EConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why a save happens: after a change of the configuration, or at the end of the program or session.
enum class TSaveCause { Change, Closing };

// What one file holds, read whole.
struct TConfigContent {
    bool HasOptions = false;
    TConfigOptions Options;
    bool HasApps = false;
    std::vector<std::string> Apps;
    std::vector<std::unique_ptr<TUserVolume>> Disks; // in document order: "mount", then "boot"
};

// Limits of a file the reader takes.
inline constexpr int64_t kMaxConfigFileBytes = 1 << 20;
inline constexpr int kMaxConfigDepth = 16;

// The document's text for the state, by the mask.
std::string BuildConfigDocument(uint8_t Parts, const TConfigOptions& Options, const TAutoStartingApps& Apps,
                                const TUserVolumeList& Volumes);
// The content of a document by the mask (EConfigError); disks get SessionLocal from the options read, or from
// LocalLinks when the mask reads no options.
TConfigContent ParseConfigDocument(const std::string& Bytes, uint8_t Parts, bool LocalLinks,
                                   const lang::TLanguage& Language);

class TConfigFile {
public:
    TConfigFile(TConfigOptions& Options, TAutoStartingApps& Apps, TUserVolumeList& Volumes,
                const lang::TLanguage& Language = lang::Lang());

    // The program's own file, a path of the machine ("C:\ProgramData\Quillbarrow\RAM Disk\ramdisk.xml").
    std::string FileName;

    // Reads the sections of the mask from the file (empty: FileName) and puts them in place: the options and
    // applications replaced, the disks added to the list. A missing file changes nothing. A refused file raises
    // EConfigError and changes nothing; when it is the own file, it is kept as described above.
    void Load(uint8_t Parts, const std::string& File = {});
    // Writes a new document with the sections of the mask to "<file>.tmp" beside the file and moves it over
    // the file; the old file stays in place when anything fails (EOSError). The own file's folder is made
    // when it is missing. A save of the own file with cause
    // Closing after a refused read writes nothing.
    void Save(uint8_t Parts, const std::string& File = {}, TSaveCause Cause = TSaveCause::Change);
    // Import Disks: reads the file's disks whole (EConfigError, nothing changed), then EmptyList (the caller's
    // removal of its disks), adds them and saves the own file.
    void Import(const std::string& File, const std::function<void()>& EmptyList);
    // Export Disks: both kinds of disks, no options and no applications.
    void Export(const std::string& File) { Save(kExportParts, File); }

    // The own file was refused and has not been written since.
    bool KeptAfterReadError() const { return FKeptAfterReadError; }

private:
    bool IsOwnFile(const std::string& File) const;
    void Apply(TConfigContent Content);

    TConfigOptions& FOptions;
    TAutoStartingApps& FApps;
    TUserVolumeList& FVolumes;
    const lang::TLanguage& FLanguage;
    bool FKeptAfterReadError = false;
};
