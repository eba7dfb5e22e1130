// volread: copies a RAM disk of the running machine into a host file, so that independent tools can check
// it. A program of the machine: run it through memhost run.
//
//   memhost run -- volread LETTER FILE
//
// LETTER is a drive letter ("R" or "R:"), opened as "\\.\R:" is, or the NT name of a volume device
// ("\Device\..."). The volume's length comes from IOCTL_DISK_GET_LENGTH_INFO; its sectors are read with
// NtReadFile a megabyte at a time into FILE, all-zero megabytes as holes.
//
// Exit 0 when the whole volume was copied, 1 on a failure (printed), 2 on bad usage.
#include "DeviceCalls.h"
#include "VolumeCopy.h"

#include <ntdddisk.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

// The name to open: "\??\R:" for a letter, the device's own name as given.
bool VolumeName(const std::string& text, std::u16string* name) {
    bool letter = (text.size() == 1 || (text.size() == 2 && text[1] == ':')) && std::isalpha((unsigned char)text[0]);
    if (letter) {
        *name = u"\\??\\";
        *name += (char16_t)std::toupper((unsigned char)text[0]);
        *name += u':';
        return true;
    }
    if (text.size() < 2 || text[0] != '\\') return false;
    name->assign(text.begin(), text.end());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::u16string name;
    if (argc != 3 || !VolumeName(argv[1], &name) || !*argv[2]) {
        std::fputs("usage: volread LETTER|DEVICE FILE\n", stderr);
        return ExitUsage;
    }
    HANDLE volume = nullptr;
    NTSTATUS status = engineclient::OpenDevice(name, GENERIC_READ, &volume);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "volread: cannot open %s: 0x%08X\n", argv[1], (unsigned)status);
        return ExitFailed;
    }
    GET_LENGTH_INFORMATION length{};
    status = engineclient::DeviceControl(volume, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length));
    int code = ExitFailed;
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "volread: cannot ask the length of %s: 0x%08X\n", argv[1], (unsigned)status);
    } else if (FILE* out = std::fopen(argv[2], "wb")) {
        std::string error;
        if (engineclient::CopyVolume(volume, (uint64_t)length.Length.QuadPart, out, &error)) {
            std::printf("copied %llu bytes of %s into %s\n", (unsigned long long)length.Length.QuadPart, argv[1],
                        argv[2]);
            code = 0;
        } else {
            std::fprintf(stderr, "volread: %s\n", error.c_str());
        }
        std::fclose(out);
    } else {
        std::fprintf(stderr, "volread: cannot write %s\n", argv[2]);
    }
    NtClose(volume);
    return code;
}
