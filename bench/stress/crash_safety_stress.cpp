// zevbio killed with SIGKILL at random moments, and zevbio processes changing one store at
// once: prints figures and exits 1 when something was lost or broken.
//
//   zev_crash_safety_stress [rounds] [path to zevbio]
//
// 1. Kills: `db add`, `db remove` and `enroll` / `delete` each killed at a random moment of
//    their run, `rounds` times each. After every kill: the registry store passes SQLite's
//    integrity check; the database's registration is whole or absent, never cut short; a whole
//    registration's database opens; the system database opens and holds either what it held
//    before the run or that plus the run's one change.
// 2. Crowds: `db add` of new databases, `db remove` of registered ones and `enroll` of distinct
//    sub-factors, all at once, round after round: every change is there afterwards and no run
//    says the store or a database is locked.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/platform/registry.h>
#include "spawned_run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;
using zev::platform::RegistryAccess;
using zev::platform::RegistryKey;
using zev::platform::RegistryStatus;

constexpr const char* kDatabasesKey = "SYSTEM\\CurrentControlSet\\Services\\WbioSrvc\\Databases";
// Private databases are of the fingerprint factor: the only one whose private pools open.
constexpr const char* kFingerprintConfigurations =
    "System\\CurrentControlSet\\Enum\\USB\\VID_2E5A&PID_0B07\\5E1A3F9C7D21\\Device "
    "Parameters\\WinBio\\Configurations";
const char* const kDatabaseValues[] = {"Attributes",    "AutoCreate",       "AutoName",
                                       "BiometricType", "ConnectionString", "FilePath",
                                       "Format",        "InitialSize"};

std::string DatabaseId(int aNumber) {
    char id[40];
    std::snprintf(id, sizeof(id), "{6C0DE5AF-7E11-4B3A-9C2D-%012d}", aNumber);
    return id;
}

double Milliseconds(Clock::duration aDuration) {
    return std::chrono::duration<double, std::milli>(aDuration).count();
}

// One zevbio run, its outputs in files of its own.
class Run : public zev::stress::SpawnedRun {
public:
    Run(const std::string& aZevbio, const Lines& aArgs, const fs::path& aFolder, int aNumber)
        : SpawnedRun(aZevbio, aArgs, aFolder / ("run" + std::to_string(aNumber) + ".out"),
                     aFolder / ("run" + std::to_string(aNumber) + ".err")) {}
};

class Stress {
public:
    Stress(std::string aZevbio, fs::path aFolder)
        : FZevbio(std::move(aZevbio)),
          FFolder(std::move(aFolder)),
          FStore((FFolder / "registry.db").string()) {}

    // Runs to its end; the exit status and standard output.
    std::pair<int, std::string> Complete(const Lines& aArgs) {
        Run run(FZevbio, aArgs, FFolder, ++FRuns);
        const int status = run.Wait();
        NoteLocked(run);
        return {status, run.Out()};
    }

    void NoteLocked(const Run& aRun) {
        const std::string said = aRun.Out() + aRun.Err();
        if (said.find("locked") != std::string::npos || said.find("Locked") != std::string::npos) {
            ++FLockedSaid;
            if (FLockedSaid <= 3) {
                std::printf("  a run said: %s", aRun.Err().c_str());
            }
        }
    }

