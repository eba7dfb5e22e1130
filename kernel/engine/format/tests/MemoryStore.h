// A sparse in-memory store for the formatter tests: reads as zeros where nothing was written, records
// every transfer, and can be told to fail one.
#pragma once

#include "FormatFrame.h"

#include <cstdint>
#include <map>
#include <vector>

class MemoryStore {
public:
    struct Transfer {
        uint64_t Offset; // from the start of the store
        uint32_t Length;
        bool Read;
    };

    explicit MemoryStore(uint64_t size) : m_Size(size) {}

    // A context over [base, base + length) of this store, with length 0 meaning to the end.
    SectorWriterContext Context(uint64_t base = 0, uint64_t length = 0);

    std::vector<uint8_t> Bytes(uint64_t offset, size_t length) const;
    uint8_t Byte(uint64_t offset) const { return Bytes(offset, 1)[0]; }
    uint16_t U16(uint64_t offset) const;
    uint32_t U32(uint64_t offset) const;
    uint64_t U64(uint64_t offset) const;

    const std::vector<Transfer>& Transfers() const { return m_Transfers; }
    size_t WriteCount() const;
    // Whether a transfer reached past the end of the store (it was refused with STATUS_END_OF_FILE).
    bool OutOfStore() const { return m_OutOfStore; }
    // Whether transfers are recorded (large sweeps turn it off).
    void SetRecording(bool recording) { m_Recording = recording; }
    // Forgets the transfers recorded so far; the contents stay.
    void ClearTransfers() { m_Transfers.clear(); }
    // Fills bytes, as old contents that a formatter should or should not overwrite.
    void Fill(uint64_t offset, size_t length, uint8_t value) {
        std::vector<uint8_t> bytes(length, value);
        Put(offset, bytes.data(), length);
    }
    // The transfer numbered `index` (0-based, reads and writes counted) fails with `status`.
    void FailTransfer(size_t index, NTSTATUS status) {
        m_FailIndex = index;
        m_FailStatus = status;
    }

    static NTSTATUS Writer(SectorWriterContext* context, PVOID buffer, ULONG length, ULONGLONG offset, UCHAR readFlag);

private:
    static constexpr uint64_t PageSize = 4096;
    void Put(uint64_t offset, const uint8_t* data, size_t length);

    uint64_t m_Size;
    std::map<uint64_t, std::vector<uint8_t>> m_Pages;
    std::vector<Transfer> m_Transfers;
    bool m_OutOfStore = false;
    bool m_Recording = true;
    size_t m_TransferCount = 0;
    size_t m_FailIndex = SIZE_MAX;
    NTSTATUS m_FailStatus = STATUS_SUCCESS;
};
