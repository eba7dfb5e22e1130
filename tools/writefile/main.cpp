// writefile PATH TEXT [EXITCODE]: writes TEXT into the file PATH of the machine (replacing it), through
// the Win32 layer as the user it runs as, and ends with EXITCODE (0 when none is given). Exit 1 when the
// file cannot be written (the Win32 error printed), 2 on bad usage.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The arguments are ASCII for the tests that use it; other bytes are taken as Latin-1.
std::u16string Wide(const char* text) {
    std::string bytes = text;
    return std::u16string(bytes.begin(), bytes.end());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fputs("usage: writefile PATH TEXT [EXITCODE]\n", stderr);
        return 2;
    }
    char* end = nullptr;
    long code = argc == 4 ? std::strtol(argv[3], &end, 10) : 0;
    if (argc == 4 && (*end || code < 0 || code > 255)) {
        std::fputs("writefile: the exit code is a number from 0 to 255\n", stderr);
        return 2;
    }
    const std::u16string path = Wide(argv[1]);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "writefile: cannot create %s: error %lu\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    const std::string text = argv[2];
    DWORD written = 0;
    bool wrote = WriteFile(file, text.data(), (DWORD)text.size(), &written, nullptr) && written == text.size();
    DWORD error = GetLastError();
    CloseHandle(file);
    if (!wrote) {
        std::fprintf(stderr, "writefile: cannot write %s: error %lu\n", argv[1], (unsigned long)error);
        return 1;
    }
    return (int)code;
}
