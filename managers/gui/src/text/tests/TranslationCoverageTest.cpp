// The program's translated texts against the list of keys of the built-in languages: every literal text
// handed to the translation engine in the manager's sources, and every text the form translation takes from
// the windows (titles, captions, hints, column and menu titles), has a key; and every key is a text of the
// program.
#include "AboutDialog.h"
#include "AddDiskDialog.h"
#include "AddDiskMoreSettings.h"
#include "AutoLaunchDialog.h"
#include "CreateImageDialog.h"
#include "FormTranslation.h"
#include "MainViewFakes.h"
#include "MountImageDialog.h"
#include "SettingsDialog.h"
#include "TempFolderDialog.h"
#include "WaitDialog.h"

#include "core/Text.h"

#include <QAction>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace guitest {
namespace {

// Keys the program does not show yet, each with the reason it stays.
const std::map<std::string, std::string> kKeysWithoutText = {
    {"The %s parameter must be specified.", "the language data keeps it with its quoted English text"},
    {"Image file created in '%s'. You can now mount it by choosing Image > Mount Image.",
     "the Create Image action's message"},
    {"This will dismount and delete all the disks currently configured. Continue?", "the Import Disks question"}};

// A text as the engine looks it up: without surrounding blanks and without the dots of a menu item.
std::string AsKey(std::string text) {
    const auto blank = [](unsigned char c) { return c <= ' '; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    size_t start = 0;
    while (start < text.size() && blank(text[start])) start++;
    text.erase(0, start);
    if (text.ends_with("...")) text.resize(text.size() - 3);
    return text;
}

void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// The string literals of a C++ source, adjacent ones joined, each marked with whether it is the first
// argument of a call of the engine or of one of the program's wrappers of it.
struct TLiterals {
    std::vector<std::string> Translated;
    std::vector<std::string> All;
};

TLiterals ReadLiterals(const std::string& code) {
    static const std::set<std::string> kTranslators = {"Translate", "Translated", "Tr"};
    TLiterals literals;
    std::string lastWord;         // the identifier before the last "("
    bool afterTranslator = false; // just after "<translator>("
    std::string joined;
    bool inLiteral = false, joinedIsTranslated = false;
    const auto endJoined = [&] {
        if (!inLiteral) return;
        literals.All.push_back(joined);
        if (joinedIsTranslated) literals.Translated.push_back(joined);
        joined.clear();
        inLiteral = false;
    };
    for (size_t i = 0; i < code.size();) {
        const char c = code[i];
        if (code.compare(i, 2, "//") == 0) {
            i = code.find('\n', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (code.compare(i, 2, "/*") == 0) {
            i = code.find("*/", i);
            if (i == std::string::npos) break;
            i += 2;
            continue;
        }
        if (c == '"' || (c == 'u' && i + 1 < code.size() && code[i + 1] == '"' &&
                         (i == 0 || !std::isalnum(static_cast<unsigned char>(code[i - 1]))))) {
            if (c == 'u') i++;
            if (!inLiteral) joinedIsTranslated = afterTranslator;
            inLiteral = true;
            afterTranslator = false;
            for (i++; i < code.size() && code[i] != '"'; i++) {
                if (code[i] != '\\') {
                    joined += code[i];
                    continue;
                }
                const char e = code[++i];
                if (e == 'n')
                    joined += '\n';
                else if (e == 'r')
                    joined += '\r';
                else if (e == 't')
                    joined += '\t';
                else if (e == 'u') {
                    AppendUtf8(joined, std::stoul(code.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                } else
                    joined += e;
            }
            i++;
            continue;
        }
        if (c == '\'') { // a character literal: skipped whole
            i = code.find('\'', i + (code[i + 1] == '\\' ? 3 : 2)) + 1;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            i++;
            continue;
        }
        endJoined();
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t end = i;
            while (end < code.size() && (std::isalnum(static_cast<unsigned char>(code[end])) || code[end] == '_'))
                end++;
            lastWord = code.substr(i, end - i);
            afterTranslator = false;
            i = end;
            continue;
        }
        afterTranslator = c == '(' && kTranslators.count(lastWord) > 0;
        lastWord.clear();
        i++;
    }
    endJoined();
    return literals;
}

class TranslationCoverage : public MainViewTest {
protected:
    void SetUp() override {
        std::ifstream file(LANGUAGE_KEYS_FILE);
        ASSERT_TRUE(file) << LANGUAGE_KEYS_FILE;
        for (std::string line; std::getline(file, line);)
            if (!line.starts_with('#')) Keys.insert(line);
        ASSERT_GT(Keys.size(), 100u);
        std::stringstream folders(TRANSLATED_SOURCE_DIRS);
        for (std::string folder; std::getline(folders, folder, '|');) {
            // The product's sources only: the tests beside them are no texts of the program.
            for (auto it = std::filesystem::recursive_directory_iterator(folder);
                 it != std::filesystem::recursive_directory_iterator(); ++it) {
                const std::filesystem::directory_entry& entry = *it;
                if (entry.is_directory() && entry.path().filename() == "tests") {
                    it.disable_recursion_pending();
                    continue;
                }
                const std::string ext = entry.path().extension().string();
                if (ext != ".cpp" && ext != ".h") continue;
                std::ifstream source(entry.path());
                const TLiterals found =
                    ReadLiterals(std::string(std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>()));
                for (const std::string& text : found.Translated)
                    Calls.emplace(AsKey(text), entry.path().filename().string());
                // A text is a key as it is written (a dialog that translates its own "&Open" keeps the
                // accelerator in the key) or without its accelerator, as the form translation looks it up.
                for (const std::string& text : found.All) {
                    Literals.insert(AsKey(text));
                    Literals.insert(AsKey(StripHotKey(QString::fromStdString(text)).toStdString()));
                }
            }
        }
        ASSERT_GT(Calls.size(), 30u) << "the sources were read";
    }

    // The texts the form translation hands to the engine for the window and everything in it.
    static std::set<std::string> FormTexts(QWidget* form) {
        TranslateComponentTree(form);
        std::vector<QObject*> objects{form};
        for (QObject* child : form->findChildren<QObject*>()) objects.push_back(child);
        for (QAction* action : form->findChildren<QAction*>()) objects.push_back(action);
        for (QWidget* widget : form->findChildren<QWidget*>())
            for (QAction* action : widget->actions()) objects.push_back(action);
        std::set<std::string> texts;
        for (QObject* object : objects)
            for (const QString& source : RememberedSources(object)) texts.insert(AsKey(source.toStdString()));
        return texts;
    }

    std::set<std::string> Keys;
    std::multimap<std::string, std::string> Calls; // text, file
    std::set<std::string> Literals;
};

TEST_F(TranslationCoverage, EveryLiteralTranslatedHasAKey) {
    for (const auto& [text, file] : Calls) EXPECT_TRUE(Keys.count(text)) << file << ": \"" << text << "\"";
}

// Texts of the windows that are not words of a language, which the engine passes through as they are: dots
// (a browse button's), names
// (file systems, environment variables, the product), drive letters, and texts with numbers, which the
// program formats from a translated text (the status panels, the free space).
bool Untranslated(const std::string& text) {
    static const std::set<std::string> kNames = {"FAT",   "FAT32", "NTFS", "RAW",
                                                 "exFAT", "TEMP",  "TMP",  "Quillbarrow RAM Disk"};
    const bool digit = std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
    return text.empty() || kNames.count(text) > 0 || digit || (text.size() == 2 && text[1] == ':');
}

// The dialogs and the main window as the program makes them: each text the form translation takes from them
// has a key, but for the texts above.
TEST_F(TranslationCoverage, EveryFormTextHasAKey) {
    std::vector<std::unique_ptr<QWidget>> forms;
    forms.push_back(std::make_unique<TfmAddDisk>(nullptr, 0, TAddDiskMachine{}));
    forms.push_back(std::make_unique<TfmAddDiskMoreSettings>(nullptr, TAddDiskMachine{}));
    forms.push_back(std::make_unique<TfmCreateImage>(nullptr));
    forms.push_back(std::make_unique<TfmMountImage>(nullptr));
    forms.push_back(std::make_unique<TfmAutoLaunch>(nullptr, TAutoStartingApps()));
    forms.push_back(std::make_unique<TfmTempFolder>(nullptr, ""));
    forms.push_back(std::make_unique<TfmSettings>(nullptr));
    forms.push_back(std::make_unique<TfmAbout>(nullptr));
    forms.push_back(std::make_unique<TfmWait>(nullptr));
    auto view = std::make_unique<TRecordingMainView>();
    view->FormCreate();
    forms.push_back(std::move(view));
    std::set<std::string> seen;
    for (const auto& form : forms) {
        for (const std::string& text : FormTexts(form.get())) {
            seen.insert(text);
            EXPECT_TRUE(Untranslated(text) || Keys.count(text))
                << form->objectName().toStdString() << ": \"" << text << "\"";
        }
    }
    EXPECT_TRUE(seen.count("Add a New Disk")) << "the main window's actions were read";
    EXPECT_TRUE(seen.count("Image File")) << "and its columns";
}

// Every key is a text of the program's sources: translated where it is written, or a text that a table of
// the program hands to the engine (the actions', the columns', the units').
TEST_F(TranslationCoverage, EveryKeyIsATextOfTheProgram) {
    for (const std::string& key : Keys) {
        if (kKeysWithoutText.count(key)) continue;
        EXPECT_TRUE(Literals.count(key)) << "no text of the program: \"" << key << "\"";
    }
    for (const auto& [key, why] : kKeysWithoutText) EXPECT_TRUE(Keys.count(key)) << key << " (" << why << ")";
}

} // namespace
} // namespace guitest
