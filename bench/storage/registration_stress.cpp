// Registrations under duress, against zevbio and the simulated service: prints figures, checks
// nothing by itself.
//
//   zev_registration_stress [rounds] [path to zevbio]
//
// 1. Kills: `zevbio db add` killed with SIGKILL at a random moment of its run, again and again;
//    after each kill the registry is read as the service reads it and the registration found is
//    counted as none, whole, or cut short (a database key without all its values, or without a
//    sensor configuration naming it). Cut short should stay 0.
// 2. Races: `db add` and `db remove` of one database started together, round after round; the
//    exit statuses and the failures that name a value ("Failed to get data for ...") are counted.
//    The latter should stay 0.
// 3. A crowd: 20 `db add` of different databases at once; how many registered, how many found
//    the store busy for longer than they wait.
// 4. A store that another process keeps locked: how long `units`, `db list` and `db add` take,
//    and what `db add` says.
// Then SQLite's integrity check of the store.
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
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/platform/registry.h>
#include "spawned_run.h"

// Runs zevbio as child processes against a registry store in a temporary folder and prints what
// each scenario left there. main sets the store, data folder and script in the environment before
// the first run starts, so they must stay ahead of the scenarios. Kills and Races use one database
// id and call Clear before each round, so that Inspect judges that round alone. Crowd clears once
// and leaves its registrations for Locked and the integrity check, which run on the same store.
// The scenarios run one after another because they share it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zev::platform::RegistryAccess;
using zev::platform::RegistryKey;
using zev::platform::RegistryStatus;

constexpr const char* kDatabase = "{5A7E0C11-2B3D-4C5E-8F70-91A2B3C4D5E6}";
// The same id without braces: the database's key is named with them, while Inspect compares a
// configuration's DatabaseId with this bare form.
constexpr const char* kDatabaseBare = "5A7E0C11-2B3D-4C5E-8F70-91A2B3C4D5E6";
constexpr const char* kDatabasesKey = "SYSTEM\\CurrentControlSet\\Services\\WbioSrvc\\Databases";
// The `db add` runs here name no factor, and Inspect looks for their configuration under this key
// alone; one written elsewhere would count as NoConfiguration.
constexpr const char* kFacialConfigurations =
    "System\\CurrentControlSet\\Enum\\USB\\VID_2E5A&PID_0F1C&MI_00\\7&2A4C1D3E&0&0000\\Device "
    "Parameters\\WinBio\\Configurations";
// Inspect asks only that each of these exists under the database's key, not what it holds; one
// absent name makes the registration ValuesMissing.
const char* const kDatabaseValues[] = {"Attributes",    "AutoCreate",       "AutoName",
                                       "BiometricType", "ConnectionString", "FilePath",
                                       "Format",        "InitialSize"};
const char* const kConfigurationValues[] = {"DatabaseId",           "EngineAdapterBinary",
                                            "SensorAdapterBinary",  "SensorMode",
                                            "StorageAdapterBinary", "SystemSensor"};

double Milliseconds(Clock::duration aDuration) {
    return std::chrono::duration<double, std::milli>(aDuration).count();
}

// One zevbio run with its standard error kept in a file.
class Run : public zev::stress::SpawnedRun {
public:
    // Runs alive at the same time each need an error file of their own, as Races and Crowd give
    // them; runs that follow one another can share one.
    Run(const std::string& aZevbio, const std::vector<std::string>& aArgs,
        const std::string& aErrFile)
        : SpawnedRun(aZevbio, aArgs, {}, aErrFile) {}
};

// What the registry holds of the database, read in one state as the service reads it.
enum class Found { None, Whole, ValuesMissing, NoConfiguration };

