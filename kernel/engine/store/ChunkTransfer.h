// Whole-store work in large chunks: a callback looks at or fills each piece.
#pragma once

#include "VolumeStore.h"

constexpr ULONG CHUNK_WRITE_BACK = 0x2;     // set by a callback: write the buffer into the store
constexpr ULONG TRANSFER_NO_PRE_READ = 0x1; // image-backed stores: do not read the piece first
// RAM stores: a piece that one chunk in system space maps is passed at the chunk's address instead of through
// the window. A new mapping costs page-table work at the first touch of each of its pages, which a pass
// over the whole store pays for every page, while the chunks are mapped for as long as the store lives.
constexpr ULONG TRANSFER_IN_CHUNKS = 0x4;
constexpr ULONG TRANSFER_CHUNK_MAX = 0x2000000; // 32 MiB

typedef NTSTATUS CHUNK_CALLBACK(PVOID Context, VolumeStore* Store, PULONG ChunkFlags, PVOID Buffer, ULONG Length);
typedef CHUNK_CALLBACK* ChunkCallback;

// The piece length of transfers: min(MaxMappingLength, 32 MiB) rounded down to the sector size, minus the
// data offset (0x1FFF000 on current systems).
ULONG TransferChunkLength(VolumeStore* Store);

// Walks data range [Start, Start + Length) (Length 0: to the end) in pieces that end on multiples of the
// chunk length, as one whole-store operation.
NTSTATUS TransferStoreChunks(VolumeStore* Store, ULONG Options, ULONGLONG Start, ULONGLONG Length,
                             ChunkCallback Callback, PVOID Context);

CHUNK_CALLBACK ZeroFillChunkCallback;      // zeroes the piece and asks for write-back
CHUNK_CALLBACK LoadChunkFromImageCallback; // Context: the image file handle; reads the piece at its position
CHUNK_CALLBACK WriteChunkToImageCallback;  // Context: the image file handle; writes the piece at its position
