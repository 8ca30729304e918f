// What the service's source files share beside the class: filling the framework's cells and
// texts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <zevBiometrics/platform/text.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>
#include "simulator/sim_database.h"
#include "simulator/sim_memory.h"

namespace zev::sim::detail {

// Fills an optional out-parameter of the framework's functions.
template <class Cell, class Value>
void StoreIf(Cell* cell, const Value& value) {
    if (cell != nullptr) {
        *cell = value;
    }
}

// Hands out one service-allocated array of schemas, one per item, filled by `fill`; the
// caller's cells were cleared before, so an empty list leaves them null and 0.
template <class Schema, class Item, class Fill>
HRESULT HandOutSchemas(MemoryRegistry& memory, const std::vector<Item>& items, Fill fill,
                       Schema** array, SIZE_T* count) {
    if (items.empty()) {
        return S_OK;
    }
    auto* schemas = static_cast<Schema*>(memory.Allocate(items.size() * sizeof(Schema)));
    if (schemas == nullptr) {
        return E_OUTOFMEMORY;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        fill(items[i], schemas[i]);
    }
    *array = schemas;
    *count = items.size();
    return S_OK;
}

inline bool IsSingleFactor(WINBIO_BIOMETRIC_TYPE factor) {
    return factor != 0 && (factor & (factor - 1)) == 0 &&
           (factor & WINBIO_STANDARD_TYPE_MASK) != 0 && factor != WINBIO_TYPE_MULTIPLE;
}

inline void CopyText(const std::string& text, WINBIO_STRING& out) {
    const std::u16string wide = platform::Utf8ToUtf16(text);
    const std::size_t length = std::min<std::size_t>(wide.size(), WINBIO_MAX_STRING_LEN - 1);
    std::copy_n(wide.begin(), length, out);
    out[length] = u'\0';
}

inline GUID ToGuid(const GuidBytes& bytes) {
    GUID guid{};
    static_assert(sizeof(GUID) == 16);
    std::memcpy(&guid, bytes.data(), sizeof guid);
    return guid;
}

inline GuidBytes FromGuid(const GUID& guid) {
    GuidBytes bytes{};
    std::memcpy(bytes.data(), &guid, bytes.size());
    return bytes;
}

inline const char* FactorName(WINBIO_BIOMETRIC_TYPE factor) {
    switch (factor) {
        case WINBIO_TYPE_FACIAL_FEATURES:
            return "facial";
        case WINBIO_TYPE_FINGERPRINT:
            return "fingerprint";
        case WINBIO_TYPE_IRIS:
            return "iris";
        case WINBIO_TYPE_VOICE:
            return "voice";
        default:
            return "biometric";
    }
}

}  // namespace zev::sim::detail