    // A run started and killed at a random moment within how long such a run takes.
    bool KillDuring(const Lines& aArgs, double aTypical) {
        std::uniform_real_distribution<double> moment(0.0, 1.2 * aTypical);
        Run run(FZevbio, aArgs, FFolder, ++FRuns);
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(moment(FRandom)));
        return run.Kill();
    }

    double Typical(const Lines& aArgs, const std::function<void()>& aBefore) {
        std::vector<double> durations;
        for (int i = 0; i < 5; ++i) {
            aBefore();
            const auto start = Clock::now();
            Complete(aArgs);
            durations.push_back(Milliseconds(Clock::now() - start));
        }
        std::sort(durations.begin(), durations.end());
        return durations[durations.size() / 2];
    }

    // SQLite's integrity check, as the next user of the store would run it: a connection that
    // may write, so that it rolls back what a killed writer left in its journal.
    std::string IntegrityCheck() {
        sqlite3* db = nullptr;
        std::string result;
        if (sqlite3_open_v2(FStore.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 10000);
            sqlite3_stmt* check = nullptr;
            if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(check) == SQLITE_ROW) {
                result = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
            }
            sqlite3_finalize(check);
        }
        if (result.empty()) {
            result = std::string("could not be checked: ") + sqlite3_errmsg(db);
        }
        sqlite3_close(db);
        return result;
    }

    enum class Found { None, Whole, CutShort };

    // The database's registration as the service reads it: the key with every value and a
    // sensor configuration naming it.
    static Found Inspect(const std::string& aId) {
        const zev::platform::RegistryTransaction snapshot(RegistryAccess::Read);
        RegistryKey key;
        if (zev::platform::OpenKey(std::string(kDatabasesKey) + "\\" + aId, RegistryAccess::Read,
                                   key) != RegistryStatus::Ok) {
            return Found::None;
        }
        for (const char* value : kDatabaseValues) {
            if (!key.ValueExists(value)) {
                return Found::CutShort;
            }
        }
        const std::string bare = aId.substr(1, aId.size() - 2);
        RegistryKey configurations;
        if (zev::platform::OpenKey(kFingerprintConfigurations, RegistryAccess::Read,
                                   configurations) == RegistryStatus::Ok) {
            for (const std::string& name : configurations.SubKeyNames()) {
                RegistryKey configuration;
                if (zev::platform::OpenKey(configurations.Path() + "\\" + name,
                                           RegistryAccess::Read,
                                           configuration) == RegistryStatus::Ok &&
                    configuration.ReadString("DatabaseId") == bare) {
                    return Found::Whole;
                }
            }
        }
        return Found::CutShort;
    }

    // The system database's enrollments of the process user; nullopt when it does not open.
    std::optional<std::set<std::string>> Enrollments() {
        const auto [status, out] = Complete({"enrollments"});
        if (status != 0) {
            return std::nullopt;
        }
        std::set<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("EnumEnrollment: ", 0) == 0) {
                lines.insert(line);
            }
        }
        return lines;
    }

    // How many enrollments the process user has in the system database (sub-factors without a
    // name are all listed as UNKNOWN).
    std::optional<std::size_t> EnrollmentCount() {
        const auto [status, out] = Complete({"enrollments"});
        if (status != 0) {
            return std::nullopt;
        }
        std::size_t count = 0;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            count += line.rfind("EnumEnrollment: ", 0) == 0 ? 1U : 0U;
        }
        return count;
    }

    // Whether a registered database opens.
    bool Opens(const std::string& aId) { return Complete({"enrollments", "--db", aId}).first == 0; }

    bool CheckStore(const char* aWhat, int aRound) {
        // First what a user sees: a command reading the store right after the kill.
        Run reader(FZevbio, {"db", "list"}, FFolder, ++FRuns);
        if (reader.Wait() != 0) {
            std::printf("  %s round %d: db list after the kill failed: %s", aWhat, aRound,
                        reader.Err().c_str());
            ++FReadFailures;
        }
        NoteLocked(reader);
        const std::string integrity = IntegrityCheck();
        if (integrity != "ok") {
            std::printf("  %s round %d: integrity check says %s\n", aWhat, aRound,
                        integrity.c_str());
            return false;
        }
        return true;
    }

    void Registrations(const char* aWhat, const Lines& aCommand, bool aRegisteredBefore,
                       int aRounds) {
        const std::string id = aCommand.back();
        const auto before = [&] {
            (void)Complete(aRegisteredBefore
                               ? Lines{"db", "add", "--factor", "fingerprint", "--id", id}
                               : Lines{"db", "remove", "--id", id});
        };
        const double typical = Typical(aCommand, before);
        std::map<Found, int> found;
        int killed = 0;
        int brokenStores = 0;
        int notOpening = 0;
        for (int i = 0; i < aRounds; ++i) {
            before();
            killed += KillDuring(aCommand, typical) ? 1 : 0;
            brokenStores += CheckStore(aWhat, i) ? 0 : 1;
            const Found left = Inspect(id);
            ++found[left];
            if (left == Found::Whole && !Opens(id)) {
                ++notOpening;
            }
        }
        std::printf("%s: %d rounds, a run takes %.1f ms, %d killed before their end\n", aWhat,
                    aRounds, typical, killed);
        std::printf(
            "  registration left: none %d, whole %d, cut short %d; whole but not opening %d; "
            "store failing its integrity check %d\n",
            found[Found::None], found[Found::Whole], found[Found::CutShort], notOpening,
            brokenStores);
        FLost += found[Found::CutShort] + notOpening + brokenStores;
    }

    void Enrollment(int aRounds) {
        std::ofstream(FFolder / "samples.script") << "CAPTURES 2\nSAMPLE SELF\nSAMPLE SELF\n";
        ::setenv("ZEVBIO_SIM_SCRIPT", (FFolder / "samples.script").c_str(), 1);
        const double typical = Typical({"enroll", "--subfactor", "2"}, [&] {
            (void)Complete({"delete", "--subfactor", "2"});
        });
        int killed = 0;
        int unchanged = 0;
        int changed = 0;
        int wrong = 0;
        int brokenStores = 0;
        std::uniform_int_distribution<int> subFactor(2, 4);
        auto current = Enrollments();
        for (int i = 0; i < aRounds && current; ++i) {
            const std::string sub = std::to_string(subFactor(FRandom));
            const auto enrolled = *current;
            const Lines command = std::bernoulli_distribution(0.5)(FRandom)
                                      ? Lines{"enroll", "--subfactor", sub}
                                      : Lines{"delete", "--sid", SelfSid(), "--subfactor", sub};
            killed += KillDuring(command, typical) ? 1 : 0;
            brokenStores += CheckStore("enroll", i) ? 0 : 1;
            current = Enrollments();
            if (!current) {
                std::printf("  enroll round %d: the system database does not open\n", i);
                ++wrong;
                break;
            }
            // Nothing else changed: at most the one sub-factor came or went.
            std::vector<std::string> difference;
            std::set_symmetric_difference(enrolled.begin(), enrolled.end(), current->begin(),
                                          current->end(), std::back_inserter(difference));
            if (difference.empty()) {
                ++unchanged;
            } else if (difference.size() == 1) {
                ++changed;
            } else {
                ++wrong;
                std::printf("  enroll round %d: %zu enrollments changed\n", i, difference.size());
            }
        }
        ::setenv("ZEVBIO_SIM_SCRIPT", (FFolder / "empty.script").c_str(), 1);
        std::printf("enroll / delete: %d rounds, a run takes %.1f ms, %d killed before their end\n",
                    aRounds, typical, killed);
        std::printf(
            "  system database after the kill: as before %d, with the run's change %d, "
            "otherwise or not opening %d; store failing its integrity check %d\n",
            unchanged, changed, wrong, brokenStores);
        FLost += wrong + brokenStores;
    }

    void Crowds(int aRounds, int aPeople) {
        std::ofstream(FFolder / "samples.script") << "CAPTURES 2\nSAMPLE SELF\nSAMPLE SELF\n";
        ::setenv("ZEVBIO_SIM_SCRIPT", (FFolder / "samples.script").c_str(), 1);
        int lost = 0;
        int failed = 0;
        int next = 100;
        std::vector<std::string> registered;
        const auto start = Clock::now();
        for (int round = 0; round < aRounds; ++round) {
            const std::size_t listedBefore = EnrollmentCount().value_or(0);
            std::vector<std::string> adds;
            for (int i = 0; i < aPeople; ++i) {
                adds.push_back(DatabaseId(next++));
            }
            const std::vector<std::string> removes = registered;
            std::vector<std::unique_ptr<Run>> runs;
            for (const auto& id : adds) {
                runs.push_back(std::make_unique<Run>(
                    FZevbio, Lines{"db", "add", "--factor", "fingerprint", "--id", id}, FFolder,
                    ++FRuns));
            }
            for (const auto& id : removes) {
                runs.push_back(std::make_unique<Run>(FZevbio, Lines{"db", "remove", "--id", id},
                                                     FFolder, ++FRuns));
            }
            // Enrollments into the system database at the same time: sub-factors 5.. of
            // their own, deleted again after the round.
            for (int i = 0; i < aPeople / 2; ++i) {
                runs.push_back(std::make_unique<Run>(
                    FZevbio, Lines{"enroll", "--subfactor", std::to_string(5 + i)}, FFolder,
                    ++FRuns));
            }
            for (const auto& run : runs) {
                failed += run->Wait() != 0 ? 1 : 0;
                NoteLocked(*run);
            }
            for (const auto& id : adds) {
                lost += Inspect(id) == Found::Whole ? 0 : 1;
            }
            for (const auto& id : removes) {
                lost += Inspect(id) == Found::None ? 0 : 1;
            }
            const auto listed = EnrollmentCount();
            if (!listed || *listed != listedBefore + static_cast<std::size_t>(aPeople / 2)) {
                ++lost;
            }
            for (int i = 0; i < aPeople / 2; ++i) {
                (void)Complete(
                    {"delete", "--sid", SelfSid(), "--subfactor", std::to_string(5 + i)});
            }
            registered = adds;
        }
        ::setenv("ZEVBIO_SIM_SCRIPT", (FFolder / "empty.script").c_str(), 1);
        std::printf(
            "crowds: %d rounds of %d db add, the previous round's db remove and %d enroll at "
            "once, %.0f ms in all\n",
            aRounds, aPeople, aPeople / 2, Milliseconds(Clock::now() - start));
        std::printf("  changes lost %d, runs failed %d\n", lost, failed);
        FLost += lost + failed;
    }

    static std::string SelfSid() { return "S-1-22-1-" + std::to_string(::getuid()); }

    [[nodiscard]] int Lost() const { return FLost + FLockedSaid + FReadFailures; }
    [[nodiscard]] int LockedSaid() const { return FLockedSaid; }

