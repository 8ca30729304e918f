/*
 * Defines the trait members that need Win32 calls or constants, which keeps <windows.h> out of the
 * header.
 */
#include <zevBiometrics/platform/win32/handle.h>

#include <windows.h>

namespace zev::platform::win32 {

void KernelHandleTraits::Close(Type aHandle) noexcept {
    ::CloseHandle(aHandle);
}

FileHandleTraits::Type FileHandleTraits::Invalid() noexcept {
    // This is not null, so a null test would miss a failed open.
    return INVALID_HANDLE_VALUE;
}

void FileHandleTraits::Close(Type aHandle) noexcept {
    ::CloseHandle(aHandle);
}

void LocalMemoryTraits::Close(Type aMemory) noexcept {
    ::LocalFree(aMemory);
}

}  // namespace zev::platform::win32
