#include "simulator/sim_faults.h"

namespace zev::sim {

void Faults::Arm(const std::string& function, HRESULT status, std::uint32_t count) {
    calls_[function] = Fault{status, count};
    NoteCalls();
}

void Faults::ArmCompletion(WINBIO_OPERATION_TYPE operation, HRESULT status, std::uint32_t count) {
    completions_[operation] = Fault{status, count};
}

template <class Key>
std::optional<HRESULT> Faults::TakeFrom(std::map<Key, Fault>& faults, const Key& key) {
    const auto it = faults.find(key);
    if (it == faults.end()) {
        return std::nullopt;
    }
    const HRESULT status = it->second.status;
    if (--it->second.count == 0) {
        faults.erase(it);
    }
    return status;
}

std::optional<HRESULT> Faults::Take(const std::string& function) {
    const auto status = TakeFrom(calls_, function);
    NoteCalls();
    return status;
}

std::optional<HRESULT> Faults::TakeCompletion(WINBIO_OPERATION_TYPE operation) {
    return TakeFrom(completions_, operation);
}

void Faults::Clear() {
    calls_.clear();
    completions_.clear();
    NoteCalls();
}

}  // namespace zev::sim
