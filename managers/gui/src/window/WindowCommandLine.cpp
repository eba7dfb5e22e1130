#include "WindowCommandLine.h"

#include "ConfigFile.h"
#include "NotPermitted.h"

#include "core/BootVolume.h"
#include "core/CmdLineParams.h"
#include "core/Text.h"
#include "core/TextFormat.h"
#include "core/Utf8Text.h"

#include <array>
#include <memory>

namespace {

constexpr int64_t kMinClusterSize = 512;
constexpr int64_t kMaxClusterSize = 32 * 1048576;

bool StartsWithText(const std::string& Text, const std::string& Prefix) {
    return Text.size() >= Prefix.size() && SameText(Text.substr(0, Prefix.size()), Prefix);
}

bool IsDriveLetter(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }

// The list's refusal of a value, followed by what the value may be (already translated).
[[noreturn]] void RefuseValue(const ECmdLineError& Error, const std::string& Allowed) {
    throw ECmdLineError(std::string(Error.what()) + " (" + Allowed + ")");
}

// One command of the line: its name and what runs its value; Force is the line's force switch so far.
struct TCommand {
    const char* Name;
    void (*Run)(TWindowCommandLine& Line, const std::string& Value, bool Force);
};

// Tried in this order; the first one whose name and value the token carries runs.
constexpr std::array<TCommand, 6> kCommands{{
    {"import", [](TWindowCommandLine& L, const std::string& V, bool) { L.CommandImport(V); }},
    {"mount", [](TWindowCommandLine& L, const std::string& V, bool) { L.CommandMount(V); }},
    {"unmount", [](TWindowCommandLine& L, const std::string& V, bool F) { L.CommandUnmount(V, F); }},
    {"del", [](TWindowCommandLine& L, const std::string& V, bool F) { L.CommandDelete(V, F); }},
    {"add", [](TWindowCommandLine& L, const std::string& V, bool) { L.CommandAdd(V); }},
    {"save", [](TWindowCommandLine& L, const std::string& V, bool) { L.CommandSave(V); }},
}};

} // namespace

