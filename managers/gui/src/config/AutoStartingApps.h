#pragma once
// The applications to start when a user without administrator rights starts the manager: their command
// lines (UTF-8) in the configured order.
//
// Only a list the user's own settings hold is ever started (HKEY_CURRENT_USER, which no other standard user
// of the machine can write). A list read from the shared configuration file, which every user may write, is
// kept and edited like any other but never started until the user has saved it as his own: another user
// could have planted it.
#include <functional>
#include <string>
#include <utility>
#include <vector>

class TAutoStartingApps {
public:
    size_t Count() const { return FItems.size(); }
    const std::string& GetItem(size_t Index) const { return FItems.at(Index); }
    const std::vector<std::string>& Items() const { return FItems; }

    void Clear() { SetItems({}); }
    void Add(std::string CommandLine) {
        FItems.push_back(std::move(CommandLine));
        FFromUserSettings = false;
    }
    void Delete(size_t Index) {
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(Index));
        FFromUserSettings = false;
    }
    void SetItems(std::vector<std::string> Items) {
        FItems = std::move(Items);
        FFromUserSettings = false;
    }

    // The list is what the user's own settings hold: read from them or written to them since the last change.
    bool FromUserSettings() const { return FFromUserSettings; }
    // Reads the user's list (none stored: empty, and false), or writes it; registry errors raise EOSError.
    bool LoadFromUserSettings();
    void SaveToUserSettings();

    // File: the text up to the first blank outside double quotes, the quotes kept; Params: everything after
    // that blank; a text without such a blank is all File.
    static void SplitCommandLine(const std::string& Text, std::string& File, std::string& Params);

    // Expands environment references such as %NAME% in a command line.
    using TExpand = std::function<std::string(const std::string&)>;
    // Starts every entry in order through the shell (each waited for until it is idle for input); a start
    // that fails is shown with the system's text and the next one starts. A list that is not the user's own
    // settings starts nothing, and the refusal is shown. Returns the number of programs started.
    size_t StartAll(const TExpand& Expand) const;

private:
    std::vector<std::string> FItems;
    bool FFromUserSettings = false;
};

// The value of the user's list below the settings key (REG_MULTI_SZ, one command line per string).
inline constexpr const char16_t* kUserAppsValue = u"Applications";
