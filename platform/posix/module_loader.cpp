#include "platform/module_loader.h"

#include <dlfcn.h>

#include <utility>

namespace zev::platform {

namespace {
thread_local std::string g_lastError;
}

Module::~Module() {
    Reset();
}

Module::Module(Module&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        Reset();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Module Module::Load(const std::string& name) {
    if (name.empty()) {
        g_lastError = "empty library name";
        return Module{};
    }
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* err = ::dlerror();
        g_lastError = err != nullptr ? err : "";
    }
    return Module{handle};
}

void* Module::Symbol(const char* symbol) const noexcept {
    if (handle_ == nullptr || symbol == nullptr) {
        return nullptr;
    }
    return ::dlsym(handle_, symbol);
}

std::uintptr_t Module::Handle() const noexcept {
    return reinterpret_cast<std::uintptr_t>(handle_);
}

std::string Module::LastError() {
    return g_lastError;
}

void Module::Reset() noexcept {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

}  // namespace zev::platform
