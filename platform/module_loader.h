// Loading a shared library by name and looking up its exports.
// POSIX: dlopen/dlsym/dlclose. Win32: LoadLibraryExW/GetProcAddress/FreeLibrary.
// Loading may block on the file system; lookups do not block.
#pragma once

#include <cstdint>
#include <string>

#include <zevBiometrics/platform/unique_handle.h>

namespace zev::platform {

// A loaded module's native handle; null owns nothing. Close is each side's unload.
struct ModuleTraits {
    using Type = void*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type aHandle) noexcept;
};

// Owns one loaded module; unloads it when destroyed. Move-only.
class Module {
public:
    Module() noexcept = default;
    Module(Module&&) noexcept = default;
    Module& operator=(Module&&) noexcept = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Loads `name` (UTF-8). On POSIX the name goes to dlopen unchanged; on Windows a bare
    // name is searched in the system directory only, a name with a directory as given.
    // Returns an empty Module when the library cannot be loaded.
    static Module Load(const std::string& aName);

    // The address of the export `symbol`, or nullptr when the module does not export it.
    [[nodiscard]] void* Symbol(const char* aSymbol) const noexcept;

    [[nodiscard]] bool Loaded() const noexcept { return static_cast<bool>(FHandle); }
    // The native handle as an unsigned pointer-sized number (0 when nothing is loaded).
    [[nodiscard]] std::uintptr_t Handle() const noexcept;

    // Why the last Load on this thread failed, in the system's words (may be empty).
    static std::string LastError();

    // Gives the module up without unloading it: it stays loaded until the process ends. For
    // the end of the program, when the library's own threads may still run its code.
    void KeepLoaded() noexcept { (void)FHandle.release(); }

    // Keeps the module that holds aAddress loaded until the process ends, however often it
    // is unloaded later; false when no module holds it. POSIX: dlopen with RTLD_NODELETE.
    // Win32: GetModuleHandleExW with GET_MODULE_HANDLE_EX_FLAG_PIN.
    static bool PinModuleOf(const void* aAddress) noexcept;

    // True where a library's load and unload run under the system's loader lock, which
    // forbids waiting for a thread there (Win32): such a library starts its threads once it
    // has loaded and never waits for them. False on POSIX.
    static bool LoadRunsUnderLoaderLock() noexcept;

    // Runs aPrepare in the thread that forks, before the fork, then aParent in the parent and
    // aChild in the child, which has that thread only (POSIX: pthread_atfork). Win32: nothing,
    // there is no fork there. false when they cannot be registered.
    static bool AtFork(void (*aPrepare)(), void (*aParent)(), void (*aChild)()) noexcept;

private:
    explicit Module(void* aHandle) noexcept : FHandle(aHandle) {}
    UniqueAny<ModuleTraits> FHandle;
};

// The folder of the running program's executable (UTF-8); "" when the system cannot tell.
[[nodiscard]] std::string ProgramFolder();

// The running program's executable file (UTF-8); "" when the system cannot tell.
[[nodiscard]] std::string ProgramFile();

// The folder of the loaded module (library or executable) that holds aAddress (UTF-8); ""
// when no module holds it. For a library's companions, which lie beside it.
[[nodiscard]] std::string ModuleFolderOf(const void* aAddress);

}  // namespace zev::platform
