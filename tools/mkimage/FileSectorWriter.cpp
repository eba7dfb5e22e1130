/*
 * Gives formatters a sector writer over an image file. MakeImageContext pairs the file with a base
 * offset, so formatter offsets count from the start of the volume. WriteImageSectors adds that
 * base to each request and bounds it by the file's size. Writes made only of zeros are skipped,
 * and it loops pread or pwrite until every byte has moved.
 */
#include "FileSectorWriter.h"

#include <algorithm>
#include <unistd.h>

namespace {

bool AllZero(const uint8_t* bytes, size_t length) {
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

} // namespace

SectorWriterContext MakeImageContext(ImageFile* file, uint64_t base, uint64_t length) {
    return SectorWriterContext{file, base, length, &WriteImageSectors};
}

NTSTATUS WriteImageSectors(SectorWriterContext* context, PVOID buffer, ULONG length, ULONGLONG offset, UCHAR readFlag) {
    auto* file = static_cast<ImageFile*>(context->Store);
    uint64_t at = context->BaseOffset + offset;
    // The first test keeps the subtraction from wrapping. With Size 1000, an at of 900 and a
    // length of 200, 200 > 100 gives STATUS_END_OF_FILE.
    if (at > file->Size || length > file->Size - at) return STATUS_END_OF_FILE;
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (!readFlag && AllZero(bytes, length)) return STATUS_SUCCESS;
    for (size_t done = 0; done < length;) {
        // A short transfer carries on from done; a result of zero or below ends the request with
        // STATUS_DEVICE_DATA_ERROR.
        ssize_t moved = readFlag ? pread(file->Descriptor, bytes + done, length - done, (off_t)(at + done))
                                 : pwrite(file->Descriptor, bytes + done, length - done, (off_t)(at + done));
        if (moved <= 0) return STATUS_DEVICE_DATA_ERROR;
        done += (size_t)moved;
    }
    return STATUS_SUCCESS;
}
