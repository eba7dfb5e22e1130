// Reading INF and profile files: their text and the INF syntax.
#include "InfText.h"

#include "Win32Internal.h"

#include <algorithm>
#include <cstring>

namespace win32 {
namespace inf {
namespace {

// An INF file's blanks: Ctrl-Z (0x1A), the end-of-file mark some editors leave, is one too.
bool InfBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == 0x1A; }

// Strips INF blanks from both ends; a line made only of blanks becomes empty.
std::u16string TrimInfBlanks(const std::u16string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && InfBlank(text[begin])) begin++;
    while (end > begin && InfBlank(text[end - 1])) end--;
    return text.substr(begin, end - begin);
}

// Bytes decoded: UTF-16LE after its mark, UTF-8 (with or without its mark), else one character a byte.
std::u16string Decode(const std::string& bytes) {
    // After FF FE, the remaining bytes are copied two per character, and an odd last byte is
    // dropped. For example, 5 bytes give (5 − 2) / 2 = 1 character.
    if (bytes.size() >= 2 && (uint8_t)bytes[0] == 0xFF && (uint8_t)bytes[1] == 0xFE) {
        std::u16string text((bytes.size() - 2) / 2, u'\0');
        std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
        return text;
    }
    // A UTF-8 byte-order mark is skipped by both of the decodings below.
    size_t start = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::u16string text;
    bool utf8 = true;
    for (size_t i = start; i < bytes.size() && utf8;) {
        uint8_t c = bytes[i];
        // A lead byte below 0x80 stands alone, 110xxxxx takes one continuation byte and 1110xxxx
        // takes two. Any other lead, four-byte leads included, is marked 99 and sends the whole
        // text to the one-byte-per-character decoding.
        size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : 99;
        // A multi-byte sequence must end inside the text. The (extra ? 0 : 1) term keeps the test
        // from ever failing for a single byte.
        if (extra == 99 || i + extra >= bytes.size() + (extra ? 0 : 1)) {
            utf8 = false;
            break;
        }
        // Keeps the lead byte's payload bits. For example, C3 A9 starts with 0x03, then (0x03 <<
        // 6) | 0x29 = 0xE9.
        uint32_t code = extra == 0 ? c : extra == 1 ? (c & 0x1F) : (c & 0x0F);
        for (size_t k = 1; k <= extra; k++) {
            uint8_t next = bytes[i + k];
            // A continuation byte must have the form 10xxxxxx. One that does not stops the loop
            // after this character, and the fallback is used.
            if ((next & 0xC0) != 0x80) utf8 = false;
            code = (code << 6) | (next & 0x3F);
        }
        text += (char16_t)code;
        i += extra + 1;
    }
    if (utf8) return text;
    // The fallback restarts after any mark and maps each byte to the character of the same value,
    // as Latin-1 does.
    text.clear();
    for (size_t i = start; i < bytes.size(); i++) text += (char16_t)(uint8_t)bytes[i];
    return text;
}

// One piece of a field: text and whether it was quoted (quoted text is not substituted).
struct Piece {
    // For a quoted piece, this holds the text between the quotes with each "" already reduced to
    // ".
    std::u16string Text;
    bool Quoted;
};

// HasKey is set by the first '=' outside quotes in the first field. Key holds the pieces before
// that '=', and Fields holds the comma-separated pieces after it.
struct RawLine {
    bool HasKey = false;
    std::vector<Piece> Key;
    std::vector<std::vector<Piece>> Fields;
};

// Splits a line into its key and fields outside quotes; the comment is dropped.
RawLine SplitLine(const std::u16string& line) {
    RawLine raw;
    // Starts with one empty field, so a line without a comma still yields one field.
    std::vector<std::vector<Piece>> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        char16_t c = line[i];
        auto& field = fields.back();
        if (quoted) {
            // Inside quotes, a doubled quote adds a literal quote, and any other quote ends the
            // quoted piece.
            if (c == u'"' && i + 1 < line.size() && line[i + 1] == u'"') {
                field.back().Text += u'"';
                i++;
            } else if (c == u'"') {
                quoted = false;
            } else {
                field.back().Text += c;
            }
            continue;
        }
        // A ';' outside quotes ends the line, and the rest is a comment.
        if (c == u';') break;
        if (c == u'"') {
            quoted = true;
            field.push_back({u"", true});
        } else if (c == u',') {
            fields.emplace_back();
        } else if (c == u'=' && !raw.HasKey && fields.size() == 1) {
            raw.HasKey = true;
            // The pieces gathered so far become the key, and the first field starts over empty for
            // the first value.
            raw.Key = field;
            field.clear();
        } else {
            // Unquoted characters after a quoted piece open a new piece, so the quoted text stays
            // out of substitution.
            if (field.empty() || field.back().Quoted) field.push_back({u"", false});
            field.back().Text += c;
        }
    }
    raw.Fields = std::move(fields);
    return raw;
}

