/*
 * Wraps dlopen, dlsym and dlclose in a Module that owns its handle, and finds the file and folder
 * of the running program and the folder of loaded code. A failed load leaves its message in a
 * thread-local string, so LastError has to be asked on the thread that loaded. A load that
 * succeeds does not clear that string, which therefore means something only after a failure. The
 * folder and file lookups return an empty string when they fail.
 */
#include <zevBiometrics/platform/module_loader.h>

#include <dlfcn.h>
#include <pthread.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace zev::platform {

namespace {
thread_local std::string g_lastError;
}

void ModuleTraits::Close(Type aHandle) noexcept {
    ::dlclose(aHandle);
}

Module Module::Load(const std::string& aName) {
    if (aName.empty()) {
        g_lastError = "empty library name";
        return Module{};
    }
    // RTLD_NOW makes a missing function fail here and not at its first call; RTLD_LOCAL keeps the
    // library's symbols from resolving those of libraries loaded later.
    void* handle = ::dlopen(aName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlopen reports only through dlerror; the message is copied at once.
        const char* err = ::dlerror();  // NOLINT(concurrency-mt-unsafe)
        g_lastError = err != nullptr ? err : "";
    }
    return Module{handle};
}

void* Module::Symbol(const char* aSymbol) const noexcept {
    if (!FHandle || aSymbol == nullptr) {
        return nullptr;
    }
    // The pointer is good only as long as the library stays loaded.
    return ::dlsym(FHandle.get(), aSymbol);
}

std::uintptr_t Module::Handle() const noexcept {
    return reinterpret_cast<std::uintptr_t>(FHandle.get());
}

std::string Module::LastError() {
    return g_lastError;
}

bool Module::PinModuleOf(const void* aAddress) noexcept {
    Dl_info info{};
    if (aAddress == nullptr || ::dladdr(aAddress, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    // Takes a reference that is never given back, on a module that is loaded already.
    return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

bool Module::LoadRunsUnderLoaderLock() noexcept {
    return false;
}

bool Module::AtFork(void (*aPrepare)(), void (*aParent)(), void (*aChild)()) noexcept {
    return ::pthread_atfork(aPrepare, aParent, aChild) == 0;
}

std::string ProgramFolder() {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : program.parent_path().string();
}

std::string ProgramFile() {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : program.string();
}

std::string ModuleFolderOf(const void* aAddress) {
    Dl_info info{};
    if (aAddress == nullptr || ::dladdr(aAddress, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    // The main program's name may be as it was started (relative, or bare from PATH).
    std::error_code ec;
    std::filesystem::path file(info.dli_fname);
    // A bare "tool" has no parent and gets the program's folder; "./tool" is resolved against the
    // current directory.
    if (!file.has_parent_path()) {
        return ProgramFolder();
    }
    file = std::filesystem::absolute(file, ec);
    return ec ? std::string() : file.parent_path().string();
}

}  // namespace zev::platform
