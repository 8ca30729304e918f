// A bare name is loaded from the system directory only, never from the current or the
// program's folder, so a planted DLL of that name is not picked up. A name with a directory
// is made absolute and loaded from there; its own dependencies are looked for beside it first.
#include <zevBiometrics/platform/module_loader.h>

#include <windows.h>

#include <bit>
#include <utility>

#include <zevBiometrics/platform/system_error.h>
#include <zevBiometrics/platform/win32/wide.h>

namespace zev::platform {

namespace {

// Only a plain number: a thread-local object with a destructor is not safe at thread end
// with this tool chain's thread-local storage.
constinit thread_local DWORD t_lastError = 0;
constexpr DWORD kEmptyName = 0xFFFFFFFFu;

bool HasDirectory(const std::wstring& aName) {
    return aName.find_first_of(L"\\/:") != std::wstring::npos;
}

HMODULE LoadWithoutDialogs(const std::wstring& aName, DWORD aFlags) {
    // A missing medium in a drive must fail the load, not ask the user.
    DWORD oldMode = 0;
    const bool changed = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &oldMode) != 0;
    HMODULE module = ::LoadLibraryExW(aName.c_str(), nullptr, aFlags);
    const DWORD error = ::GetLastError();
    if (changed) {
        ::SetThreadErrorMode(oldMode, nullptr);
    }
    ::SetLastError(error);
    return module;
}

HMODULE LoadByName(const std::wstring& aName) {
    if (!HasDirectory(aName)) {
        return LoadWithoutDialogs(aName, LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    const DWORD size = ::GetFullPathNameW(aName.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return nullptr;
    }
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(aName.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        return nullptr;
    }
    full.resize(length);
    return LoadWithoutDialogs(full,
                              LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

}  // namespace

void ModuleTraits::Close(Type aHandle) noexcept {
    ::FreeLibrary(static_cast<HMODULE>(aHandle));
}

Module Module::Load(const std::string& aName) {
    if (aName.empty()) {
        t_lastError = kEmptyName;
        return Module{};
    }
    if (aName.find('\0') != std::string::npos) {
        t_lastError = ERROR_INVALID_NAME;
        return Module{};
    }
    HMODULE module = LoadByName(win32::Wide(aName));
    t_lastError = module == nullptr ? ::GetLastError() : 0;
    return Module{module};
}

void* Module::Symbol(const char* aSymbol) const noexcept {
    if (!FHandle || aSymbol == nullptr) {
        return nullptr;
    }
    return std::bit_cast<void*>(::GetProcAddress(static_cast<HMODULE>(FHandle.get()), aSymbol));
}

std::uintptr_t Module::Handle() const noexcept {
    return reinterpret_cast<std::uintptr_t>(FHandle.get());
}

std::string Module::LastError() {
    if (t_lastError == kEmptyName) {
        return "empty library name";
    }
    std::string text = SystemErrorText(static_cast<std::int32_t>(t_lastError));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

bool Module::PinModuleOf(const void* aAddress) noexcept {
    HMODULE module = nullptr;
    return aAddress != nullptr &&
           ::GetModuleHandleExW(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
               static_cast<LPCWSTR>(aAddress), &module) != FALSE;
}

bool Module::LoadRunsUnderLoaderLock() noexcept {
    return true;
}

bool Module::AtFork(void (*)(), void (*)(), void (*)()) noexcept {
    return true;
}

namespace {

// A loaded module's file; nullptr: the program's executable.
std::wstring FileOfModule(HMODULE aModule) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(aModule, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= 32768) {
            return {};
        }
        path.resize(path.size() * 2);
    }
    return path;
}

// The folder of a loaded module's file; nullptr: the program's executable.
std::string FolderOfModule(HMODULE aModule) {
    const std::wstring path = FileOfModule(aModule);
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string() : win32::Narrow(path.substr(0, slash));
}

}  // namespace

std::string ProgramFolder() {
    return FolderOfModule(nullptr);
}

std::string ProgramFile() {
    return win32::Narrow(FileOfModule(nullptr));
}

std::string ModuleFolderOf(const void* aAddress) {
    HMODULE module = nullptr;
    if (aAddress == nullptr ||
        ::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(aAddress), &module) == FALSE) {
        return {};
    }
    return FolderOfModule(module);
}

}  // namespace zev::platform
