// The graphical manager's "add" description: one comma-separated list of name=value pairs, with typed
// getters that turn the pairs into values or raise ECmdLineError "incorrect value for NAME: VALUE".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class ECmdLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TCmdLineParams {
public:
    // Splits at commas outside double quotes. A double quote anywhere in an item opens a quoted run that
    // the next lone double quote closes; inside it a doubled quote stands for one quote and commas do not
    // split; the quotes themselves are dropped. An unclosed run goes to the end of the text. A comma at
    // the very end gives a last empty item; an empty text gives none. Every item is then trimmed of its
    // leading and trailing blanks and control characters.
    void SetText(const std::string& S);
    const std::vector<std::string>& Items() const { return m_Items; }

    // The value (trimmed) of the first item whose name, the text before its first "=", equals Name
    // without regard to ASCII case; empty when there is none.
    std::string GetValue(const std::string& Name) const;
    std::string GetValueDef(const std::string& Name, const std::string& Default) const;
    bool HasValue(const std::string& Name) const;
    // "yes" or "no" without regard to case.
    bool GetBool(const std::string& Name) const;
    bool GetBoolDef(const std::string& Name, bool Default) const;
    // One character, or one followed by ':'; any character, returned unchanged.
    char GetLetter(const std::string& Name) const;
    // The index of the first of Names equal to the value without regard to case.
    int GetEnum(const std::string& Name, const std::vector<std::string>& Names) const;
    int GetEnumDef(const std::string& Name, const std::vector<std::string>& Names, int Default) const;
    // A signed decimal count with an optional last K, M or G (either case, 1024-based); negative counts
    // pass. A count whose product with the unit does not fit in 64 bits raises with the whole value.
    int64_t GetSize(const std::string& Name) const;
    int64_t GetSizeDef(const std::string& Name, int64_t Default) const;

private:
    [[noreturn]] static void Incorrect(const std::string& Name, const std::string& Value);
    std::vector<std::string> m_Items;
};
