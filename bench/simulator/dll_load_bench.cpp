// What loading our winbio.dll costs a program, against loading libsqlite3 (which the DLL
// needs anyway) in the same run: each load in a fresh child process, as every program pays it
// once. Counters: the shared libraries the load brought in, and the child's resident memory.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <zevBiometrics/platform/module_loader.h>

namespace {

int CountLibraries() {
    int count = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* /*info*/, std::size_t /*size*/, void* data) {
            ++*static_cast<int*>(data);
            return 0;
        },
        &count);
    return count;
}

struct Load {
    double seconds = 0;
    double libraries = 0;
    double residentKiB = 0;
    bool ok = false;
};

// Loads `path` in a child of this process; what it cost there.
Load LoadInChild(const std::string& path) {
    std::array<int, 2> fds{};
    if (::pipe(fds.data()) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const int before = CountLibraries();
        const auto start = std::chrono::steady_clock::now();
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        const auto end = std::chrono::steady_clock::now();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        Load load;
        load.ok = handle != nullptr;
        load.seconds = std::chrono::duration<double>(end - start).count();
        load.libraries = CountLibraries() - before;
        load.residentKiB = static_cast<double>(usage.ru_maxrss);
        const bool written = ::write(fds[1], &load, sizeof load) == sizeof load;
        ::_exit(written ? 0 : 1);  // no destructors: the parent's state is not the child's
    }
    ::close(fds[1]);
    Load load;
    const bool got = child > 0 && ::read(fds[0], &load, sizeof load) == sizeof load;
    ::close(fds[0]);
    int status = 0;
    if (child > 0) {
        ::waitpid(child, &status, 0);
    }
    if (!got) {
        load.ok = false;
    }
    return load;
}

void RunLoads(benchmark::State& state, const std::string& path) {
    Load last;
    for (auto _ : state) {
        last = LoadInChild(path);
        if (!last.ok) {
            state.SkipWithError(("cannot load " + path).c_str());
            return;
        }
        state.SetIterationTime(last.seconds);
    }
    state.counters["libraries"] = last.libraries;
    state.counters["resident_MiB"] = last.residentKiB / 1024.0;
}

void BM_LoadSqlite(benchmark::State& state) {
    RunLoads(state, "libsqlite3.so.0");
}

// The DLL the programs of this build load: the one beside this benchmark.
void BM_LoadWinbio(benchmark::State& state) {
    RunLoads(state, zev::platform::ProgramFolder() + "/winbio.dll");
}

}  // namespace

// Long enough for a few loads even where one takes a third of a second.
BENCHMARK(BM_LoadSqlite)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LoadWinbio)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
