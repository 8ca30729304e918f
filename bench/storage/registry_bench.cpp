// The registry's cost per call against a store of its own in the temporary folder: opening a key
// for reading, reading a value, and a change (one transaction synced to disk). Beside them, in the
// same run, their floor: a bare SQLite point query, prepared once, each in a read transaction of
// its own, on a store in WAL mode (the cheapest read transaction SQLite has); and, for reference,
// the same query in the rollback-journal mode the registry's store uses. bench/report prints the
// open and the read as ratios to the WAL floor.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <zevBiometrics/platform/registry.h>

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

// A bare store with one value, its point query prepared once.
class FloorStore {
public:
    explicit FloorStore(const char* aJournalMode)
        : FFolder(fs::temp_directory_path() / ("zev_reg_floor_" + std::to_string(::getpid()))) {
        fs::create_directories(FFolder);
        const std::string setup =
            std::string("PRAGMA journal_mode=") + aJournalMode +
            ";"
            "PRAGMA synchronous=FULL;"
            "CREATE TABLE vals(id INTEGER PRIMARY KEY, key INTEGER NOT NULL, name TEXT NOT NULL,"
            " fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));"
            "INSERT INTO vals(key, name, fold, type, data)"
            " VALUES(5, 'FilePath', 'FILEPATH', 1, randomblob(80));";
        FReady = sqlite3_open((FFolder / "floor.db").c_str(), &FDb) == SQLITE_OK &&
                 sqlite3_exec(FDb, setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
                 sqlite3_prepare_v2(FDb, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2",
                                    -1, &FQuery, nullptr) == SQLITE_OK;
    }
    ~FloorStore() {
        sqlite3_finalize(FQuery);
        sqlite3_close(FDb);
        std::error_code ignored;
        fs::remove_all(FFolder, ignored);
    }
    FloorStore(const FloorStore&) = delete;
    FloorStore& operator=(const FloorStore&) = delete;

    [[nodiscard]] bool Ready() const { return FReady; }

    // One lookup in a read transaction of its own: the statement's reset ends it.
    bool Query() {
        sqlite3_bind_int64(FQuery, 1, 5);
        sqlite3_bind_text(FQuery, 2, "FILEPATH", -1, SQLITE_STATIC);
        const bool found = sqlite3_step(FQuery) == SQLITE_ROW &&
                           sqlite3_column_bytes(FQuery, 1) > 0 &&
                           sqlite3_column_blob(FQuery, 1) != nullptr;
        sqlite3_reset(FQuery);
        return found;
    }

private:
    fs::path FFolder;
    sqlite3* FDb = nullptr;
    sqlite3_stmt* FQuery = nullptr;
    bool FReady = false;
};

void PointQuery(benchmark::State& state, const char* aJournalMode) {
    FloorStore store(aJournalMode);
    if (!store.Ready()) {
        state.SkipWithError("floor store not made");
        return;
    }
    for (auto _ : state) {
        if (!store.Query()) {
            state.SkipWithError("floor query found nothing");
            break;
        }
    }
}

void BM_WalPointQuery(benchmark::State& state) {
    PointQuery(state, "WAL");
}

void BM_RollbackPointQuery(benchmark::State& state) {
    PointQuery(state, "DELETE");
}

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
// Short calls on a shared machine: several rounds, interleaved with the floor's by bench/report,
// and their median.
constexpr double kMinTime = 0.2;
constexpr int kRounds = 5;

BENCHMARK(BM_WalPointQuery)->MinTime(kMinTime)->Repetitions(kRounds);
BENCHMARK(BM_RollbackPointQuery)->MinTime(kMinTime)->Repetitions(kRounds);
BENCHMARK(BM_OpenKeyForReading)->MinTime(kMinTime)->Repetitions(kRounds);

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
BENCHMARK(BM_ReadString)->MinTime(kMinTime)->Repetitions(kRounds);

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
