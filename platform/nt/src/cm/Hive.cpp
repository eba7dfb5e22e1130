// The hive file: the non-volatile keys of a machine, kept in its folder across reboots.
//
// Format (text, one record a line): the header "quillbarrow-hive 1", then for each key
//   key <path> <last write time> <class>
// followed by its values
//   value <name> <type> <data>
// Paths (components below "\REGISTRY" joined by '\'), names and classes are UTF-16 code units as 4-digit hex,
// data as 2-digit hex bytes; "-" stands for an empty field. A file of another version is ignored.
#include "Registry.h"

#include <sim/Verifier.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ntos {
namespace {

// LoadHive compares the first line against this text exactly, so a file that starts any other way,
// including another version number, is skipped whole and the tree keeps only what InitRegistry
// builds.
constexpr const char* kHeader = "quillbarrow-hive 1";

// Each UTF-16 unit becomes four lower-case hex digits, so u"Ab" gives "00410062". An empty text
// gives "-" so that the field still exists and the space-separated line keeps its count of fields
// for LoadHive.
std::string HexText(const std::u16string& text) {
    if (text.empty()) return "-";
    std::string out;
    char digits[8];
    for (char16_t c : text) {
        std::snprintf(digits, sizeof(digits), "%04x", (unsigned)c);
        out += digits;
    }
    return out;
}

// Two lower-case digits per byte, so {0x01, 0xff} gives "01ff"; an empty vector gives "-".
std::string HexBytes(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return "-";
    std::string out;
    char digits[4];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", (unsigned)b);
        out += digits;
    }
    return out;
}

// Reverses both writers: width 4 reads text units and width 2 reads bytes. Only the lower-case
// digits the writers produce are accepted, and a length that is not a multiple of width fails the
// field. For example, "0041" with width 4 yields one unit, 0x41.
bool FromHex(const std::string& field, size_t width, std::vector<uint32_t>* units) {
    units->clear();
    if (field == "-") return true;
    if (field.size() % width) return false;
    for (size_t i = 0; i < field.size(); i += width) {
        uint32_t value = 0;
        for (size_t j = 0; j < width; j++) {
            char c = field[i + j];
            int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        units->push_back(value);
    }
    return true;
}

// A width of 4 caps each unit at 0xffff, so narrowing to char16_t loses nothing.
bool TextField(const std::string& field, std::u16string* text) {
    std::vector<uint32_t> units;
    if (!FromHex(field, 4, &units)) return false;
    text->assign(units.begin(), units.end());
    return true;
}

// Depth-first, with each key written before its children and its values right after its own line,
// which is what LoadHive's `current` relies on. A volatile key returns before its line and before
// its children, so its whole subtree stays out of the file. The root is passed with an empty path
// and has no line of its own; its children's paths are joined by '\', for example
// MACHINE\SOFTWARE.
void WriteKey(std::ostream& out, const KeyNode& key, const std::u16string& path) {
    if (key.Volatile) return;
    if (!path.empty()) {
        out << "key " << HexText(path) << ' ' << key.LastWriteTime.QuadPart << ' ' << HexText(key.Class) << '\n';
        for (const auto& v : key.Values)
            out << "value " << HexText(v.Name) << ' ' << v.Type << ' ' << HexBytes(v.Data) << '\n';
    }
    for (const auto& [upper, child] : key.Children) {
        WriteKey(out, *child, path.empty() ? child->Name : path + u"\\" + child->Name);
    }
}

} // namespace

// Writes to "<hive>.new" and renames it over the hive only after a successful flush, so a failed
// write leaves the previous file in place. The caller holds the registry lock (SaveRegistry).
void WriteHive(RegistryState& registry) {
    std::string temporary = registry.HivePath + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) return;
        out << kHeader << '\n';
        WriteKey(out, *registry.Root, u"");
        if (!out.flush()) return;
    }
    // Rename errors are dropped; the machine keeps running on its tree in memory.
    std::error_code ignored;
    std::filesystem::rename(temporary, registry.HivePath, ignored);
}

// Lines that fail to parse are skipped one by one rather than ending the load.
void LoadHive(RegistryState& registry) {
    std::ifstream in(registry.HivePath);
    if (!in) return;
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return;
    KeyNode* current = nullptr;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "key") {
            std::string path, className;
            long long lastWrite = 0;
            std::u16string text, cls;
            fields >> path >> lastWrite >> className;
            // Cleared before the fields are checked, so value lines after a malformed key line are
            // dropped instead of landing on the previous key.
            current = nullptr;
            if (!fields || !TextField(path, &text) || !TextField(className, &cls)) continue;
            KeyNode* node = registry.Root.get();
            size_t start = 0;
            // `<=` lets the part after the last '\' be handled, and `end > start` skips empty
            // parts. For "MACHINE\SOFTWARE" (16 units) the first pass takes "MACHINE" (end 7,
            // start 8) and the second takes "SOFTWARE" (end 16, start 17), which ends the loop. An
            // empty path ("-") leaves node at the root.
            while (start <= text.size()) {
                size_t end = text.find(u'\\', start);
                if (end == std::u16string::npos) end = text.size();
                // Missing ancestors are created here as non-volatile keys, so a key's position in
                // the tree does not depend on earlier lines.
                if (end > start) node = EnsureChild(node, std::u16string_view(text).substr(start, end - start), false);
                start = end + 1;
            }
            node->LastWriteTime.QuadPart = lastWrite;
            node->Class = cls;
            current = node;
        } else if (kind == "value" && current) {
            std::string name, data;
            ULONG type = 0;
            fields >> name >> type >> data;
            std::u16string valueName;
            std::vector<uint32_t> bytes;
            if (!fields || !TextField(name, &valueName) || !FromHex(data, 2, &bytes)) continue;
            // Width-2 units are at most 0xff, so the narrowing is exact.
            std::vector<uint8_t> raw(bytes.begin(), bytes.end());
            // SetValue stamps the key with the current time; the time read from the key line is
            // put back afterwards.
            LARGE_INTEGER keep = current->LastWriteTime;
            SetValue(current, valueName, type, raw.data(), raw.size());
            current->LastWriteTime = keep;
        }
    }
}

} // namespace ntos