// The first check to fail names the outcome: a key that lacks both a value and its configuration
// counts as ValuesMissing, so each round adds to exactly one count.
Found Inspect() {
    // Held until the return, so that the key and the configurations are read from one state; with
    // separate reads, a change committed between them could make a whole registration look cut
    // short.
    const zev::platform::RegistryTransaction snapshot(RegistryAccess::Read);
    RegistryKey key;
    // None stands for every status other than Ok, not only for an absent key.
    if (zev::platform::OpenKey(std::string(kDatabasesKey) + "\\" + kDatabase, RegistryAccess::Read,
                               key) != RegistryStatus::Ok) {
        return Found::None;
    }
    for (const char* value : kDatabaseValues) {
        if (!key.ValueExists(value)) {
            return Found::ValuesMissing;
        }
    }
    RegistryKey configurations;
    if (zev::platform::OpenKey(kFacialConfigurations, RegistryAccess::Read, configurations) ==
        RegistryStatus::Ok) {
        for (const std::string& name : configurations.SubKeyNames()) {
            RegistryKey configuration;
            if (zev::platform::OpenKey(configurations.Path() + "\\" + name, RegistryAccess::Read,
                                       configuration) != RegistryStatus::Ok) {
                // One that does not open is passed over, since a later one may still name the
                // database.
                continue;
            }
            bool whole = true;
            for (const char* value : kConfigurationValues) {
                whole = whole && configuration.ValueExists(value);
            }
            // Both conditions must hold in the same configuration: one that names the database but
            // lacks a value does not make the registration whole.
            if (whole && configuration.ReadString("DatabaseId") == kDatabaseBare) {
                return Found::Whole;
            }
        }
    }
    return Found::NoConfiguration;
}

// Removes the database's key and the configurations, as a clean start for the next round.
void Clear() {
    // One write transaction covers the key and the configurations. All configurations under the
    // facial key go, whichever database they name, and the delete results are ignored because
    // there may be nothing to delete.
    zev::platform::RegistryTransaction group(RegistryAccess::Write);
    (void)zev::platform::DeleteKeyTree(std::string(kDatabasesKey) + "\\" + kDatabase);
    RegistryKey configurations;
    if (zev::platform::OpenKey(kFacialConfigurations, RegistryAccess::Read, configurations) ==
        RegistryStatus::Ok) {
        for (const std::string& name : configurations.SubKeyNames()) {
            (void)zev::platform::DeleteKeyTree(configurations.Path() + "\\" + name);
        }
    }
    group.Commit();
}

void Kills(const std::string& aZevbio, const fs::path& aFolder, int aRounds) {
    const std::string err = (aFolder / "kill.err").string();
    // How long a whole registration takes, to kill within it.
    std::vector<double> durations;
    // Each timed run starts from a cleared registry, so that it measures a full registration and
    // not an add of a database that is already there.
    for (int i = 0; i < 5; ++i) {
        Clear();
        const auto start = Clock::now();
        Run run(aZevbio, {"db", "add", "--id", kDatabase}, err);
        run.Wait();
        durations.push_back(Milliseconds(Clock::now() - start));
    }
    std::sort(durations.begin(), durations.end());
    // The median, so that one slow run does not stretch the range: sorted times of 30, 31, 33, 40
    // and 90 ms give index 5 / 2 = 2, hence 33 ms.
    const double typical = durations[durations.size() / 2];
    std::mt19937 random(std::random_device{}());
    // The range reaches past the typical end so that the last steps of a run are hit too. With a
    // typical 50 ms the moments spread over 0 to 60 ms, and about one in six falls after 50.
    std::uniform_real_distribution<double> moment(0.0, 1.2 * typical);
    std::map<Found, int> found;
    int killed = 0;
    for (int i = 0; i < aRounds; ++i) {
        Clear();
        Run run(aZevbio, {"db", "add", "--id", kDatabase}, err);
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(moment(random)));
        killed += run.Kill() ? 1 : 0;
        ++found[Inspect()];
    }
    std::printf("kills: %d rounds, a db add takes %.1f ms, %d killed before their end\n", aRounds,
                typical, killed);
    std::printf(
        "  registration found: none %d, whole %d, values missing %d, no configuration %d"
        "  (cut short: %d)\n",
        found[Found::None], found[Found::Whole], found[Found::ValuesMissing],
        found[Found::NoConfiguration], found[Found::ValuesMissing] + found[Found::NoConfiguration]);
}

