#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>

#include <atomic>
#include <optional>
#include <string>

#include <zevBiometrics/platform/environment.h>

namespace zev {

constinit std::atomic<TzevBiometrics_WinBio_DLL*> detail::g_sharedWinBioDLL{nullptr};

namespace {

// Set for good once the shared binding has gone. Trivially destroyed, so it outlives every
// static: a caller late in the program's exit reads it, never the binding's destroyed owner.
constinit std::atomic<bool> g_sharedWinBioDLLGone{false};
// The shared binding once it has gone: never destroyed.
constinit std::atomic<TzevBiometrics_WinBio_DLL*> g_retiredWinBioDLL{nullptr};

// The shared binding goes only when the program ends, while the library's own threads may
// still run its code: the library stays loaded for the rest of the process.
class SharedDLL final : public TzevBiometrics_WinBio_DLL {
public:
    SharedDLL() = default;
    ~SharedDLL() override { FModule.KeepLoaded(); }
    SharedDLL(const SharedDLL&) = delete;
    SharedDLL& operator=(const SharedDLL&) = delete;
};

// Owns the shared binding. At exit the pointer is cleared before the binding (and with it
// the library) goes, so a late caller sees null rather than a destroyed object.
class SharedBinding {
public:
    SharedBinding() {
        TzevBiometrics_WinBio_DLL* binding = new SharedDLL;
        const std::optional<std::string> named = platform::EnvironmentValue(kWinBioDLLSetting);
        binding->SetDLLName(named && !named->empty() ? *named : kWinBioDLLName);
        detail::g_sharedWinBioDLL.store(binding, std::memory_order_release);
    }
    // Not deleted: the service's threads may still deliver a completion that frees its block
    // through the binding it took before; kept reachable here, so it is no leak.
    ~SharedBinding() {
        g_sharedWinBioDLLGone.store(true, std::memory_order_release);
        g_retiredWinBioDLL.store(
            detail::g_sharedWinBioDLL.exchange(nullptr, std::memory_order_acq_rel),
            std::memory_order_release);
    }
    SharedBinding(const SharedBinding&) = delete;
    SharedBinding& operator=(const SharedBinding&) = delete;
};

}  // namespace

// FModule unloads the library. FDLL keeps its value meanwhile: a completion that the library
// delivers while it goes must not make a wrapper load it again.
TzevBiometrics_WinBio_DLL::~TzevBiometrics_WinBio_DLL() = default;

void TzevBiometrics_WinBio_DLL::SetDLLName(const std::string& aDLLName) {
    const std::lock_guard lock(FLoadLock);
    FDLLName = aDLLName;
}

void TzevBiometrics_WinBio_DLL::LoadDLL() {
    if (FDLL.load(std::memory_order_acquire) != 0) {
        return;
    }
    const std::lock_guard lock(FLoadLock);
    if (FDLL.load(std::memory_order_relaxed) != 0) {
        return;  // another thread loaded it while this one waited
    }
    platform::Module loaded = platform::Module::Load(FDLLName);
    if (!loaded.Loaded()) {
        throw Exception(Format(kErrorLoadingDLL, {FDLLName}));
    }
    FModule = std::move(loaded);
    LoadEntryPoints();
    // Published last: a thread that sees the handle sees every entry.
    FDLL.store(FModule.Handle(), std::memory_order_release);
}

void TzevBiometrics_WinBio_DLL::LoadEntryPoints() {
    for (std::size_t i = 0; i < kWinBioFunctionCount; ++i) {
        FEntries[i].store(reinterpret_cast<void (*)()>(FModule.Symbol(kWinBioFunctionNames[i])),
                          std::memory_order_release);
    }
}

void (*TzevBiometrics_WinBio_DLL::LoadEntry(WinBioFunction aFunction))() {
    LoadDLL();
    const std::size_t index = WinBioFunctionIndex(aFunction);
    void (*entry)() = FEntries[index].load(std::memory_order_acquire);
    if (entry == nullptr) {
        throw Exception(Format(kEntryPointNotFound, {kWinBioFunctionNames[index]}));
    }
    return entry;
}

TzevBiometrics_WinBio_DLL* GetWinBioDLL() {
    if (TzevBiometrics_WinBio_DLL* binding =
            detail::g_sharedWinBioDLL.load(std::memory_order_acquire)) {
        return binding;
    }
    if (g_sharedWinBioDLLGone.load(std::memory_order_acquire)) {
        return nullptr;  // its owner is destroyed: not even its guard is looked at again
    }
    // Created by the first call.
    [[maybe_unused]] static SharedBinding shared;
    return detail::g_sharedWinBioDLL.load(std::memory_order_acquire);
}

TzevBiometrics_WinBio_DLL& detail::SharedWinBioDLLSlow() {
    TzevBiometrics_WinBio_DLL* binding = GetWinBioDLL();
    if (binding == nullptr) {
        throw Exception(kWinBioDLLReleased);
    }
    return *binding;
}

void FreeWinBioMemory(void* aAddress, TzevBiometrics_WinBio_DLL* aDLL) noexcept {
    if (aAddress == nullptr) {
        return;
    }
    TzevBiometrics_WinBio_DLL* binding = aDLL != nullptr ? aDLL : GetWinBioDLL();
    if (binding == nullptr) {
        return;
    }
    try {
        binding->Free(aAddress);
    } catch (...) {  // a release must not throw; the block stays with the framework
    }
}

}  // namespace zev