std::vector<std::string> SplitCommandLine(const std::string& Text) {
    std::vector<std::string> tokens;
    std::string token;
    bool quoted = false;
    for (size_t i = 0; i < Text.size();) {
        const char c = Text[i];
        if ((c == ' ' || c == '\t') && !quoted) {
            if (!token.empty()) tokens.push_back(std::move(token));
            token.clear();
            ++i;
            continue;
        }
        if (c != '\\' && c != '"') {
            token += c;
            ++i;
            continue;
        }
        // A run of backslashes counts only before a quote: each pair gives one, an odd one escapes the quote.
        size_t backslashes = 0;
        while (i < Text.size() && Text[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (i == Text.size() || Text[i] != '"') {
            token.append(backslashes, '\\');
            continue;
        }
        token.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
            token += '"';
        } else if (quoted && i + 1 < Text.size() && Text[i + 1] == '"') {
            // A doubled quote inside quotes is one quote, and the quotes go on.
            token += '"';
            ++i;
        } else {
            quoted = !quoted;
        }
        ++i;
    }
    if (!token.empty()) tokens.push_back(std::move(token));
    return tokens;
}

bool IsSwitch(const std::string& Name, const std::string& Token) {
    return SameText(Token, "/" + Name) || SameText(Token, "-" + Name);
}

bool GetSwitchValue(const std::string& Name, const std::string& Token, std::string& Value) {
    if (!StartsWithText(Token, "/" + Name + ":") && !StartsWithText(Token, "-" + Name + ":")) return false;
    Value = Token.substr(Name.size() + 2);
    if (Value.size() >= 2 && Value.front() == '"' && Value.back() == '"') Value = Value.substr(1, Value.size() - 2);
    return !Value.empty();
}

void TWindowCommandLine::ProcessCommandLine(const std::string& Text) {
    // The force switch lives in this call only: a later line, or a later unmount from the window, asks again.
    bool force = false;
    for (const std::string& token : SplitCommandLine(Text)) {
        std::string value;
        const TCommand* command = nullptr;
        for (const TCommand& candidate : kCommands) {
            if (GetSwitchValue(candidate.Name, token, value)) {
                command = &candidate;
                break;
            }
        }
        if (command != nullptr) {
            command->Run(*this, value, force);
        } else if (IsSwitch("force", token)) {
            force = true;
        }
    }
}

void TWindowCommandLine::CommandImport(const std::string& FileName) {
    CheckControl();
    FWindow.ImportConfig(FileName);
}

void TWindowCommandLine::CommandMount(const std::string& Value) {
    CheckControl();
    if (SameText(Value, "all")) {
        FWindow.MountAll();
    } else {
        FWindow.MountVolume(DiskOf(Value));
    }
}

void TWindowCommandLine::CommandUnmount(const std::string& Value, bool Force) {
    CheckControl();
    if (SameText(Value, "all")) {
        FWindow.UnmountAll(Force);
    } else {
        FWindow.UnmountVolume(DiskOf(Value), false, Force);
    }
}

void TWindowCommandLine::CommandDelete(const std::string& Value, bool Force) {
    CheckControl();
    if (!SameText(Value, "all")) {
        FWindow.UnmountVolume(DiskOf(Value), true, Force);
        return;
    }
    // From the last disk to the first, so that every disk is reached while the list shrinks; a disk that
    // stays (an unmount refused) does not move the ones before it.
    for (size_t i = FWindow.VolumeCount(); i-- > 0;) {
        if (i < FWindow.VolumeCount()) FWindow.UnmountVolume(FWindow.VolumeAt(i), true, Force);
    }
}

void TWindowCommandLine::CommandSave(const std::string& Value) {
    CheckControl();
    if (!SameText(Value, "all")) {
        FWindow.SaveToImage(DiskOf(Value));
        return;
    }
    for (size_t i = 0; i < FWindow.VolumeCount(); i++) {
        TUserVolume& disk = FWindow.VolumeAt(i);
        if (disk.Mounted && disk.SaveToImage && !disk.ImageFile.empty()) FWindow.SaveToImage(disk);
    }
}

void TWindowCommandLine::CommandAdd(const std::string& Parameters) {
    CheckControl();
    TCmdLineParams params;
    params.SetText(Parameters);
    const bool logon = params.GetEnumDef("type", {"logon", "boot"}, 1) == 0;
    std::unique_ptr<TUserVolume> created;
    if (logon) {
        created = std::make_unique<TLogonVolume>();
    } else {
        created = std::make_unique<TBootVolume>();
    }
    TUserVolume& disk = *created;

    const char letter = params.GetLetter("letter");
    // Any other character would be stored as the disk's drive and written to the configuration.
    if (!IsDriveLetter(letter)) throw ECmdLineError("incorrect value for letter: " + params.GetValue("letter"));
    disk.SetLetter(letter);
    std::vector<std::string> fileSystems(std::begin(FileSystemNames), std::end(FileSystemNames));
    disk.FileSystem = static_cast<TFileSystem>(params.GetEnumDef("fs", fileSystems, fsRAW));
    if (params.HasValue("image")) {
        disk.ImageFile = params.GetValue("image");
        disk.SaveToImage = GivenBool(params, "save", false);
    } else {
        disk.Size = GivenSize(params, "size");
        // A disk of no bytes or of a negative count cannot be created; refused as the list refuses a value.
        if (disk.Size <= 0) throw ECmdLineError("incorrect value for size: " + params.GetValue("size"));
    }
    // A unit given but not read, past 64 bits too, is refused rather than taken as the formatter's default.
    const int64_t clusterSize = params.HasValue("csize") ? GivenSize(params, "csize") : 0;
    disk.VolumeLabel = params.GetValue("label");
    if (clusterSize != 0) {
        if (clusterSize < 0 || (clusterSize & (clusterSize - 1)) != 0)
            throw ECmdLineError("Cluster size must be a power of 2");
        if (clusterSize < kMinClusterSize || clusterSize > kMaxClusterSize)
            throw ECmdLineError("Cluster size is not in valid range");
    }
    disk.ClusterSize = static_cast<uint32_t>(clusterSize);
    const bool mount = GivenBool(params, "mount", true);
    const std::string letterText(1, disk.ConfiguredLetter());
    if (FWindow.FindByLetter(letterText) != nullptr) throw ECmdLineError("Disk '" + letterText + "' already exists");

    FWindow.AddVolume(std::move(created));
    try {
        if (logon) FWindow.SaveConfig(kOwnFileParts);
        if (mount) FWindow.MountVolume(disk);
    } catch (...) {
        // The disk goes again, and so does its entry in the saved file: the failure is the one reported.
        try {
            FWindow.RemoveVolume(disk);
            if (logon) FWindow.SaveConfig(kOwnFileParts);
        } catch (...) {
            // Reported is the first failure; an undo that failed too adds nothing the user could act on.
        }
        throw;
    }
}

// A yes/no of the list; missing gives the default. Any other value is refused: "mount=false" must not
// mount the disk, nor "save=true" leave its image unsaved.
bool TWindowCommandLine::GivenBool(const TCmdLineParams& Params, const std::string& Name, bool Default) const {
    if (!Params.HasValue(Name)) return Default;
    try {
        return Params.GetBool(Name);
    } catch (const ECmdLineError& error) {
        RefuseValue(error, Translated(u"yes or no"));
    }
}

int64_t TWindowCommandLine::GivenSize(const TCmdLineParams& Params, const std::string& Name) const {
    try {
        return Params.GetSize(Name);
    } catch (const ECmdLineError& error) {
        RefuseValue(error, Translated(u"bytes, or a number with K, M or G"));
    }
}

void TWindowCommandLine::CheckControl() const {
    if (!FWindow.CanControl())
        throw ENotPermitted(Translated(u"You are running this application as a regular user and you cannot change "
                                       u"any settings. In order to control the application you should launch it "
                                       u"as administrator."));
}

TUserVolume& TWindowCommandLine::DiskOf(const std::string& Value) const {
    TUserVolume* disk = FWindow.FindByLetter(Value);
    if (disk == nullptr) DiskNotFound(Value);
    return *disk;
}

void TWindowCommandLine::DiskNotFound(const std::string& Value) const {
    const std::u16string format = FLanguage.Translate(u"disk %s is not found");
    throw ECmdLineError(lang::Utf16ToUtf8(lang::FormatText(format, {lang::Utf8ToUtf16(Value)})));
}

std::string TWindowCommandLine::Translated(std::u16string_view Text) const {
    return lang::Utf16ToUtf8(FLanguage.Translate(Text));
}
