// INF and profile (INI) files as the setup and profile calls read them: the file's text (UTF-16 with its
// byte-order mark, UTF-8, or the ANSI code page taken as Latin-1), and an INF parsed into sections of
// lines with an optional key and comma-separated fields.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace win32 {
namespace inf {

// The whole text of a file by its DOS path; false with the Win32 error otherwise.
bool ReadTextFile(LPCWSTR path, std::u16string* text, DWORD* error);

struct Line {
    bool HasKey = false;
    std::u16string Key;
    std::vector<std::u16string> Fields;
    UINT Number = 0; // in the file, from 1
};

struct Section {
    std::u16string Name;
    std::vector<Line> Lines;
};

// An INF: sections (one per name, lines of repeated sections joined, names compared without regard to
// case). A line is "key = field, field" or "field, field"; ';' outside quotes starts a comment; text in
// double quotes is taken as it stands ("" for a quote); outside quotes blanks around fields go, %name% is
// replaced by the [Strings] value of name, %N% by the folder of directory id N, and %% by %.
struct File {
    std::vector<Section> Sections;
    const Section* Find(const std::u16string& name) const;
    // The first field of the first line of a section with that key; empty when none.
    std::u16string Value(const std::u16string& section, const std::u16string& key) const;
};

// Reads and parses an INF by its DOS path; with INF_STYLE_WIN4 its [Version] Signature must be
// "$Windows NT$" or "$Chicago$". False with the last error set (the line of a syntax error in errorLine).
bool Load(LPCWSTR path, DWORD style, File* file, UINT* errorLine);

// Parses an INF's text. A section header without its closing bracket is an error at its line.
bool Parse(const std::u16string& text, File* file, UINT* errorLine);

// The folder of a directory id (10 Windows, 11 System32, 12 drivers, 17 INF); empty for others.
std::u16string DirIdFolder(unsigned id);

// Whether a name taken from an INF is a plain file name: not empty, no path separator or drive colon,
// not "." or "..", no wildcard or control character.
bool PlainFileName(const std::u16string& name);

bool EqualNoCase(const std::u16string& a, const std::u16string& b);
std::u16string Upper(std::u16string text);

} // namespace inf
} // namespace win32
