// The service's front: its life, the sensor script and the state the script resets. The
// jobs behind it live beside it: the scene (sim_scene.cpp) and its presence monitors
// (sim_presence.cpp), sessions and completions (sim_sessions.cpp), requests
// (sim_requests.cpp), units and identities (sim_units.cpp), faults (sim_faults.cpp).
#include "simulator/sim_service.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <zevBiometrics/platform/environment.h>
#include <zevBiometrics/platform/security.h>
#include "simulator/sim_files.h"
#include "simulator/sim_registry.h"
#include "simulator/sim_replay.h"
#include "simulator/sim_service_detail.h"

namespace zev::sim {

using namespace detail;

std::string DataFolder() {
    // A variable that is set but empty counts as unset here, so both cases end in the per-user
    // state folder.
    if (auto data = platform::EnvironmentValue("ZEVBIO_SIM_DATA"); data && !data->empty()) {
        return *std::move(data);
    }
    return platform::UserStateFolder("zevbio/sim");
}

ServiceOptions OptionsFromEnvironment() {
    ServiceOptions options;
    options.dataFolder = DataFolder();
    // Being set is enough: even an empty value makes haveScript true, and the constructor then
    // tries to read that path and leaves the demo out. The socket and camera paths below differ,
    // since the constructor takes an empty one as not asked for.
    if (auto script = platform::EnvironmentValue("ZEVBIO_SIM_SCRIPT")) {
        options.haveScript = true;
        options.scriptPath = *std::move(script);
    }
    if (auto socket = platform::EnvironmentValue("ZEVBIO_SIM_SOCKET")) {
        options.socketPath = *std::move(socket);
    }
    if (auto camera = platform::EnvironmentValue("ZEVBIO_SIM_CAMERA")) {
        options.cameraPath = *std::move(camera);
    }
    return options;
}

// ---------------------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------------------

Service::Service(const ServiceOptions& options)
    : selfSid_(platform::CurrentUserSid()), dataFolder_(options.dataFolder) {
    // Catalogue and units come before the script, because Execute checks the script's lines
    // against both. The handle count is set before any thread or control channel exists.
    MakeCatalogue();
    units_.SetDefaults();
    sessions_.CountFrom(options.firstHandle);

    if (options.haveScript) {
        std::string text;
        std::string reply;
        // A script that cannot be read or is refused only costs a message on stderr: construction
        // goes on, and the demo is not queued in its place.
        if (const std::string error = ReadScriptFile(options.scriptPath, text); !error.empty()) {
            std::fprintf(stderr, "winbio.dll (simulated): %s; the sensor stays idle\n",
                         error.c_str());
        } else if (Execute(text, reply) != S_OK) {
            std::fprintf(stderr, "winbio.dll (simulated): script '%s' refused: %s\n",
                         options.scriptPath.c_str(), reply.c_str());
        }
    } else if (options.cameraPath.empty()) {
        Lock lock(mutex_);
        scene_.QueueDemo();
    }

    // The camera is opened when a monitor or a request first needs it, as a sensor's camera
    // is turned on only while somebody uses it.
    cameraPath_ = options.cameraPath;
    // Started after the script or the demo is queued, so the thread finds the opening scene
    // complete. cameraPath_ is written just before without the lock, which works because this
    // thread does not exist yet.
    sceneThread_ = std::thread([this] { SceneLoop(); });

    if (!options.socketPath.empty()) {
        std::string error;
        // The callback keeps a bare this, so the channel must end before the service does. The
        // HRESULT of Execute is dropped because the reply carries the outcome as text; number
        // becomes the first line number, so a bad line passed with 7 is answered "ERR 7: ...".
        control_ = ControlChannel::Start(
            options.socketPath,
            [this](const std::string& line, unsigned number) {
                std::string reply;
                Execute(line, reply, number);
                return reply;
            },
            error);
        if (!control_) {
            std::fprintf(stderr, "winbio.dll (simulated): no control socket: %s\n", error.c_str());
        }
    }
}

Service::~Service() {
    camera_.reset();  // it runs script lines: it goes before anything they touch
    // Done before mutex_ is taken below, because the channel's callback enters Execute, which
    // locks the same mutex.
    control_.reset();
    std::vector<std::shared_ptr<Deliverer>> deliverers;
    {
        Lock lock(mutex_);
        // Set under the mutex, so that a thread testing it under the same lock before it waits
        // cannot miss the wake-up that follows.
        stopping_ = true;
        // The deliverers are moved out under the lock but destroyed at the end without it: joining
        // a delivery thread that itself wants mutex_ would never finish if the lock were still
        // held.
        deliverers = sessions_.TakeAll();
        waiting_.clear();
    }
    cv_.notify_all();
    if (sceneThread_.joinable()) {
        sceneThread_.join();
    }
    deliverers.clear();  // joins every delivery thread
}

// ---------------------------------------------------------------------------------------------
// The sensor script
// ---------------------------------------------------------------------------------------------

HRESULT Service::Execute(const std::string& text, std::string& reply, unsigned firstLine,
                         bool live) {
    // A text passes through three stages: parse every line without the lock, validate every
    // command against copies, then apply them in order. E_INVALIDARG comes from the first two
    // stages, E_FAIL from the third.
    std::vector<std::pair<unsigned, Command>> commands;
    unsigned number = firstLine;
    for (const auto line : SplitLines(text)) {
        auto parsed = ParseLine(line);
        if (!parsed.Ok()) {
            reply = "ERR " + std::to_string(number) + ": " + parsed.error;
            return E_INVALIDARG;
        }
        if (parsed.command) {
            parsed.command->live = live;
            commands.emplace_back(number, std::move(*parsed.command));
        }
        // Blank and comment lines yield no command but are still counted, so with firstLine 1 an
        // error on the third line of the text reads "ERR 3: ..." whatever stands above it.
        ++number;
    }

    // Held from the first copy to the last Apply, so that no other thread can change the state
    // between the check of a command and its effect.
    Lock lock(mutex_);
    // Check the whole text against copies first, so that a refused text changes nothing.
    Projection projection = scene_.Projected();
    std::vector<WINBIO_UNIT_ID> unitIds;
    for (const auto& unit : units_.List()) {
        unitIds.push_back(unit.id);
    }
    // The next id is copied too, so that a text can name units it adds itself: if the next id is
    // 5, UNIT ADD followed by UNIT REMOVE 5 passes the check.
    WINBIO_UNIT_ID nextUnit = units_.NextId();
    std::set<GuidBytes> scriptDatabases;
    for (const auto& info : scriptDatabases_->Databases()) {
        scriptDatabases.insert(info.id);
    }
    for (const auto& [line, command] : commands) {
        const std::string error = Validate(command, projection, unitIds, nextUnit, scriptDatabases);
        if (!error.empty()) {
            reply = "ERR " + std::to_string(line) + ": " + error;
            return E_INVALIDARG;
        }
    }
    // The last command with a text of its own, such as STATS, decides the reply; "OK" stands when
    // none has one.
    reply = "OK";
    for (const auto& [line, command] : commands) {
        const std::string result = Apply(command);
        if (result.rfind("ERR", 0) == 0) {
            reply = "ERR " + std::to_string(line) + ": " + result.substr(4);
            lock.unlock();
            cv_.notify_all();
            return E_FAIL;
        }
        if (!result.empty()) {
            reply = result;
        }
    }
    // Unlocked first: the scene's thread, woken, would otherwise wait once more for the lock.
    lock.unlock();
    cv_.notify_all();
    return S_OK;
}

// Checks one command and then moves the copies on as Apply would move the real state, so that the
// next command is judged by what the earlier ones will have done. A change to what Apply does to
// units or script databases needs its match here.
std::string Service::Validate(const Command& command, Projection& projection,
                              std::vector<WINBIO_UNIT_ID>& unitIds, WINBIO_UNIT_ID& nextUnit,
                              std::set<GuidBytes>& scriptDatabases) {
    if (std::string error = Scene::Check(command, projection); !error.empty()) {
        return error;
    }
    switch (command.kind) {
        case CommandKind::Reset:
        case CommandKind::UnitsDefault:
            // RESET shares the unit handling of the default units and also drops the script's
            // databases. The new units take fresh ids: with nextUnit 5 and three default units the
            // list becomes 5, 6, 7 and nextUnit 8.
            if (command.kind == CommandKind::Reset) {
                scriptDatabases.clear();
            }
            unitIds.clear();
            for (std::size_t i = 0; i < Units::DefaultCount(); ++i) {
                unitIds.push_back(nextUnit++);
            }
            break;
        case CommandKind::UnitsNone:
            unitIds.clear();
            break;
        case CommandKind::UnitAdd:
            unitIds.push_back(nextUnit++);
            break;
        case CommandKind::UnitRemove: {
            const auto it = std::find(unitIds.begin(), unitIds.end(), command.unitId);
            if (it == unitIds.end()) {
                return "no unit " + std::to_string(command.unitId);
            }
            unitIds.erase(it);
            break;
        }
        case CommandKind::DatabaseAdd: {
            // The set also holds databases added earlier in the same text, so a GUID added twice
            // there is refused. From the catalogue only system databases count as taken.
            bool taken = scriptDatabases.count(command.guid) != 0;
            for (const auto& info : catalogue_->List(WINBIO_TYPE_ANY)) {
                taken = taken || (info.id == command.guid && info.system);
            }
            if (taken) {
                return "database " + GuidText(command.guid) + " exists already";
            }
            scriptDatabases.insert(command.guid);
            break;
        }
        case CommandKind::DatabaseRemove:
            // Looks only in the script's own set, so a system database cannot be removed this way.
            if (scriptDatabases.erase(command.guid) == 0) {
                return "no database " + GuidText(command.guid) + " was added by DATABASE ADD";
            }
            break;
        case CommandKind::Enroll:
        case CommandKind::Unenroll:
            if (command.identity.kind == SimIdentity::Kind::Unknown) {
                return "cannot enroll UNKNOWN";
            }
            break;
        case CommandKind::Touch: {
            if (std::find(unitIds.begin(), unitIds.end(), command.unitId) == unitIds.end()) {
                return "no unit " + std::to_string(command.unitId);
            }
            // A unit added earlier in the same text is in unitIds but not yet in units_, hence the
            // test for null before its factor is read.
            const Unit* unit = units_.Find(command.unitId);
            if (unit != nullptr && unit->factor != WINBIO_TYPE_FINGERPRINT) {
                return "unit " + std::to_string(command.unitId) + " is not a fingerprint unit";
            }
            break;
        }
        default:
            break;
    }
    return {};
}

// Runs with mutex_ held by Execute. An empty result means done, a text beginning with "ERR " means
// failure, and anything else becomes the reply.
std::string Service::Apply(const Command& command) {
    if (IsSceneCommand(command.kind)) {
        if (command.kind == CommandKind::Demo) {
            // The demo replaces what is queued, whereas other scene commands join the end of the
            // queue.
            ResetScene();
            scene_.QueueDemo();
        } else {
            scene_.Queue(command);
        }
        return {};
    }
    switch (command.kind) {
        case CommandKind::Enroll:
        case CommandKind::Unenroll:
            return ApplyEnrollment(command);
        case CommandKind::UnitsNone:
            ReplaceUnits(false);
            break;
        case CommandKind::UnitsDefault:
            ReplaceUnits(true);
            break;
        case CommandKind::UnitAdd:
            NotifyUnitChange(WINBIO_OPERATION_UNIT_ARRIVAL,
                             units_.Add(command.factor, command.deviceInstanceId));
            break;
        case CommandKind::UnitRemove:
            // The unit is gone from the list before the removal is announced and the requests on
            // removed units are ended.
            units_.Remove(command.unitId);
            NotifyUnitChange(WINBIO_OPERATION_UNIT_REMOVAL, command.unitId);
            EndRequestsOfRemovedUnits();
            break;
        case CommandKind::DatabaseAdd:
            scriptDatabases_->Add(command.guid, command.factor);
            break;
        case CommandKind::DatabaseRemove:
            scriptDatabases_->Remove(command.guid);
            catalogue_->Forget(command.guid);
            break;
        case CommandKind::Fail:
            faults_.Arm(command.function, command.status, command.count);
            break;
        case CommandKind::FailCompletion:
            faults_.ArmCompletion(command.operation, command.status, command.count);
            break;
        case CommandKind::Captures:
            enrollCaptures_ = command.count;
            break;
        case CommandKind::FocusLost:
        case CommandKind::FocusGained:
            windowFocus_ = command.kind == CommandKind::FocusGained;
            break;
        case CommandKind::AccountUser:
        case CommandKind::AccountSystem:
            systemAccount_ = command.kind == CommandKind::AccountSystem;
            break;
        case CommandKind::Reset:
            ResetState();
            break;
        case CommandKind::Stats:
            return StatsLine();
        case CommandKind::Replay:
            if (std::string error = StartReplay(command.path); !error.empty()) {
                return "ERR " + error;
            }
            break;
        default:
            break;
    }
    return {};
}

std::string Service::ApplyEnrollment(const Command& command) {
    HRESULT status = S_OK;
    Database* db = catalogue_->System(command.factor, status);
    if (db == nullptr) {
        // Eight hex digits and the closing zero fit in twelve characters; E_FAIL, for instance, is
        // shown as 0x80004005.
        char code[12];
        std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(status));
        return "ERR the " + std::string(FactorName(command.factor)) +
               " system database cannot be opened (0x" + code + ")";
    }
    if (command.kind == CommandKind::Enroll) {
        bool isNew = false;
        status = db->Add(TemplateRecord{command.identity, command.subFactor}, isNew);
    } else {
        status = db->Remove(command.identity, command.subFactor);
        // Removing an enrollment that does not exist counts as success, so a script can repeat
        // UNENROLL without an error.
        if (status == WINBIO_E_DATABASE_NO_SUCH_RECORD) {
            status = S_OK;  // already gone
        }
    }
    if (status != S_OK) {
        return "ERR the database file cannot be written";
    }
    return {};
}