// Applies trimming and %name% replacement. The file holds the parsed [Strings] sections to look
// names up in, or is null when no names are replaced.
class Substitution {
public:
    explicit Substitution(const File* file) : m_File(file) {}

    // A field's text: unquoted pieces trimmed at the field's ends and substituted, quoted ones as they are.
    std::u16string Field(std::vector<Piece> pieces) const {
        // Only the outer ends of a field are trimmed. For example, the pieces " a ", quoted "b c",
        // and " d " give "a " + "b c" + " d".
        if (!pieces.empty() && !pieces.front().Quoted) pieces.front().Text = TrimStart(pieces.front().Text);
        if (!pieces.empty() && !pieces.back().Quoted) pieces.back().Text = TrimEnd(pieces.back().Text);
        std::u16string text;
        for (const Piece& p : pieces) text += p.Quoted ? p.Text : Substitute(p.Text);
        return text;
    }

private:
    static std::u16string TrimStart(const std::u16string& t) {
        size_t b = 0;
        while (b < t.size() && InfBlank(t[b])) b++;
        return t.substr(b);
    }
    static std::u16string TrimEnd(const std::u16string& t) {
        size_t e = t.size();
        while (e > 0 && InfBlank(t[e - 1])) e--;
        return t.substr(0, e);
    }

    std::u16string Substitute(const std::u16string& text) const {
        std::u16string out;
        for (size_t i = 0; i < text.size(); i++) {
            // A '%' with no later '%' is copied as it is.
            size_t close = text[i] == u'%' ? text.find(u'%', i + 1) : std::u16string::npos;
            if (close == std::u16string::npos) {
                out += text[i];
                continue;
            }
            std::u16string name = text.substr(i + 1, close - i - 1);
            // %% gives a single '%'.
            if (name.empty()) {
                out += u'%';
            } else if (std::all_of(name.begin(), name.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
                // A name of one to five digits is a directory id, and the length limit keeps stoul
                // within range. For example, %11% becomes C:\Windows\System32, while %99% or a
                // six-digit name stays as written.
                std::u16string folder =
                    name.size() < 6 ? DirIdFolder(std::stoul(std::string(name.begin(), name.end()))) : std::u16string();
                out += folder.empty() ? u"%" + name + u"%" : folder;
            } else if (m_File && m_File->Find(u"Strings") && !m_File->Value(u"Strings", name).empty()) {
                out += m_File->Value(u"Strings", name);
            } else {
                out += u"%" + name + u"%"; // an unknown name stays as written
            }
            // Scanning resumes after the closing '%', so a substituted name's closing '%' never
            // opens another name.
            i = close;
        }
        return out;
    }

    const File* m_File;
};

} // namespace

// Only ASCII letters are folded; every other character must match exactly.
bool EqualNoCase(const std::u16string& a, const std::u16string& b) { return Upper(a) == Upper(b); }

std::u16string Upper(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'a' && c <= u'z') c -= 32;
    }
    return text;
}

bool ReadTextFile(LPCWSTR path, std::u16string* text, DWORD* error) {
    // The file must already exist. Other openers may read it while it is open, but not write to
    // it.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return false;
    }
    std::string bytes;
    char buffer[16384];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read) bytes.append(buffer, read);
    DWORD last = GetLastError();
    CloseHandle(file);
    if (read && last != ERROR_SUCCESS) {
        *error = last;
        return false;
    }
    *text = Decode(bytes);
    return true;
}

// A linear search by case-insensitive name. Parse leaves one section per name, so the first match
// is the only one.
const Section* File::Find(const std::u16string& name) const {
    for (const Section& s : Sections) {
        if (EqualNoCase(s.Name, name)) return &s;
    }
    return nullptr;
}

