/*
 * Creates a disk or volume image file in one library call and raises EVolumeError, with the
 * library's code, on failure.
 */
#include "core/ImageCreator.h"

#include "core/Text.h"
#include "core/VolumeError.h"

#include <Volkit.h>

void TImageCreator::Execute() const {
    if (!VolkitCreateImage(Utf8ToUtf16(FileName).c_str(), Overwrite,
                           HardDiskImage ? IMAGE_KIND_DISK : IMAGE_KIND_VOLUME, (uint64_t)Size, FileSystem,
                           VolumeLabel.c_str())) {
        throw EVolumeError::Create("Creation of image file failed");
    }
}
