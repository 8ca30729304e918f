// Failures armed by the sensor script: FAIL for a framework function, taken by its calls, and
// FAIL_COMPLETION for an operation, taken by its completions. The service holds its lock
// around every use but CallsArmed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev::sim {

class Faults {
public:
    // The next `count` calls of the function with this export name fail with `status`.
    void Arm(const std::string& function, HRESULT status, std::uint32_t count);
    // The next `count` completions of `operation` carry `status`.
    void ArmCompletion(WINBIO_OPERATION_TYPE operation, HRESULT status, std::uint32_t count);
    std::optional<HRESULT> Take(const std::string& function);
    // Whether any function has a failure armed; without the lock, so that the calls, which
    // mostly find none, do not queue for it. A FAIL that a call is to see has been armed
    // before it (the script's command returned first).
    [[nodiscard]] bool CallsArmed() const noexcept {
        return callsArmed_.load(std::memory_order_acquire);
    }
    std::optional<HRESULT> TakeCompletion(WINBIO_OPERATION_TYPE operation);
    [[nodiscard]] bool CompletionArmed(WINBIO_OPERATION_TYPE operation) const {
        return completions_.count(operation) != 0;
    }
    void Clear();

private:
    struct Fault {
        HRESULT status = S_OK;
        std::uint32_t count = 0;
    };

    template <class Key>
    static std::optional<HRESULT> TakeFrom(std::map<Key, Fault>& faults, const Key& key);

    void NoteCalls() noexcept { callsArmed_.store(!calls_.empty(), std::memory_order_release); }

    std::map<std::string, Fault> calls_;
    std::atomic<bool> callsArmed_{false};
    std::map<WINBIO_OPERATION_TYPE, Fault> completions_;
};

}  // namespace zev::sim
