/*
 * Serves a program's request to start another program. The image path must name a file on one of
 * the machine's drives, and both that file and any current folder are opened with the calling
 * thread's access. The file's bytes are copied into an anonymous memory descriptor. The copy is
 * accepted only if its ELF header and dynamic section show that it needs the machine's socket
 * client. The command line is then split into UTF-8 arguments, the first is replaced by the
 * machine's path, and the host set for the thread by SetThreadProgramHost starts the program. The
 * host must be set on the thread before CreateUserProcess runs, or the call answers
 * STATUS_NOT_SUPPORTED.
 */
#include "ProgramStart.h"

#include <nt/processcreate.h>

#include <ntddk.h>

#include <cstring>
#include <elf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostserver {
namespace {

// Per-thread, so each served thread reaches its own host and caller; both stay null on a thread
// the server never set up.
thread_local ProgramHost* t_Host = nullptr;
thread_local const ClientProcess* t_Caller = nullptr;

// The largest program file the machine copies to run.
constexpr uint64_t kMostProgramBytes = 1ull << 30;

// Length counts bytes, not characters, so it is halved; a null string or null buffer gives an
// empty text rather than a fault.
std::u16string Text(PUNICODE_STRING text) {
    if (!text || !text->Buffer) return {};
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

// Picks 1 to 4 bytes by the code point's range; for example U+20AC takes the three-byte branch:
// 0xE0|2 = 0xE2, 0x80|(0x82&0x3F) = 0x82, 0x80|0x2C = 0xAC.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += (char)c;
    } else if (c < 0x800) {
        out += (char)(0xC0 | (c >> 6));
        out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += (char)(0xE0 | (c >> 12));
        out += (char)(0x80 | ((c >> 6) & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    } else {
        out += (char)(0xF0 | (c >> 18));
        out += (char)(0x80 | ((c >> 12) & 0x3F));
        out += (char)(0x80 | ((c >> 6) & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    }
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char32_t c = text[i];
        // A high surrogate followed by a low one joins into one code point: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and ++i consumes the low half.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

bool ReadAt(int file, uint64_t offset, void* buffer, size_t length) {
    // A short read counts as failure, so callers never go on with a partly filled structure.
    return pread(file, buffer, length, (off_t)offset) == (ssize_t)length;
}

// Copies the open program file into a new descriptor of memory; STATUS_INSUFFICIENT_RESOURCES beyond the limit.
NTSTATUS CopyToMemory(HANDLE file, int* copy) {
    // The size is checked before a descriptor is made, so an oversized file or a folder fails
    // without creating anything.
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtQueryInformationFile(file, &io, &standard, sizeof(standard), FileStandardInformation);
    if (!NT_SUCCESS(status)) return status;
    if (standard.Directory) return STATUS_FILE_IS_A_DIRECTORY;
    if ((uint64_t)standard.EndOfFile.QuadPart > kMostProgramBytes) return STATUS_INSUFFICIENT_RESOURCES;
    // MFD_CLOEXEC keeps the descriptor from passing to programs this process executes.
    int memory = memfd_create("machine-program", MFD_CLOEXEC);
    if (memory < 0) return STATUS_INSUFFICIENT_RESOURCES;
    // Reads 1 MiB at a time; the running total is checked again because the bytes actually read
    // may exceed the size queried first.
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t total = 0;
    for (;;) {
        status = NtReadFile(file, nullptr, nullptr, nullptr, &io, chunk.data(), (ULONG)chunk.size(), nullptr, nullptr);
        // End of file arrives either as STATUS_END_OF_FILE or as a successful read of zero bytes;
        // both end the copy.
        if (status == STATUS_END_OF_FILE || (NT_SUCCESS(status) && io.Information == 0)) break;
        if (!NT_SUCCESS(status)) {
            close(memory);
            return status;
        }
        total += io.Information;
        if (total > kMostProgramBytes || write(memory, chunk.data(), io.Information) != (ssize_t)io.Information) {
            close(memory);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    *copy = memory;
    // On success the caller owns the descriptor and must close it; its file offset sits at the
    // end, which IsMachineProgram's pread at explicit offsets does not depend on.
    return STATUS_SUCCESS;
}

// Opens a file or folder of the machine as the caller. A name a counted string cannot hold is too long.
NTSTATUS OpenAsCaller(const std::u16string& ntPath, ACCESS_MASK access, ULONG options, HANDLE* handle) {
    // UNICODE_STRING lengths are USHORT byte counts, so a longer path would wrap when cast; it is
    // refused instead.
    if (ntPath.size() > UNICODE_STRING_MAX_BYTES / sizeof(WCHAR)) return STATUS_NAME_TOO_LONG;
    UNICODE_STRING name{(USHORT)(ntPath.size() * sizeof(WCHAR)), (USHORT)(ntPath.size() * sizeof(WCHAR)),
                        const_cast<PWCHAR>(ntPath.c_str())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    // SYNCHRONIZE with FILE_SYNCHRONOUS_IO_NONALERT makes reads on the handle complete before
    // returning, which CopyToMemory's loop needs; the share mode lets others read or delete the
    // file meanwhile but not write it.
    return NtOpenFile(handle, access | SYNCHRONIZE, &attributes, &io, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      options | FILE_SYNCHRONOUS_IO_NONALERT);
}

} // namespace

// Passing nulls detaches the thread; CreateUserProcess then answers STATUS_NOT_SUPPORTED.
void SetThreadProgramHost(ProgramHost* host, const ClientProcess* caller) {
    t_Host = host;
    t_Caller = caller;
}

// Accepts only a 64-bit ELF executable or shared object with standard-size section headers; the
// 4096 cap bounds the section table allocated next.
bool IsMachineProgram(int file) {
    Elf64_Ehdr header;
    if (!ReadAt(file, 0, &header, sizeof(header)) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || (header.e_type != ET_EXEC && header.e_type != ET_DYN) ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || header.e_shnum > 4096) {
        return false;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!ReadAt(file, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return false;
    struct stat about {};
    if (fstat(file, &about) != 0) return false;
    const uint64_t size = (uint64_t)about.st_size;
    for (const Elf64_Shdr& dynamic : sections) {
        if (dynamic.sh_type != SHT_DYNAMIC || dynamic.sh_link >= sections.size()) continue;
        const Elf64_Shdr& strings = sections[dynamic.sh_link];
        // Both ranges must lie inside the file; comparing the offset with size minus length, after
        // checking length against size, avoids the overflow an offset plus length could give.
        if (dynamic.sh_size > size || dynamic.sh_offset > size - dynamic.sh_size || strings.sh_size > size ||
            strings.sh_offset > size - strings.sh_size) {
            return false;
        }
        std::vector<Elf64_Dyn> entries(dynamic.sh_size / sizeof(Elf64_Dyn));
        // One extra zero byte ends the last name, so strncmp never reads past the table.
        std::vector<char> names(strings.sh_size + 1, '\0');
        if (!ReadAt(file, dynamic.sh_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn)) ||
            !ReadAt(file, strings.sh_offset, names.data(), strings.sh_size)) {
            return false;
        }
        for (const Elf64_Dyn& entry : entries) {
            // DT_NULL ends the dynamic array; an entry whose name offset falls outside the string
            // table is skipped.
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag != DT_NEEDED || entry.d_un.d_val >= strings.sh_size) continue;
            // Compares 22 characters, the library name's length, so any needed name beginning with
            // it counts.
            if (std::strncmp(names.data() + entry.d_un.d_val, "libnt_socket_client.so", 22) == 0) return true;
        }
    }
    return false;
}

// Example: a\\\"b (three backslashes, then a quote) gives one backslash and a literal quote, a\"b;
// "x y" z gives two arguments, x y and z.
std::vector<std::string> SplitCommandLine(const std::u16string& line) {
    std::vector<std::string> arguments;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) i++;
        if (i >= line.size()) break;
        std::u16string argument;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
            size_t slashes = 0;
            while (i < line.size() && line[i] == u'\\') {
                slashes++;
                i++;
            }
            if (i < line.size() && line[i] == u'"') {
                argument.append(slashes / 2, u'\\');
                if (slashes % 2) {
                    argument += u'"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    argument += u'"';
                    i++;
                } else {
                    quoted = !quoted;
                }
                i++;
            } else {
                // Backslashes not before a quote stay as written; when some were read, the next
                // character is left to the loop condition, so a blank after them still ends the
                // argument.
                argument.append(slashes, u'\\');
                if (i < line.size() && slashes == 0) argument += line[i++];
            }
        }
        arguments.push_back(Utf8(argument));
    }
    return arguments;
}

// ProcessHandle is cleared before the other checks, so every later failure leaves it null.
NTSTATUS CreateUserProcess(PHANDLE ProcessHandle, ACCESS_MASK DesiredAccess, PUNICODE_STRING ImagePath,
                           PUNICODE_STRING CommandLine, PUNICODE_STRING CurrentDirectory) {
    if (!ProcessHandle || !ImagePath) return STATUS_INVALID_PARAMETER;
    *ProcessHandle = nullptr;
    if (!t_Host || !t_Caller) return STATUS_NOT_SUPPORTED;
    const std::u16string image = Text(ImagePath);
    // Only a file of the machine's drives: "\??\X:\...".
    if (image.size() < 8 || image.compare(0, 4, u"\\??\\") != 0 || image[5] != u':' || image[6] != u'\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    const std::u16string directory = Text(CurrentDirectory);
    if (!directory.empty()) {
        // The current folder must be one the caller can reach.
        std::u16string ntDirectory = u"\\??\\" + directory;
        HANDLE folder = nullptr;
        NTSTATUS status = OpenAsCaller(ntDirectory, FILE_TRAVERSE, FILE_DIRECTORY_FILE, &folder);
        if (!NT_SUCCESS(status)) return status;
        NtClose(folder);
    }
    HANDLE file = nullptr;
    // Read and execute access are both asked as the caller, so a file the caller may read but not
    // run is refused.
    NTSTATUS status = OpenAsCaller(image, FILE_READ_DATA | FILE_EXECUTE, FILE_NON_DIRECTORY_FILE, &file);
    if (!NT_SUCCESS(status)) return status;
    int copy = -1;
    status = CopyToMemory(file, &copy);
    // The handle is closed whether or not the copy worked; from here only the memory copy is used.
    NtClose(file);
    if (!NT_SUCCESS(status)) return status;
    if (!IsMachineProgram(copy)) {
        close(copy);
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    const std::u16string machinePath = image.substr(4);
    std::vector<std::string> arguments = SplitCommandLine(Text(CommandLine));
    if (arguments.empty())
        arguments.push_back(Utf8(machinePath));
    else
        arguments[0] = Utf8(machinePath); // the program sees its own path as the machine names it
    // StartProgram gets the descriptor but not its ownership; it is closed here after the call
    // whatever the status.
    status = t_Host->StartProgram(*t_Caller, copy, arguments, machinePath, DesiredAccess, ProcessHandle);
    close(copy);
    return status;
}

} // namespace hostserver