std::u16string File::Value(const std::u16string& section, const std::u16string& key) const {
    const Section* s = Find(section);
    if (!s) return {};
    for (const Line& line : s->Lines) {
        // The first line with the key wins, and later lines with the same key are never reached.
        if (line.HasKey && EqualNoCase(line.Key, key)) return line.Fields.empty() ? std::u16string() : line.Fields[0];
    }
    return {};
}

bool Parse(const std::u16string& text, File* file, UINT* errorLine) {
    // Two passes: the sections and their raw lines first, so that [Strings] is known wherever it stands.
    struct RawSection {
        std::u16string Name;
        std::vector<std::pair<UINT, RawLine>> Lines;
    };
    std::vector<RawSection> raw;
    UINT number = 0;
    // The test uses <=, so text ending in '\n' yields one more, empty, line, and empty text yields
    // one empty line. Such lines are skipped but still counted.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string::npos) end = text.size();
        // Each line is trimmed before the checks, so blanks before '[' or ';' are allowed.
        std::u16string line = TrimInfBlanks(text.substr(start, end - start));
        start = end + 1;
        number++;
        if (line.empty() || line[0] == u';') continue;
        // The section name between the brackets is trimmed, and any text after ']' is ignored.
        if (line[0] == u'[') {
            size_t close = line.find(u']');
            if (close == std::u16string::npos) {
                if (errorLine) *errorLine = number;
                return false;
            }
            std::u16string name = TrimInfBlanks(line.substr(1, close - 1));
            auto found =
                std::find_if(raw.begin(), raw.end(), [&](const RawSection& s) { return EqualNoCase(s.Name, name); });
            if (found == raw.end()) {
                raw.push_back({name, {}});
            } else {
                // A repeated section continues the first: move it last so lines keep coming to it.
                RawSection moved = std::move(*found);
                // Moving the section changes its place in the output order, which then follows
                // each name's last header. For example, [A] [B] [A] gives B then A.
                raw.erase(found);
                raw.push_back(std::move(moved));
            }
            continue;
        }
        // errorLine is optional. Every error return leaves file untouched, because its sections
        // are cleared only after this loop.
        if (raw.empty()) {
            if (errorLine) *errorLine = number; // a line before any section
            return false;
        }
        // Each line keeps its number in the file, a count that includes skipped lines.
        raw.back().Lines.emplace_back(number, SplitLine(line));
    }
    file->Sections.clear();
    // The strings first, unsubstituted.
    Substitution none(nullptr);
    for (const RawSection& s : raw) {
        if (!EqualNoCase(s.Name, u"Strings")) continue;
        Section strings{s.Name, {}};
        for (const auto& [n, r] : s.Lines) {
            Line line{r.HasKey, none.Field(r.Key), {}, n};
            for (const auto& f : r.Fields) line.Fields.push_back(none.Field(f));
            strings.Lines.push_back(std::move(line));
        }
        file->Sections.push_back(std::move(strings));
    }
    // A copy holding only the [Strings] sections; substitute reads names from it while
    // file->Sections grows below.
    File strings = *file;
    Substitution substitute(&strings);
    // The other sections follow the [Strings] ones in file->Sections, in the order built above.
    for (const RawSection& s : raw) {
        if (EqualNoCase(s.Name, u"Strings")) continue;
        Section section{s.Name, {}};
        for (const auto& [n, r] : s.Lines) {
            // A line holding only "" has one empty field and no key, so it is dropped below. A
            // line "x =" has a key, so it is kept.
            Line line{r.HasKey, substitute.Field(r.Key), {}, n};
            for (const auto& f : r.Fields) line.Fields.push_back(substitute.Field(f));
            // A line of one empty field holds nothing.
            if (line.Fields.size() == 1 && line.Fields[0].empty() && !line.HasKey) continue;
            section.Lines.push_back(std::move(line));
        }
        file->Sections.push_back(std::move(section));
    }
    return true;
}

std::u16string DirIdFolder(unsigned id) {
    switch (id) {
    case 10: return u"C:\\Windows";
    case 11: return u"C:\\Windows\\System32";
    case 12: return u"C:\\Windows\\System32\\drivers";
    case 17: return u"C:\\Windows\\INF";
    default: return {};
    }
}

// Any character below a space counts as a control character.
bool PlainFileName(const std::u16string& name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    for (char16_t c : name) {
        if (c < u' ' || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
            c == u'>' || c == u'|')
            return false;
    }
    return true;
}

} // namespace inf
} // namespace win32
