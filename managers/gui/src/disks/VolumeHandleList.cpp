/*
 * Keeps removed handles in a mutex-guarded vector; Add does not check for duplicates.
 */
#include "VolumeHandleList.h"

#include <algorithm>

void TVolumeHandleList::Add(uint64_t handle) {
    std::lock_guard<std::mutex> guard(FLock);
    FHandles.push_back(handle);
}

bool TVolumeHandleList::Contains(uint64_t handle) const {
    std::lock_guard<std::mutex> guard(FLock);
    return std::find(FHandles.begin(), FHandles.end(), handle) != FHandles.end();
}

bool TVolumeHandleList::Remove(uint64_t handle) {
    std::lock_guard<std::mutex> guard(FLock);
    // std::erase drops every copy, so one Remove clears a handle that was added twice.
    return std::erase(FHandles, handle) > 0;
}

size_t TVolumeHandleList::Count() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FHandles.size();
}
