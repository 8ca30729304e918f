/*
 * Holds the adapter names and the database identifier a storage manager works with. Both ways of
 * assigning meet in Assign, and DatabaseId normalizes the identifier each time it is read.
 */
#include <zevBiometrics/storage/zevBiometrics_Storage_Options.h>

namespace zev {

TzevBiometrics_Storage_Options::TzevBiometrics_Storage_Options()
    : FEngineAdapterBinary(kDefaultEngineAdapterBinary),
      FSensorAdapterBinary(kDefaultSensorAdapterBinary),
      FStorageAdapterBinary(kDefaultStorageAdapterBinary) {}

TzevBiometrics_Storage_Options::~TzevBiometrics_Storage_Options() = default;

// Works on a copy, so the stored text stays as it was set. For example "ab-1}" reads back as
// "{AB-1}": the letters are raised and just the missing brace is added.
std::string TzevBiometrics_Storage_Options::DatabaseId() const {
    std::string text = FDatabaseId;
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    // Must come before the brace checks, because front and back need a non-empty string.
    if (text.empty()) {
        return text;
    }
    if (text.front() != '{') {
        text.insert(text.begin(), '{');
    }
    if (text.back() != '}') {
        text += '}';
    }
    return text;
}

TzevBiometrics_Storage_Options& TzevBiometrics_Storage_Options::operator=(
    const TzevBiometrics_Storage_Options& aSource) {
    Assign(aSource);
    return *this;
}

void TzevBiometrics_Storage_Options::Assign(const TPersistent& aSource) {
    if (const auto* source = dynamic_cast<const TzevBiometrics_Storage_Options*>(&aSource)) {
        FEngineAdapterBinary = source->FEngineAdapterBinary;
        FSensorAdapterBinary = source->FSensorAdapterBinary;
        FStorageAdapterBinary = source->FStorageAdapterBinary;
        return;
    }
    TPersistent::Assign(aSource);
}

}  // namespace zev
