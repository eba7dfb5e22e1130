/*
 * Copies a volume device into a host file one megabyte at a time, reading each chunk at its own
 * offset. A chunk is written when it holds data; when every byte is zero the file position is
 * moved past it instead, so the file keeps a hole. A final flush and ftruncate then set the file's
 * length to size, because seeks alone do not extend it. A failed read, write, seek, flush or
 * truncate stops the copy and leaves a message in *error.
 */
#include "VolumeCopy.h"

#include "DeviceCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace engineclient {

bool CopyVolume(HANDLE volume, uint64_t size, FILE* out, std::string* error) {
    std::vector<char> chunk(1 << 20);
    char text[160];
    for (uint64_t offset = 0; offset < size; offset += chunk.size()) {
        // The last chunk holds only the rest: a 2.5 MiB volume reads 1 MiB, then 1 MiB, then 512
        // KiB.
        ULONG length = (ULONG)std::min<uint64_t>(chunk.size(), size - offset);
        NTSTATUS status = ReadFully(volume, chunk.data(), length, (LONGLONG)offset);
        if (!NT_SUCCESS(status)) {
            std::snprintf(text, sizeof(text), "read at %llu: 0x%08X", (unsigned long long)offset, (unsigned)status);
            *error = text;
            return false;
        }
        // Only the bytes just read are tested, not leftovers of an earlier, longer chunk.
        bool zero = std::all_of(chunk.begin(), chunk.begin() + length, [](char c) { return c == 0; });
        bool written =
            zero ? std::fseek(out, length, SEEK_CUR) == 0 : std::fwrite(chunk.data(), 1, length, out) == length;
        if (!written) {
            std::snprintf(text, sizeof(text), "cannot write the copy at %llu: %s", (unsigned long long)offset,
                          std::strerror(errno));
            *error = text;
            return false;
        }
    }
    // Holes at the end are given their length here.
    if (std::fflush(out) != 0 || ftruncate(fileno(out), (off_t)size) != 0) {
        *error = std::string("cannot end the copy: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace engineclient