void Races(const std::string& aZevbio, const fs::path& aFolder, int aRounds) {
    const std::string addErr = (aFolder / "add.err").string();
    const std::string removeErr = (aFolder / "remove.err").string();
    std::map<int, int> addStatus;
    std::map<int, int> removeStatus;
    int valueFailures = 0;
    for (int i = 0; i < aRounds; ++i) {
        Clear();
        // Odd rounds start with the database registered and even ones without it, so that the
        // racing pair meets both states; of 50 rounds, 25 are of each kind.
        if (i % 2 == 1) {
            Run setUp(aZevbio, {"db", "add", "--id", kDatabase}, addErr);
            setUp.Wait();
        }
        // Both runs are started before either is waited for, which is what makes them overlap. The
        // set-up run has ended by now, so its error file can be used again.
        Run add(aZevbio, {"db", "add", "--id", kDatabase}, addErr);
        Run remove(aZevbio, {"db", "remove", "--id", kDatabase}, removeErr);
        ++addStatus[add.Wait()];
        ++removeStatus[remove.Wait()];
        for (const std::string& text : {add.Err(), remove.Err()}) {
            valueFailures += text.find("Failed to get data") != std::string::npos ? 1 : 0;
        }
        // Read only after both runs have ended. None and Whole are both proper results, depending
        // on which run came last; the other two are reported with their round.
        const Found left = Inspect();
        if (left == Found::ValuesMissing || left == Found::NoConfiguration) {
            std::printf("  round %d left a registration cut short\n", i);
        }
    }
    // The map keeps the statuses in ascending order: 48 runs with status 0 and 2 with status 1
    // give " [0] 48 [1] 2". The leading space is why the formats below have none after the colon.
    const auto histogram = [](const std::map<int, int>& aStatus) {
        std::string text;
        for (const auto& [status, count] : aStatus) {
            text += " [" + std::to_string(status) + "] " + std::to_string(count);
        }
        return text;
    };
    std::printf("races: %d rounds of db add and db remove at once\n", aRounds);
    std::printf("  db add exit statuses:%s\n", histogram(addStatus).c_str());
    std::printf("  db remove exit statuses:%s\n", histogram(removeStatus).c_str());
    std::printf("  failures naming a value: %d\n", valueFailures);
}

void Crowd(const std::string& aZevbio, const fs::path& aFolder, int aPeople) {
    Clear();
    std::vector<std::unique_ptr<Run>> runs;
    const auto start = Clock::now();
    for (int i = 0; i < aPeople; ++i) {
        char id[40];
        // The number fills the last group with leading zeros, so 7 ends in "000000000007}". The 38
        // characters and the terminating null fit the 40 bytes.
        std::snprintf(id, sizeof(id), "{5A7E0C11-2B3D-4C5E-8F70-%012d}", i);
        runs.push_back(
            std::make_unique<Run>(aZevbio, std::vector<std::string>{"db", "add", "--id", id},
                                  (aFolder / ("crowd" + std::to_string(i) + ".err")).string()));
    }
    std::map<int, int> statuses;
    int busy = 0;
    // The waits begin only once the whole crowd has been started. Their order does not matter to
    // the total time, which ends after the slowest run.
    for (const auto& run : runs) {
        ++statuses[run->Wait()];
        busy += run->Err().find("is busy") != std::string::npos ? 1 : 0;
    }
    const double took = Milliseconds(Clock::now() - start);
    std::size_t registered = 0;
    {
        const zev::platform::RegistryTransaction snapshot(RegistryAccess::Read);
        RegistryKey databases;
        if (zev::platform::OpenKey(kDatabasesKey, RegistryAccess::Read, databases) ==
            RegistryStatus::Ok) {
            // Counts every key under Databases, not just the crowd's ids; it stays 0 when that key
            // does not open.
            registered = databases.SubKeyNames().size();
        }
    }
    std::printf("crowd: %d db add at once, %.0f ms in all\n", aPeople, took);
    std::printf("  registered %zu, exit 0: %d, found the store busy: %d\n", registered, statuses[0],
                busy);
}

