// Reads a FAT boot sector back the way readers do: the FAT type follows from the cluster count alone
// (below 4085 FAT12, below 65525 FAT16, else FAT32), whatever the type text says.
#pragma once

#include "MemoryStore.h"

#include <string>

struct FatVolumeView {
    uint32_t BytesPerSector;
    uint32_t SectorsPerCluster;
    uint32_t ReservedSectors;
    uint32_t FatCount;
    uint32_t RootEntries;
    uint32_t TotalSectors;
    uint32_t FatSectors;
    uint32_t RootDirectorySectors;
    uint32_t FirstDataSector;
    uint32_t ClusterCount;
    uint32_t FatBits;          // from the cluster count
    uint64_t FatEntryCapacity; // entries one FAT has room for
    std::string TypeText;      // BS_FilSysType
    std::string BootLabel;     // BS_VolLab
    uint32_t Serial;
    uint64_t RootDirectoryOffset; // bytes from the start of the volume
};

inline FatVolumeView ReadFatVolume(const MemoryStore& store, uint64_t base = 0) {
    FatVolumeView v{};
    v.BytesPerSector = store.U16(base + 0x0B);
    v.SectorsPerCluster = store.Byte(base + 0x0D);
    v.ReservedSectors = store.U16(base + 0x0E);
    v.FatCount = store.Byte(base + 0x10);
    v.RootEntries = store.U16(base + 0x11);
    v.TotalSectors = store.U16(base + 0x13) ? store.U16(base + 0x13) : store.U32(base + 0x20);
    v.FatSectors = store.U16(base + 0x16) ? store.U16(base + 0x16) : store.U32(base + 0x24);
    bool fat32Layout = store.U16(base + 0x16) == 0;
    uint64_t extended = fat32Layout ? 0x40 : 0x24;
    v.Serial = store.U32(base + extended + 3);
    v.BootLabel = std::string(reinterpret_cast<const char*>(store.Bytes(base + extended + 7, 11).data()), 11);
    v.TypeText = std::string(reinterpret_cast<const char*>(store.Bytes(base + extended + 18, 8).data()), 8);
    if (v.BytesPerSector == 0 || v.SectorsPerCluster == 0) return v;
    v.RootDirectorySectors = (v.RootEntries * 32 + v.BytesPerSector - 1) / v.BytesPerSector;
    v.FirstDataSector = v.ReservedSectors + v.FatCount * v.FatSectors + v.RootDirectorySectors;
    v.ClusterCount =
        v.TotalSectors > v.FirstDataSector ? (v.TotalSectors - v.FirstDataSector) / v.SectorsPerCluster : 0;
    v.FatBits = v.ClusterCount < 4085 ? 12 : v.ClusterCount < 65525 ? 16 : 32;
    v.FatEntryCapacity = (uint64_t)v.FatSectors * v.BytesPerSector * 8 / v.FatBits;
    uint64_t rootSector = fat32Layout ? v.FirstDataSector + (uint64_t)(store.U32(base + 0x2C) - 2) * v.SectorsPerCluster
                                      : v.ReservedSectors + (uint64_t)v.FatCount * v.FatSectors;
    v.RootDirectoryOffset = rootSector * v.BytesPerSector;
    return v;
}
