#pragma once
// The rules the add disk dialog checks its values against: the size range of each file system, the share of
// the available memory a disk may take, and the folder names it may create.
#include "core/FileSystems.h"

#include <QStringList>

#include <cstdint>
#include <optional>

// The size field's range, in MB.
inline constexpr int64_t kMinDiskSizeMB = 100;
inline constexpr int64_t kMaxDiskSizeMB = 1000000000;
// The periodic save's range, in minutes.
inline constexpr int64_t kMinAutoFlushMinutes = 1;
inline constexpr int64_t kMaxAutoFlushMinutes = 1440;
inline constexpr int64_t kBytesPerMB = 1048576;

// The largest size in MB the file system may be formatted with; none for RAW.
std::optional<int64_t> LargestSizeMB(TFileSystem FileSystem);

// The largest disk in MB: 95% of the available MB (whole MB first), rounded to the nearest, halves to even.
int64_t DiskSizeLimitMB(uint64_t AvailableBytes, int64_t ExistingBytes);

// The free memory the dialog shows, in MB: the available MB rounded down to a multiple of 10.
int64_t FreeMemoryShownMB(uint64_t AvailableBytes, int64_t ExistingBytes);

// The first line holding one of < > : " / | ? *, none when every line is a valid folder name.
std::optional<QString> FindInvalidFolderName(const QStringList& Lines);

// The lines without those made only of characters 0 to 32; the others unchanged.
QStringList WithoutBlankLines(const QStringList& Lines);
