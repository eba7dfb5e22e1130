// A small reader of the NTFS structures the formatter writes, for the tests: update sequences,
// MFT records, their attributes and single-run run lists, decoded from the bytes alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ntfs_reader {

inline uint64_t Get(const std::vector<uint8_t>& bytes, size_t at, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; i++) value |= (uint64_t)bytes.at(at + i) << (8 * i);
    return value;
}

// Checks and removes the update sequence of a multi-sector block (512-byte strides): every stride's
// last two bytes must hold the update sequence number and the array gives back what was there.
inline bool UndoFixups(std::vector<uint8_t>& block) {
    size_t offset = Get(block, 4, 2);
    size_t count = Get(block, 6, 2);
    if (count != block.size() / 512 + 1 || offset + 2 * count > block.size()) return false;
    uint64_t number = Get(block, offset, 2);
    for (size_t stride = 1; stride < count; stride++) {
        size_t end = stride * 512 - 2;
        if (Get(block, end, 2) != number) return false;
        block[end] = block[offset + 2 * stride];
        block[end + 1] = block[offset + 2 * stride + 1];
    }
    return true;
}

// One run: its first cluster (none for a sparse run) and its length; Bytes is the list's length
// with its terminator.
struct Run {
    int64_t FirstCluster = 0;
    uint64_t Length = 0;
    bool Sparse = false;
    size_t Bytes = 0;
    bool Terminated = false;
};

inline Run DecodeSingleRun(const std::vector<uint8_t>& bytes, size_t at, size_t end) {
    Run run;
    uint8_t header = bytes.at(at);
    size_t lengthBytes = header & 0x0F;
    size_t offsetBytes = header >> 4;
    run.Length = Get(bytes, at + 1, lengthBytes);
    if (offsetBytes == 0) {
        run.Sparse = true;
    } else {
        uint64_t raw = Get(bytes, at + 1 + lengthBytes, offsetBytes);
        if (offsetBytes < 8 && (raw >> (8 * offsetBytes - 1)) & 1) raw |= ~0ull << (8 * offsetBytes);
        run.FirstCluster = (int64_t)raw;
    }
    size_t next = at + 1 + lengthBytes + offsetBytes;
    run.Terminated = next < end && bytes.at(next) == 0;
    run.Bytes = next - at + 1;
    return run;
}

struct Attribute {
    uint32_t Type = 0;
    uint32_t Length = 0;
    std::u16string Name;
    uint16_t Id = 0;
    bool NonResident = false;
    std::vector<uint8_t> Value; // resident only
    uint64_t LastVcn = 0, Allocated = 0, DataSize = 0, Initialized = 0;
    Run Runs;
    size_t RunListOffset = 0;
};

// The attributes of a record whose fixups are undone, up to the end marker.
inline std::vector<Attribute> Attributes(const std::vector<uint8_t>& record) {
    std::vector<Attribute> list;
    for (size_t at = Get(record, 20, 2); at + 4 <= record.size();) {
        Attribute a;
        a.Type = (uint32_t)Get(record, at, 4);
        if (a.Type == 0xFFFFFFFF) break;
        a.Length = (uint32_t)Get(record, at + 4, 4);
        if (a.Length == 0 || at + a.Length > record.size()) break;
        a.NonResident = record.at(at + 8) != 0;
        size_t nameLength = record.at(at + 9);
        size_t nameOffset = Get(record, at + 10, 2);
        for (size_t i = 0; i < nameLength; i++) a.Name += (char16_t)Get(record, at + nameOffset + 2 * i, 2);
        a.Id = (uint16_t)Get(record, at + 14, 2);
        if (a.NonResident) {
            a.LastVcn = Get(record, at + 24, 8);
            a.RunListOffset = Get(record, at + 32, 2);
            a.Allocated = Get(record, at + 40, 8);
            a.DataSize = Get(record, at + 48, 8);
            a.Initialized = Get(record, at + 56, 8);
            a.Runs = DecodeSingleRun(record, at + a.RunListOffset, at + a.Length);
        } else {
            size_t valueLength = Get(record, at + 16, 4);
            size_t valueOffset = Get(record, at + 20, 2);
            a.Value.assign(record.begin() + (long)(at + valueOffset),
                           record.begin() + (long)(at + valueOffset + valueLength));
        }
        list.push_back(a);
        at += a.Length;
    }
    return list;
}

inline const Attribute* Find(const std::vector<Attribute>& list, uint32_t type, const std::u16string& name = u"") {
    for (const Attribute& a : list) {
        if (a.Type == type && a.Name == name) return &a;
    }
    return nullptr;
}

// The names of the entries of an index node, from its index header at `header`.
inline std::vector<std::u16string> FileNameEntries(const std::vector<uint8_t>& bytes, size_t header) {
    std::vector<std::u16string> names;
    size_t at = header + Get(bytes, header, 4);
    size_t end = header + Get(bytes, header + 4, 4);
    while (at < end) {
        size_t length = Get(bytes, at + 8, 2);
        uint64_t flags = Get(bytes, at + 12, 2);
        if (flags & 2 || length == 0) break;
        size_t characters = bytes.at(at + 16 + 64);
        std::u16string name;
        for (size_t i = 0; i < characters; i++) name += (char16_t)Get(bytes, at + 16 + 66 + 2 * i, 2);
        names.push_back(name);
        at += length;
    }
    return names;
}

} // namespace ntfs_reader
