// The backing store of one engine volume: RAM or image-backed, native image or raw sector dump.
#pragma once

#include <wdm.h>

#include "ImageHeader.h"
#include "SplitCounter.h"

struct OwnedUnicodeString;
struct DirtyBitmap;
struct RamPageSet;
struct StoreChunk;
struct MdlMapping;

// StoreFlags bits; changed only with interlocked operations (SetStoreFlags, ClearStoreFlags).
constexpr LONG STORE_FLAG_BUSY = 0x1;       // a whole-store operation (transfer, flush) runs
constexpr LONG STORE_FLAG_FORMATTING = 0x2; // a formatter writes
constexpr LONG STORE_FLAG_MEMORY = 0x4;     // RAM store
constexpr LONG STORE_FLAG_RAW = 0x8;        // raw image

constexpr USHORT STORE_SECTOR_SIZE = 512;

// An image file's section and its current view (image-backed native stores).
struct ImageSection {
    HANDLE FileHandle;
    HANDLE SectionHandle;
    ULONG SectionAccess; // SECTION_ALL_ACCESS
    ULONGLONG SectionSize;
    PVOID ViewAddress;
    ULONGLONG ViewOffset;
    ULONGLONG ViewValidLength;
    ULONG Flags; // IMAGE_SECTION_OWNS_HANDLE
};
constexpr ULONG IMAGE_SECTION_OWNS_HANDLE = 0x1;

struct StoreCounts {
    volatile LONG64 ReadCount, ReadBytes;
    volatile LONG64 WriteCount, WriteBytes;
    volatile LONG64 IoInFlight;
};

struct VolumeStore {
    volatile LONG StoreFlags;
    ULONGLONG StoreLength;
    HANDLE ImageHandle;
    PFILE_OBJECT ImageFileObject;
    OwnedUnicodeString* ImagePath;
    USHORT StoreSectorSize;
    ULONG StoreDataOffset;
    ImageSection* Section;
    ImageHeader* Header;
    struct DirtyBitmap* DirtyBitmap;
    // Reads served and bytes read, writes and bytes written, and (the gate's) reads and writes in flight:
    // one line per processor for all of them, as a request changes several.
    SplitCounterGroup<StoreCounts> Counts;
    volatile LONG64 LastWriteTime;
    RamPageSet* Pages;
    MdlMapping* WindowMapping;
    PVOID WindowAddress;
    ULONGLONG WindowStart, WindowLength;
    StoreChunk* Chunks;
    ULONG ChunkCount;

    // The gate: ordinary reads and writes in flight are counted in Counts (IoInFlight); the event the last
    // of them sets while a whole-store operation waits, and the lock that admits one whole-store operation
    // at a time.
    KEVENT IoDrained;
    KEVENT WholeStoreLock;
};

// System-wide byte counters, added to atomically and published by the statistics thread.
extern SplitCounter DiskRead;
extern SplitCounter DiskWrite;
extern SplitCounter MemoryRead;
extern SplitCounter MemoryWrite;

// StoreFlags is changed atomically by other threads; it is read atomically too.
inline LONG ReadStoreFlags(const VolumeStore* Store) { return ReadAcquire(&Store->StoreFlags); }
inline BOOLEAN IsRamStore(const VolumeStore* Store) { return (ReadStoreFlags(Store) & STORE_FLAG_MEMORY) != 0; }
inline BOOLEAN IsRawStore(const VolumeStore* Store) { return (ReadStoreFlags(Store) & STORE_FLAG_RAW) != 0; }
