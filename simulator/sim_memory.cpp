#include "simulator/sim_memory.h"

#include <cstring>
#include <new>

namespace zev::sim {

namespace {
constexpr std::align_val_t kAlignment{16};
}

MemoryRegistry::~MemoryRegistry() {
    // The service is being unloaded: nobody can call WinBioFree any more.
    for (const auto& [block, size] : live_) {
        ::operator delete(const_cast<void*>(block), kAlignment);
    }
}

void* MemoryRegistry::Allocate(std::size_t size) {
    if (size == 0) {
        size = 1;
    }
    void* block = ::operator new(size, kAlignment, std::nothrow);
    if (block == nullptr) {
        return nullptr;
    }
    std::memset(block, 0, size);
    std::lock_guard lock(mutex_);
    try {
        live_.emplace(block, size);
    } catch (...) {
        ::operator delete(block, kAlignment);
        return nullptr;
    }
    ++allocated_;
    bytes_ += size;
    return block;
}

bool MemoryRegistry::Release(void* address) {
    if (address == nullptr) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        const auto it = live_.find(address);
        if (it == live_.end()) {
            return false;
        }
        bytes_ -= it->second;
        live_.erase(it);
        ++freed_;
    }
    ::operator delete(address, kAlignment);
    return true;
}

bool MemoryRegistry::IsLive(const void* address) const {
    std::lock_guard lock(mutex_);
    return live_.count(address) != 0;
}

MemoryStats MemoryRegistry::Stats() const {
    std::lock_guard lock(mutex_);
    return MemoryStats{live_.size(), allocated_, freed_, bytes_};
}

}  // namespace zev::sim
