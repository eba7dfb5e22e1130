// A sector writer over an image file that was just created at its full size, so that it reads as
// zeros: writes of nothing but zeros are skipped, which keeps the image sparse.
#pragma once

#include "FormatFrame.h"

#include <cstdint>

struct ImageFile {
    int Descriptor;
    uint64_t Size;
};

// A context over [base, base + length) of the file.
SectorWriterContext MakeImageContext(ImageFile* file, uint64_t base, uint64_t length);

NTSTATUS WriteImageSectors(SectorWriterContext* context, PVOID buffer, ULONG length, ULONGLONG offset, UCHAR readFlag);
