// Pool accounting and fault injection of the machine's pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct PoolBlockInfo {
    const void* Address;
    uint64_t Size;
    uint32_t Tag;
    uint32_t PoolType;
    uint8_t Irql;
    uint64_t Boot; // the machine boot during which it was allocated
};

std::string TagText(uint32_t tag);

// Live blocks, optionally only those whose tag begins with the given characters.
std::vector<PoolBlockInfo> LivePoolBlocks(const std::string& tagPrefix = "");
uint64_t LivePoolBytes(uint32_t tag);
// Allocations made so far with a tag (successful or failed); tag 0: with any tag.
uint64_t PoolAllocationCount(uint32_t tag);

// Makes the nth allocation (1-based, counted from now) with the tag fail; tag 0 means any tag.
void FailPoolAllocation(uint32_t tag, uint64_t nth);
// Makes every allocation with the tag fail from now on (tag 0: every allocation), until cleared.
void FailAllPoolAllocations(uint32_t tag);
void ClearPoolFaults();
// Whether any allocation fault is armed (lookaside lists then leave every allocation to the pool).
bool PoolFaultsArmed();

// Reports every live block allocated during the given boot and returns how many there were.
size_t ReportPoolLeaks(const std::string& when, uint64_t boot);

} // namespace sim
