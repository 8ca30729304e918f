// The traits of the Win32 handles for UniqueAny (platform/unique_handle.h). Free of
// <windows.h>.
#pragma once

#include <zevBiometrics/platform/unique_handle.h>

namespace zev::platform::win32 {

using platform::UniqueAny;

// A kernel object handle (a token, an event, a thread) that CloseHandle frees; null owns nothing.
struct KernelHandleTraits {
    using Type = void*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type aHandle) noexcept;
};
using UniqueHandle = UniqueAny<KernelHandleTraits>;

// A file or pipe handle from CreateFileW, whose failure value is INVALID_HANDLE_VALUE.
struct FileHandleTraits {
    using Type = void*;
    static Type Invalid() noexcept;
    static void Close(Type aHandle) noexcept;
};
using UniqueFile = UniqueAny<FileHandleTraits>;

// A block the system allocated for the caller (FormatMessageW, ConvertSidToStringSidW), which
// LocalFree releases.
struct LocalMemoryTraits {
    using Type = void*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type aMemory) noexcept;
};
using UniqueLocalMemory = UniqueAny<LocalMemoryTraits>;

}  // namespace zev::platform::win32