void Service::ResetScene() {
    scene_.Reset();
    // Each session remembers faces it has shown; these belong to the scene just dropped, so they
    // are forgotten with it.
    for (auto& [handle, session] : sessions_) {
        session->shownFaces.clear();
    }
}

void Service::ResetState() {
    ResetScene();
    faults_.Clear();
    enrollCaptures_ = 4;
    windowFocus_ = true;
    systemAccount_ = false;
    focusAcquired_ = false;
    for (const auto& info : scriptDatabases_->Databases()) {
        scriptDatabases_->Remove(info.id);
    }
    // The folder is read from the environment again, so a changed ZEVBIO_SIM_DATA takes effect at
    // a reset, and it replaces the folder given in the options.
    dataFolder_ = DataFolder();
    MakeCatalogue();
    ReplaceUnits(true);
}

std::string Service::StatsLine() const {
    auto stats = memory_.Stats();
    const auto replayed = ReplayMemoryStats();  // a replay's blocks count as the service's
    stats.outstanding += replayed.outstanding;
    stats.allocated += replayed.allocated;
    stats.freed += replayed.freed;
    std::size_t monitors = 0;
    for (const auto& [handle, session] : sessions_) {
        monitors += session->monitoring ? 1u : 0u;
    }
    // Built while Execute holds mutex_, so the counts of sessions, queue and waiting requests
    // belong to one moment. The replay text is joined on without a space, so any separator has to
    // come from ReplayStatsText.
    return "outstanding=" + std::to_string(stats.outstanding) +
           " allocated=" + std::to_string(stats.allocated) +
           " freed=" + std::to_string(stats.freed) +
           " sessions=" + std::to_string(sessions_.size()) +
           " monitors=" + std::to_string(monitors) + " queued=" + std::to_string(scene_.Queued()) +
           " waiting=" + std::to_string(waiting_.size()) +
           " dropped=" + std::to_string(scene_.Dropped() + droppedEvents_) +
           (HasFocus() ? " focus=gained" : " focus=lost") +
           " held=" + std::to_string(HeldForFocus()) + ReplayStatsText();
}

std::optional<HRESULT> Service::TakeFault(const char* function) {
    // Without an armed call fault the mutex is not touched. This test only says that some fault is
    // armed; Take decides under the lock whether one is left for this function, as another thread
    // may have used it up meanwhile.
    if (!faults_.CallsArmed()) {
        return std::nullopt;
    }
    Lock lock(mutex_);
    return faults_.Take(function);
}

}  // namespace zev::sim
