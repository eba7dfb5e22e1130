// mkfolders PATH...: makes each folder PATH of the machine ("L:\A\B\C"), with every missing level above it,
// through CreateDirectoryW as the user it runs as; a level that is there already is taken as it is.
// Exit 0 when every folder is there afterwards, 1 when one could not be made (its path and the Win32 error
// printed), 2 on bad usage. The paths are ASCII for the tests that use it; other bytes are taken as Latin-1.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Each level after the drive's root ("L:\") in turn; an existing one is no failure.
bool MakeFolder(const std::string& path) {
    for (size_t end = path.find('\\', 3);; end = path.find('\\', end + 1)) {
        const std::string level = path.substr(0, end);
        if (level.size() > 3 && level.back() != '\\' && !CreateDirectoryW(Wide(level).c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            std::fprintf(stderr, "mkfolders: cannot make %s: error %lu\n", level.c_str(),
                         (unsigned long)GetLastError());
            return false;
        }
        if (end == std::string::npos) return true;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: mkfolders PATH...\n", stderr);
        return 2;
    }
    for (int i = 1; i < argc; i++) {
        const std::string path = argv[i];
        if (path.size() < 4 || path[1] != ':' || path[2] != '\\') {
            std::fprintf(stderr, "mkfolders: %s is not a folder below a drive's root (X:\\...)\n", argv[i]);
            return 2;
        }
        if (!MakeFolder(path)) return 1;
    }
    return 0;
}
