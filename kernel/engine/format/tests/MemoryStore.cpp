/*
 * Contents are kept in 4096-byte pages in a map keyed by page number; a page exists only once
 * nonzero bytes were put in it, and Bytes reads a missing page as zeros. Writer is the routine
 * every Context hands out: it turns a context offset into a store offset, refuses transfers past
 * the store, numbers each transfer and records it when recording is on, fails the chosen one, then
 * reads through Bytes or writes through Put. U16, U32 and U64 build little-endian values from
 * Bytes.
 */
#include "MemoryStore.h"

#include <algorithm>

SectorWriterContext MemoryStore::Context(uint64_t base, uint64_t length) {
    // Length 0 means to the end: base 512 on a 64 MiB store gives 64 MiB - 512.
    if (length == 0) length = m_Size - base;
    return SectorWriterContext{this, base, length, &MemoryStore::Writer};
}

std::vector<uint8_t> MemoryStore::Bytes(uint64_t offset, size_t length) const {
    std::vector<uint8_t> out(length, 0);
    for (size_t done = 0; done < length;) {
        uint64_t at = offset + done;
        uint64_t page = at / PageSize;
        size_t within = (size_t)(at % PageSize);
        // Each piece stops at a page end: offset 4000 for 200 bytes reads 96 bytes of page 0, then
        // 104 of page 1.
        size_t piece = std::min(length - done, (size_t)(PageSize - within));
        auto found = m_Pages.find(page);
        if (found != m_Pages.end()) std::copy_n(found->second.begin() + within, piece, out.begin() + done);
        done += piece;
    }
    return out;
}

uint16_t MemoryStore::U16(uint64_t offset) const {
    auto b = Bytes(offset, 2);
    return (uint16_t)(b[0] | b[1] << 8);
}

uint32_t MemoryStore::U32(uint64_t offset) const { return U16(offset) | (uint32_t)U16(offset + 2) << 16; }

uint64_t MemoryStore::U64(uint64_t offset) const { return U32(offset) | (uint64_t)U32(offset + 4) << 32; }

size_t MemoryStore::WriteCount() const {
    return (size_t)std::count_if(m_Transfers.begin(), m_Transfers.end(), [](const Transfer& t) { return !t.Read; });
}

void MemoryStore::Put(uint64_t offset, const uint8_t* data, size_t length) {
    for (size_t done = 0; done < length;) {
        uint64_t at = offset + done;
        uint64_t page = at / PageSize;
        size_t within = (size_t)(at % PageSize);
        size_t piece = std::min(length - done, (size_t)(PageSize - within));
        auto found = m_Pages.find(page);
        if (found == m_Pages.end()) {
            // Zeros over a page never written change nothing; keeps large volumes cheap.
            if (std::all_of(data + done, data + done + piece, [](uint8_t b) { return b == 0; })) {
                done += piece;
                continue;
            }
            found = m_Pages.emplace(page, std::vector<uint8_t>(PageSize, 0)).first;
        }
        auto& bytes = found->second;
        std::copy_n(data + done, piece, bytes.begin() + within);
        done += piece;
    }
}

NTSTATUS MemoryStore::Writer(SectorWriterContext* context, PVOID buffer, ULONG length, ULONGLONG offset,
                             UCHAR readFlag) {
    auto* store = static_cast<MemoryStore*>(context->Store);
    uint64_t at = context->BaseOffset + offset;
    // Length is compared with the room left so that at + length is never computed and cannot
    // overflow.
    if (at > store->m_Size || length > store->m_Size - at) {
        store->m_OutOfStore = true;
        return STATUS_END_OF_FILE;
    }
    // The count advances whether or not recording is on, so FailTransfer's index counts every
    // transfer that passed the range check.
    size_t index = store->m_TransferCount++;
    if (store->m_Recording) store->m_Transfers.push_back({at, length, readFlag != 0});
    // The failed transfer is counted and recorded, but it neither reads nor writes.
    if (index == store->m_FailIndex) return store->m_FailStatus;
    if (readFlag) {
        auto bytes = store->Bytes(at, length);
        std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(buffer));
    } else {
        store->Put(at, static_cast<const uint8_t*>(buffer), length);
    }
    return STATUS_SUCCESS;
}