private:
    std::string FZevbio;
    fs::path FFolder;
    std::string FStore;
    std::mt19937 FRandom{std::random_device{}()};
    int FRuns = 0;
    int FLost = 0;
    int FLockedSaid = 0;
    int FReadFailures = 0;

public:
    [[nodiscard]] int ReadFailures() const { return FReadFailures; }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::string zevbio =
        argc > 2 ? argv[2] : (fs::absolute(argv[0]).parent_path() / "zevbio").string();
    if (!fs::exists(zevbio)) {
        std::fprintf(stderr, "zevbio not found at %s\n", zevbio.c_str());
        return 2;
    }
    const fs::path folder =
        fs::temp_directory_path() / ("zev_crash_safety_stress_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "empty.script").flush();
    ::setenv("ZEVBIO_REGISTRY", (folder / "registry.db").c_str(), 1);
    ::setenv("ZEVBIO_SIM_DATA", (folder / "data").c_str(), 1);
    ::setenv("ZEVBIO_SIM_SCRIPT", (folder / "empty.script").c_str(), 1);
    ::unsetenv("ZEVBIO_SIM_SOCKET");

    Stress stress(zevbio, folder);
    const std::string id = DatabaseId(1);
    stress.Registrations("db add", {"db", "add", "--factor", "fingerprint", "--id", id}, false,
                         rounds);
    stress.Registrations("db remove", {"db", "remove", "--id", id}, true, rounds);
    stress.Enrollment(rounds);
    stress.Crowds(std::max(1, rounds / 20), 10);
    std::printf("runs that said a store or database was locked: %d\n", stress.LockedSaid());
    std::printf("reads right after a kill that failed: %d\n", stress.ReadFailures());
    std::printf("integrity check of the store at the end: %s\n", stress.IntegrityCheck().c_str());

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return stress.Lost() == 0 ? 0 : 1;
}
