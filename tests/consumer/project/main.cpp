#include <zevBiometrics/zevBiometrics.h>

#include <cstdio>

int main() {
    // Creating the shared binding must not load anything yet.
    auto* dll = zev::GetWinBioDLL();
    if (dll == nullptr || dll->GetLoadedDLL()) {
        std::puts("unexpected binding state");
        return 1;
    }
    std::printf("%s\n", zev::GuidToText(zev::GUID{}).c_str());
    return 0;
}