void Locked(const std::string& aZevbio, const fs::path& aFolder, const std::string& aStore) {
    sqlite3* holder = nullptr;
    // BEGIN EXCLUSIVE takes the lock at once, without waiting for a first write. In
    // rollback-journal mode it keeps readers out too, which is why two commands that only read are
    // timed below.
    if (sqlite3_open(aStore.c_str(), &holder) != SQLITE_OK ||
        sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::printf("locked: the store could not be locked\n");
        // SQLite usually hands out a connection even when opening fails, so it is closed on this
        // path as well; closing a null one does nothing.
        sqlite3_close(holder);
        return;
    }
    std::printf("locked: another process holds the store locked\n");
    const std::string err = (aFolder / "locked.err").string();
    const std::vector<std::vector<std::string>> commands = {
        {"units"}, {"db", "list"}, {"db", "add", "--id", kDatabase}};
    for (const auto& command : commands) {
        const auto start = Clock::now();
        Run run(aZevbio, command, err);
        const int status = run.Wait();
        std::string said = run.Err();
        // Keeps the first line only, so that each command prints as one line; without a newline,
        // find gives npos and the whole text stays.
        said = said.substr(0, said.find('\n'));
        std::string line;
        for (const auto& word : command) {
            line += (line.empty() ? "" : " ") + word;
        }
        std::printf("  %-12s %7.0f ms, exit %d%s%s\n", line.c_str(),
                    Milliseconds(Clock::now() - start), status, said.empty() ? "" : ": ",
                    said.c_str());
    }
    // Releases the lock with nothing written, so that the integrity check in main can read the
    // store.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
}

std::string IntegrityCheck(const std::string& aStore) {
    sqlite3* db = nullptr;
    std::string result = "could not be opened";
    if (sqlite3_open_v2(aStore.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* check = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
            sqlite3_step(check) == SQLITE_ROW) {
            // The text belongs to the statement and is gone once that is finalized, so it is
            // copied first. Only the first row is taken: "ok", or the first of the problems found.
            result = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        }
        // Must come before the close, because sqlite3_close refuses a connection that still has an
        // unfinalized statement.
        sqlite3_finalize(check);
    }
    sqlite3_close(db);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, which becomes one round, as do negative numbers.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 150;
    const std::string zevbio =
        argc > 2 ? argv[2] : (fs::absolute(argv[0]).parent_path() / "zevbio").string();
    if (!fs::exists(zevbio)) {
        std::fprintf(stderr, "zevbio not found at %s\n", zevbio.c_str());
        return 2;
    }
    // The process id keeps two stress runs at the same time from sharing a store.
    const fs::path folder =
        fs::temp_directory_path() / ("zev_registration_stress_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string store = (folder / "registry.db").string();
    // The temporary stream creates the empty script and closes it at the end of this statement,
    // before any run could read it.
    std::ofstream(folder / "empty.script").flush();
    ::setenv("ZEVBIO_REGISTRY", store.c_str(), 1);
    ::setenv("ZEVBIO_SIM_DATA", (folder / "data").c_str(), 1);
    ::setenv("ZEVBIO_SIM_SCRIPT", (folder / "empty.script").c_str(), 1);
    ::unsetenv("ZEVBIO_SIM_SOCKET");

    Kills(zevbio, folder, rounds);
    // Each race round takes two or three runs, so a third of the rounds is played: 150 give 50,
    // while 1 or 2 would give 0 and are raised to 1.
    Races(zevbio, folder, std::max(1, rounds / 3));
    Crowd(zevbio, folder, 20);
    Locked(zevbio, folder, store);
    std::printf("integrity check of the store: %s\n", IntegrityCheck(store).c_str());

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    // The figures do not affect the exit status; only a zevbio that is not found ends the program
    // with 2.
    return 0;
}
