// The registry's cost per call against a store of its own in the temporary folder: an open
// connects to the store, a read is one query, a change one transaction synced to disk.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using zev::platform::RegistryAccess;
using zev::platform::RegistryKey;
using zev::platform::RegistryStatus;

constexpr const char* kKey = "Software\\Tarvelo\\zevBiometrics\\Bench";

// Points the registry at a fresh store with one key and one value, and removes it afterwards.
class BenchStore {
public:
    BenchStore()
        : FFolder(fs::temp_directory_path() / ("zev_reg_bench_" + std::to_string(::getpid()))) {
        fs::create_directories(FFolder);
        ::setenv("ZEVBIO_REGISTRY", (FFolder / "registry.db").c_str(), 1);
        RegistryKey key;
        FReady = zev::platform::OpenOrCreateKey(kKey, key) == RegistryStatus::Ok;
        if (FReady) {
            key.WriteString("FilePath", "/var/lib/zevbio/WinBioDatabase/x.DAT");
        }
    }
    ~BenchStore() {
        ::unsetenv("ZEVBIO_REGISTRY");
        std::error_code ignored;
        fs::remove_all(FFolder, ignored);
    }
    BenchStore(const BenchStore&) = delete;
    BenchStore& operator=(const BenchStore&) = delete;

    [[nodiscard]] bool Ready() const { return FReady; }

private:
    fs::path FFolder;
    bool FReady = false;
};

void BM_OpenKeyForReading(benchmark::State& state) {
    const BenchStore store;
    if (!store.Ready()) {
        state.SkipWithError("store not writable");
        return;
    }
    for (auto _ : state) {
        RegistryKey key;
        benchmark::DoNotOptimize(zev::platform::OpenKey(kKey, RegistryAccess::Read, key));
    }
}
BENCHMARK(BM_OpenKeyForReading);

void BM_ReadString(benchmark::State& state) {
    const BenchStore store;
    RegistryKey key;
    if (!store.Ready() ||
        zev::platform::OpenKey(kKey, RegistryAccess::Read, key) != RegistryStatus::Ok) {
        state.SkipWithError("store not readable");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(key.ReadString("filepath"));
    }
}
BENCHMARK(BM_ReadString);

void BM_WriteDWord(benchmark::State& state) {
    const BenchStore store;
    RegistryKey key;
    if (!store.Ready() || zev::platform::OpenOrCreateKey(kKey, key) != RegistryStatus::Ok) {
        state.SkipWithError("store not writable");
        return;
    }
    std::uint32_t value = 0;
    for (auto _ : state) {
        key.WriteDWord("Counter", ++value);
    }
}
BENCHMARK(BM_WriteDWord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
