// What a request's use of its database costs the simulated service (under its lock) with the
// data folder 2 and 12 folders deep: once read, an open database is revalidated by one status
// call of its file, so the cost must not grow with the depth; the first open of a file walks
// and checks every folder of its path, which does.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "simulator/sim_database.h"

namespace {

namespace fs = std::filesystem;
using zev::HRESULT;
using zev::S_OK;
using zev::WINBIO_TYPE_FINGERPRINT;

// The top of a data folder aDepth private folders below the temporary folder.
fs::path Top(int aDepth) {
    return fs::temp_directory_path() / ("zev-database-bench-" + std::to_string(aDepth));
}

fs::path DataFolder(int aDepth) {
    std::error_code ignored;
    fs::remove_all(Top(aDepth), ignored);
    fs::path folder = Top(aDepth);
    for (int i = 0; i < aDepth; ++i) {
        if (i > 0) {
            folder /= "d" + std::to_string(i);
        }
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0700));
    }
    return folder;
}

// A request's use: the catalogue finds the system database and has it open (as every request
// and presence change does).
void BM_RequestDatabaseUse(benchmark::State& state) {
    const fs::path folder = DataFolder(static_cast<int>(state.range(0)));
    zev::sim::DatabaseCatalogue catalogue(folder.string(), {});
    HRESULT status = S_OK;
    if (catalogue.System(WINBIO_TYPE_FINGERPRINT, status) == nullptr) {
        state.SkipWithError("no database");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(catalogue.System(WINBIO_TYPE_FINGERPRINT, status));
    }
    fs::remove_all(Top(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_RequestDatabaseUse)->Arg(2)->Arg(12)->Unit(benchmark::kMicrosecond);

// The first open of the file: every folder walked and checked, the file read.
void BM_FirstOpen(benchmark::State& state) {
    const fs::path folder = DataFolder(static_cast<int>(state.range(0)));
    zev::sim::DatabaseCatalogue catalogue(folder.string(), {});
    HRESULT status = S_OK;
    if (catalogue.System(WINBIO_TYPE_FINGERPRINT, status) == nullptr) {
        state.SkipWithError("no database");
        return;
    }
    for (auto _ : state) {
        catalogue.Forget();
        benchmark::DoNotOptimize(catalogue.System(WINBIO_TYPE_FINGERPRINT, status));
    }
    fs::remove_all(Top(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_FirstOpen)->Arg(2)->Arg(12)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
