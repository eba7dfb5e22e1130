#pragma once
// What the graphical manager remembers per Windows user, in the machine's registry: the key
// HKEY_CURRENT_USER\SOFTWARE\Quillbarrow\RAM Disk\General, every value a string (REG_SZ), a Boolean "1" or "0"
// and True when its text begins with "1"; a missing or empty value gives the default. The language is the
// translation engine's; one loaded from a user's file is never stored.
//
// Saving writes nothing until the settings have been read once: a start-up that could not read them (the
// configuration file failed first, or the registry did) never overwrites them with start-up values.
#include "core/Lang.h"

#include <string>

class TUserSettings {
public:
    explicit TUserSettings(lang::TLanguage& Language = lang::Lang()) : FLanguage(Language) {}

    bool StatSpeed = true;           // statistics as speeds, not session totals
    bool ShowTrayWarning = true;     // the hide-to-tray note is still to be shown
    std::string TempBackup;          // remembered TEMP folders
    bool ShowTempRootWarning = true; // the warning about TEMP at a disk's root is on

    // Reads the values in place (a missing key: the defaults), then the stored language, which the engine
    // takes when it knows it. Registry errors raise EOSError.
    void Load();
    // Writes the values and the current language (unless it comes from a user's file); nothing before a
    // successful Load. Registry errors raise EOSError.
    void Save();
    bool Loaded() const { return FLoaded; }

private:
    lang::TLanguage& FLanguage;
    bool FLoaded = false;
};

// The settings key below HKEY_CURRENT_USER.
inline constexpr const char16_t* kUserSettingsKey = u"SOFTWARE\\Quillbarrow\\RAM Disk\\General";
