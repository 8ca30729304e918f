#include "simulator/sim_service.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "platform/environment.h"
#include "platform/security.h"
#include "platform/text.h"
#include "simulator/sim_files.h"
#include "simulator/sim_registry.h"
#include "simulator/sim_sample.h"

namespace zev::sim {

namespace {

using Clock = std::chrono::steady_clock;

// The pause after a loop round that took no time and reached nobody.
constexpr auto kIdleRound = std::chrono::milliseconds(1);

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

// The scene played when no script is named: a face arrives, is told it is too far, is
// recognized as the process user and leaves, every few seconds.
constexpr const char* kDemoScene =
    "SLEEP 1500\n"
    "ARRIVE 1\n"
    "SLEEP 800\n"
    "TRACK 1 FACE_TOO_FAR\n"
    "SLEEP 800\n"
    "RECOGNIZE 1 SELF\n"
    "SLEEP 1500\n"
    "DEPART 1\n";

struct DefaultUnit {
    WINBIO_BIOMETRIC_TYPE factor;
    const char* deviceInstanceId;
};

constexpr DefaultUnit kDefaultUnits[] = {
    {WINBIO_TYPE_FACIAL_FEATURES, "USB\\VID_2E5A&PID_0F1C&MI_00\\7&2A4C1D3E&0&0000"},
    {WINBIO_TYPE_FINGERPRINT, "USB\\VID_2E5A&PID_0B07\\5E1A3F9C7D21"},
};

bool IsSingleFactor(WINBIO_BIOMETRIC_TYPE factor) {
    return factor != 0 && (factor & (factor - 1)) == 0 &&
           (factor & WINBIO_STANDARD_TYPE_MASK) != 0 && factor != WINBIO_TYPE_MULTIPLE;
}

void CopyText(const std::string& text, WINBIO_STRING& out) {
    const std::u16string wide = platform::Utf8ToUtf16(text);
    const std::size_t n = std::min<std::size_t>(wide.size(), WINBIO_MAX_STRING_LEN - 1);
    std::copy_n(wide.begin(), n, out);
    out[n] = u'\0';
}

GUID ToGuid(const GuidBytes& bytes) {
    GUID guid{};
    static_assert(sizeof(GUID) == 16);
    std::memcpy(&guid, bytes.data(), sizeof guid);
    return guid;
}

GuidBytes FromGuid(const GUID& guid) {
    GuidBytes bytes{};
    std::memcpy(bytes.data(), &guid, bytes.size());
    return bytes;
}

const char* FactorName(WINBIO_BIOMETRIC_TYPE factor) {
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

}  // namespace

std::string DataFolder() {
    if (auto data = platform::EnvironmentValue("ZEVBIO_SIM_DATA"); data && !data->empty()) {
        return *std::move(data);
    }
    return platform::UserStateFolder("zevbio/sim");
}

ServiceOptions OptionsFromEnvironment() {
    ServiceOptions options;
    options.dataFolder = DataFolder();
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
    MakeCatalogue();
    SetDefaultUnits();

    if (options.haveScript) {
        std::string text;
        std::string reply;
        if (const std::string error = ReadScriptFile(options.scriptPath, text); !error.empty()) {
            std::fprintf(stderr, "winbio.dll (simulated): %s; the sensor stays idle\n",
                         error.c_str());
        } else if (Execute(text, reply) != S_OK) {
            std::fprintf(stderr, "winbio.dll (simulated): script '%s' refused: %s\n",
                         options.scriptPath.c_str(), reply.c_str());
        }
    } else if (options.cameraPath.empty()) {
        Lock lock(mutex_);
        QueueDemo();
    }

    scene_ = std::thread([this] { SceneLoop(); });
    if (!options.cameraPath.empty()) {
        StartCamera(options.cameraPath);
    }

    if (!options.socketPath.empty()) {
        std::string error;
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
    control_.reset();
    std::vector<std::shared_ptr<Deliverer>> deliverers;
    {
        Lock lock(mutex_);
        stopping_ = true;
        for (auto& [handle, session] : sessions_) {
            if (session->deliverer) {
                deliverers.push_back(session->deliverer);
            }
        }
        sessions_.clear();
        waiting_.clear();
        deliverers.insert(deliverers.end(), retired_.begin(), retired_.end());
        retired_.clear();
    }
    cv_.notify_all();
    if (scene_.joinable()) {
        scene_.join();
    }
    deliverers.clear();  // joins every delivery thread
}

// ---------------------------------------------------------------------------------------------
// The sensor script
// ---------------------------------------------------------------------------------------------

HRESULT Service::Execute(const std::string& text, std::string& reply, unsigned firstLine) {
    std::vector<std::pair<unsigned, Command>> commands;
    unsigned number = firstLine;
    for (const auto line : SplitLines(text)) {
        auto parsed = ParseLine(line);
        if (!parsed.Ok()) {
            reply = "ERR " + std::to_string(number) + ": " + parsed.error;
            return E_INVALIDARG;
        }
        if (parsed.command) {
            commands.emplace_back(number, std::move(*parsed.command));
        }
        ++number;
    }

    Lock lock(mutex_);
    // Check the whole text against copies first, so that a refused text changes nothing.
    Projection projection = projection_;
    std::vector<WINBIO_UNIT_ID> unitIds;
    for (const auto& unit : units_) {
        unitIds.push_back(unit.id);
    }
    WINBIO_UNIT_ID nextUnit = nextUnitId_;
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
    reply = "OK";
    for (const auto& [line, command] : commands) {
        const std::string result = Apply(command, lock);
        if (result.rfind("ERR", 0) == 0) {
            reply = "ERR " + std::to_string(line) + ": " + result.substr(4);
            cv_.notify_all();
            return E_FAIL;
        }
        if (!result.empty()) {
            reply = result;
        }
    }
    cv_.notify_all();
    return S_OK;
}

std::string Service::Validate(const Command& c, Projection& projection,
                              std::vector<WINBIO_UNIT_ID>& unitIds, WINBIO_UNIT_ID& nextUnit,
                              std::set<GuidBytes>& scriptDatabases) {
    auto inView = [&](std::uint64_t track) { return projection.inView.count(track) != 0; };
    auto notInView = [](std::uint64_t track) {
        return "track " + std::to_string(track) + " is not in view (ARRIVE " +
               std::to_string(track) + " first)";
    };
    switch (c.kind) {
        case CommandKind::Arrive:
            if (inView(c.track)) {
                return "track " + std::to_string(c.track) + " is already in view";
            }
            projection.inView[c.track] = false;
            break;
        case CommandKind::Track:
        case CommandKind::Depart:
            if (!inView(c.track)) {
                return notInView(c.track);
            }
            if (c.kind == CommandKind::Depart) {
                projection.inView.erase(c.track);
            }
            break;
        case CommandKind::Recognize:
            if (!inView(c.track)) {
                return notInView(c.track);
            }
            if (projection.inView[c.track]) {
                return "track " + std::to_string(c.track) + " was already recognized";
            }
            projection.inView[c.track] = true;
            break;
        case CommandKind::UpdateAll:
            for (const auto track : c.tracks) {
                if (!inView(track)) {
                    return notInView(track);
                }
            }
            break;
        case CommandKind::Loop:
            if (!projection.inView.empty()) {
                return "LOOP with track " + std::to_string(projection.inView.begin()->first) +
                       " still in view: DEPART every face first";
            }
            break;
        case CommandKind::Demo:
            projection.inView.clear();
            break;
        case CommandKind::Reset:
        case CommandKind::UnitsDefault:
            if (c.kind == CommandKind::Reset) {
                projection.inView.clear();
                scriptDatabases.clear();
            }
            unitIds.clear();
            for (std::size_t i = 0; i < std::size(kDefaultUnits); ++i) {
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
            const auto it = std::find(unitIds.begin(), unitIds.end(), c.unitId);
            if (it == unitIds.end()) {
                return "no unit " + std::to_string(c.unitId);
            }
            unitIds.erase(it);
            break;
        }
        case CommandKind::DatabaseAdd: {
            bool taken = scriptDatabases.count(c.guid) != 0;
            for (const auto& info : catalogue_->List(WINBIO_TYPE_ANY)) {
                taken = taken || (info.id == c.guid && info.system);
            }
            if (taken) {
                return "database " + GuidText(c.guid) + " exists already";
            }
            scriptDatabases.insert(c.guid);
            break;
        }
        case CommandKind::DatabaseRemove:
            if (scriptDatabases.erase(c.guid) == 0) {
                return "no database " + GuidText(c.guid) + " was added by DATABASE ADD";
            }
            break;
        case CommandKind::Enroll:
        case CommandKind::Unenroll:
            if (c.identity.kind == SimIdentity::Kind::Unknown) {
                return "cannot enroll UNKNOWN";
            }
            break;
        case CommandKind::Touch: {
            if (std::find(unitIds.begin(), unitIds.end(), c.unitId) == unitIds.end()) {
                return "no unit " + std::to_string(c.unitId);
            }
            const Unit* unit = FindUnit(c.unitId);
            if (unit != nullptr && unit->factor != WINBIO_TYPE_FINGERPRINT) {
                return "unit " + std::to_string(c.unitId) + " is not a fingerprint unit";
            }
            break;
        }
        default:
            break;
    }
    return {};
}

std::string Service::Apply(const Command& c, Lock& lock) {
    (void)lock;
    if (IsSceneCommand(c.kind)) {
        switch (c.kind) {
            case CommandKind::Loop:
                // LOOP n plays what was queued since the last LOOP n times in all.
                loopBody_ = std::move(program_);
                program_.clear();
                loopForever_ = c.count == 0;
                refillsLeft_ = loopForever_ ? 0 : c.count - 1;
                looping_ = !loopBody_.empty() && (loopForever_ || refillsLeft_ > 0);
                break;
            case CommandKind::Demo:
                ResetScene();
                QueueDemo();
                break;
            default:
                queue_.push_back(c);
                program_.push_back(c);
                switch (c.kind) {
                    case CommandKind::Arrive:
                        projection_.inView[c.track] = false;
                        break;
                    case CommandKind::Recognize:
                        projection_.inView[c.track] = true;
                        break;
                    case CommandKind::Depart:
                        projection_.inView.erase(c.track);
                        break;
                    default:
                        break;
                }
                break;
        }
        return {};
    }
    switch (c.kind) {
        case CommandKind::Enroll:
        case CommandKind::Unenroll: {
            HRESULT status = S_OK;
            Database* db = catalogue_->System(c.factor, status);
            if (db == nullptr) {
                return "ERR the " + std::string(FactorName(c.factor)) +
                       " system database cannot be opened (0x" +
                       [&] {
                           char buffer[12];
                           std::snprintf(buffer, sizeof buffer, "%08X",
                                         static_cast<unsigned>(status));
                           return std::string(buffer);
                       }() +
                       ")";
            }
            if (c.kind == CommandKind::Enroll) {
                bool isNew = false;
                status = db->Add(TemplateRecord{c.identity, c.subFactor}, isNew);
            } else {
                status = db->Remove(c.identity, c.subFactor);
                if (status == WINBIO_E_DATABASE_NO_SUCH_RECORD) {
                    status = S_OK;  // already gone
                }
            }
            if (status != S_OK) {
                return "ERR the database file cannot be written";
            }
            break;
        }
        case CommandKind::UnitsNone:
            for (const auto& unit : units_) {
                NotifyUnitChange(WINBIO_OPERATION_UNIT_REMOVAL, unit.id);
            }
            units_.clear();
            EndRequestsOfRemovedUnits();
            break;
        case CommandKind::UnitsDefault:
            for (const auto& unit : units_) {
                NotifyUnitChange(WINBIO_OPERATION_UNIT_REMOVAL, unit.id);
            }
            units_.clear();
            EndRequestsOfRemovedUnits();
            SetDefaultUnits();
            for (const auto& unit : units_) {
                NotifyUnitChange(WINBIO_OPERATION_UNIT_ARRIVAL, unit.id);
            }
            break;
        case CommandKind::UnitAdd:
            units_.push_back(Unit{nextUnitId_++, c.factor, c.deviceInstanceId});
            EnsureConfigurationsKey(c.deviceInstanceId);
            NotifyUnitChange(WINBIO_OPERATION_UNIT_ARRIVAL, units_.back().id);
            break;
        case CommandKind::UnitRemove:
            std::erase_if(units_, [&](const Unit& unit) { return unit.id == c.unitId; });
            NotifyUnitChange(WINBIO_OPERATION_UNIT_REMOVAL, c.unitId);
            EndRequestsOfRemovedUnits();
            break;
        case CommandKind::DatabaseAdd:
            scriptDatabases_->Add(c.guid, c.factor);
            break;
        case CommandKind::DatabaseRemove:
            scriptDatabases_->Remove(c.guid);
            catalogue_->Forget(c.guid);
            break;
        case CommandKind::Fail:
            faults_[c.function] = Fault{c.status, c.count};
            break;
        case CommandKind::FailCompletion:
            completionFaults_[c.operation] = Fault{c.status, c.count};
            break;
        case CommandKind::Captures:
            enrollCaptures_ = c.count;
            break;
        case CommandKind::Reset:
            ResetState();
            break;
        case CommandKind::Stats:
            return StatsLine();
        default:
            break;
    }
    return {};
}

void Service::QueueDemo() {
    for (const auto line : SplitLines(kDemoScene)) {
        auto parsed = ParseLine(line);
        if (parsed.command) {
            queue_.push_back(*parsed.command);
            program_.push_back(*parsed.command);
        }
    }
    loopBody_ = std::move(program_);
    program_.clear();
    looping_ = true;
    loopForever_ = true;
    refillsLeft_ = 0;
}

void Service::ResetScene() {
    queue_.clear();
    program_.clear();
    loopBody_.clear();
    looping_ = false;
    loopForever_ = false;
    refillsLeft_ = 0;
    projection_ = Projection{};
    faces_.clear();
    for (auto& [handle, session] : sessions_) {
        session->shownFaces.clear();
    }
    sleepUntil_.reset();
    roundBusy_ = false;
    roundPauseUntil_.reset();
}

void Service::ResetState() {
    ResetScene();
    faults_.clear();
    completionFaults_.clear();
    enrollCaptures_ = 4;
    for (const auto& info : scriptDatabases_->Databases()) {
        scriptDatabases_->Remove(info.id);
    }
    dataFolder_ = DataFolder();
    MakeCatalogue();
    for (const auto& unit : units_) {
        NotifyUnitChange(WINBIO_OPERATION_UNIT_REMOVAL, unit.id);
    }
    units_.clear();
    EndRequestsOfRemovedUnits();
    SetDefaultUnits();
    for (const auto& unit : units_) {
        NotifyUnitChange(WINBIO_OPERATION_UNIT_ARRIVAL, unit.id);
    }
}

std::string Service::StatsLine() const {
    const auto stats = memory_.Stats();
    std::size_t monitors = 0;
    for (const auto& [handle, session] : sessions_) {
        monitors += session->monitoring ? 1u : 0u;
    }
    return "outstanding=" + std::to_string(stats.outstanding) +
           " allocated=" + std::to_string(stats.allocated) +
           " freed=" + std::to_string(stats.freed) +
           " sessions=" + std::to_string(sessions_.size()) +
           " monitors=" + std::to_string(monitors) + " queued=" + std::to_string(queue_.size()) +
           " waiting=" + std::to_string(waiting_.size()) +
           " dropped=" + std::to_string(droppedChanges_);
}

std::optional<HRESULT> Service::TakeFault(const char* function) {
    Lock lock(mutex_);
    const auto it = faults_.find(function);
    if (it == faults_.end()) {
        return std::nullopt;
    }
    const HRESULT status = it->second.status;
    if (--it->second.count == 0) {
        faults_.erase(it);
    }
    return status;
}

std::optional<HRESULT> Service::TakeCompletionFault(WINBIO_OPERATION_TYPE operation) {
    const auto it = completionFaults_.find(operation);
    if (it == completionFaults_.end()) {
        return std::nullopt;
    }
    const HRESULT status = it->second.status;
    if (--it->second.count == 0) {
        completionFaults_.erase(it);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Units, sessions, identities
// ---------------------------------------------------------------------------------------------

void Service::SetDefaultUnits() {
    units_.clear();
    // New ids also when the units come back: a unit that reappears is a new unit.
    for (const auto& unit : kDefaultUnits) {
        units_.push_back(Unit{nextUnitId_++, unit.factor, unit.deviceInstanceId});
        EnsureConfigurationsKey(unit.deviceInstanceId);
    }
}

void Service::MakeCatalogue() {
    catalogue_ = std::make_unique<DatabaseCatalogue>(dataFolder_, selfSid_);
    scriptDatabases_ = std::make_shared<ScriptDatabaseSource>(dataFolder_);
    catalogue_->AddSource(scriptDatabases_);
    catalogue_->AddSource(std::make_shared<RegistryDatabaseSource>(dataFolder_));
}

const Service::Unit* Service::FindUnit(WINBIO_UNIT_ID id) const {
    for (const auto& unit : units_) {
        if (unit.id == id) {
            return &unit;
        }
    }
    return nullptr;
}

const Service::Unit* Service::FirstFacialUnit() const {
    for (const auto& unit : units_) {
        if (unit.factor == WINBIO_TYPE_FACIAL_FEATURES) {
            return &unit;
        }
    }
    return nullptr;
}

bool Service::SessionHasUnit(const Session& s, WINBIO_UNIT_ID id) const {
    const Unit* unit = FindUnit(id);
    if (unit == nullptr || unit->factor != s.factor) {
        return false;
    }
    return s.units.empty() || std::find(s.units.begin(), s.units.end(), id) != s.units.end();
}

WINBIO_UNIT_ID Service::CaptureUnit(const Session& s) const {
    for (const auto& unit : units_) {
        if (SessionHasUnit(s, unit.id)) {
            return unit.id;
        }
    }
    return 0;
}

std::shared_ptr<Service::Session> Service::FindSession(WINBIO_SESSION_HANDLE handle,
                                                       HRESULT& status, bool allowFramework) {
    const auto it = sessions_.find(handle);
    if (it == sessions_.end()) {
        status = E_HANDLE;
        return nullptr;
    }
    if ((it->second->kind == Kind::Framework) != allowFramework) {
        status = WINBIO_E_INCORRECT_SESSION_TYPE;
        return nullptr;
    }
    status = S_OK;
    return it->second;
}

Database* Service::SessionDatabase(const Session& s, HRESULT& status) {
    return catalogue_->Find(s.database, status);
}

void Service::FillUnitSchema(const Unit& unit, WINBIO_UNIT_SCHEMA& schema) const {
    schema.UnitId = unit.id;
    schema.PoolType = WINBIO_POOL_SYSTEM;
    schema.BiometricFactor = unit.factor;
    schema.SensorSubType = unit.factor == WINBIO_TYPE_FINGERPRINT ? WINBIO_FP_SENSOR_SUBTYPE_TOUCH
                                                                  : WINBIO_SENSOR_SUBTYPE_UNKNOWN;
    schema.Capabilities = WINBIO_CAPABILITY_SENSOR | WINBIO_CAPABILITY_MATCHING |
                          WINBIO_CAPABILITY_DATABASE | WINBIO_CAPABILITY_PROCESSING |
                          WINBIO_CAPABILITY_VIRTUAL_SENSOR;
    CopyText(unit.deviceInstanceId, schema.DeviceInstanceId);
    CopyText(std::string("Simulated ") + FactorName(unit.factor) + " sensor", schema.Description);
    CopyText("zevBiometrics", schema.Manufacturer);
    CopyText(unit.factor == WINBIO_TYPE_FACIAL_FEATURES ? "SimFace 1" : "SimSensor 1",
             schema.Model);
    CopyText("SIM-" + std::to_string(unit.id), schema.SerialNumber);
    schema.FirmwareVersion = {1, 0};
}

std::optional<SimIdentity> Service::ToSimIdentity(const WINBIO_IDENTITY& identity) const {
    SimIdentity out;
    switch (identity.Type) {
        case WINBIO_ID_TYPE_SID: {
            const ULONG size = identity.Value.AccountSid.Size;
            if (size == 0 || size > SECURITY_MAX_SID_SIZE) {
                return std::nullopt;
            }
            const std::size_t length = platform::SidLength(identity.Value.AccountSid.Data, size);
            if (length == 0) {
                return std::nullopt;
            }
            out.kind = SimIdentity::Kind::Sid;
            out.sid.assign(identity.Value.AccountSid.Data, identity.Value.AccountSid.Data + length);
            return out;
        }
        case WINBIO_ID_TYPE_GUID:
            out.kind = SimIdentity::Kind::Guid;
            out.guid = FromGuid(identity.Value.TemplateGuid);
            return out;
        default:
            return std::nullopt;
    }
}

WINBIO_IDENTITY Service::ToWinBioIdentity(const SimIdentity& identity) {
    WINBIO_IDENTITY out{};
    switch (identity.kind) {
        case SimIdentity::Kind::Sid:
            out.Type = WINBIO_ID_TYPE_SID;
            out.Value.AccountSid.Size = static_cast<ULONG>(identity.sid.size());
            std::copy(identity.sid.begin(), identity.sid.end(), out.Value.AccountSid.Data);
            break;
        case SimIdentity::Kind::Guid:
            out.Type = WINBIO_ID_TYPE_GUID;
            out.Value.TemplateGuid = ToGuid(identity.guid);
            break;
        case SimIdentity::Kind::Unknown:
            out.Type = WINBIO_ID_TYPE_NULL;
            break;
    }
    return out;
}

SimIdentity Service::SelfIdentity() const {
    SimIdentity self;
    self.kind = SimIdentity::Kind::Sid;
    self.sid = selfSid_;
    return self;
}

// ---------------------------------------------------------------------------------------------
// Completions
// ---------------------------------------------------------------------------------------------

void* Service::AllocateResult(std::size_t extra, PWINBIO_ASYNC_RESULT& result) {
    void* block = memory_.Allocate(sizeof(WINBIO_ASYNC_RESULT) + extra);
    result = static_cast<PWINBIO_ASYNC_RESULT>(block);
    return block;
}

void Service::PostCompletion(Session& s, WINBIO_OPERATION_TYPE operation, Outcome o, bool last) {
    if (!s.deliverer) {
        return;
    }
    if (const auto fault = TakeCompletionFault(operation)) {
        Outcome failed;
        failed.status = *fault;
        failed.unit = o.unit;
        failed.sequence = o.sequence;
        o = std::move(failed);
    }
    std::size_t extra = 0;
    if (operation == WINBIO_OPERATION_CAPTURE_SAMPLE && o.withSample) {
        extra = SampleSize();
    } else if (operation == WINBIO_OPERATION_ENUM_ENROLLMENTS) {
        extra = o.subFactors.size();
    }
    PWINBIO_ASYNC_RESULT result = nullptr;
    if (AllocateResult(extra, result) == nullptr) {
        return;
    }
    auto* tail = reinterpret_cast<unsigned char*>(result) + sizeof(WINBIO_ASYNC_RESULT);
    result->SessionHandle = s.handle;
    result->Operation = operation;
    result->SequenceNumber = o.sequence;
    result->TimeStamp = FileTimeNow();
    result->ApiStatus = o.status;
    result->UnitId = o.unit;
    result->UserData = s.userData;
    auto& p = result->Parameters;
    switch (operation) {
        case WINBIO_OPERATION_VERIFY:
            p.Verify.Match = o.match;
            p.Verify.RejectDetail = o.reject;
            break;
        case WINBIO_OPERATION_IDENTIFY:
            p.Identify.Identity = o.identity;
            p.Identify.SubFactor = o.subFactor;
            p.Identify.RejectDetail = o.reject;
            break;
        case WINBIO_OPERATION_ENROLL_BEGIN:
            p.EnrollBegin.SubFactor = o.subFactor;
            break;
        case WINBIO_OPERATION_ENROLL_CAPTURE:
            p.EnrollCapture.RejectDetail = o.reject;
            break;
        case WINBIO_OPERATION_ENROLL_COMMIT:
            p.EnrollCommit.Identity = o.identity;
            p.EnrollCommit.IsNewTemplate = o.isNew;
            break;
        case WINBIO_OPERATION_ENUM_ENROLLMENTS:
            p.EnumEnrollments.Identity = o.identity;
            p.EnumEnrollments.SubFactorCount = o.subFactors.size();
            if (!o.subFactors.empty()) {
                std::copy(o.subFactors.begin(), o.subFactors.end(), tail);
                p.EnumEnrollments.SubFactorArray = tail;
            }
            break;
        case WINBIO_OPERATION_DELETE_TEMPLATE:
            p.DeleteTemplate.Identity = o.identity;
            p.DeleteTemplate.SubFactor = o.subFactor;
            break;
        case WINBIO_OPERATION_CAPTURE_SAMPLE:
            p.CaptureSample.RejectDetail = o.reject;
            if (o.withSample) {
                BuildSample(tail, s.factor, o.subFactor, o.purpose, o.flags, o.sampleOf);
                if (o.malformed) {
                    MalformSample(tail);
                }
                p.CaptureSample.Sample = reinterpret_cast<PWINBIO_BIR>(tail);
                p.CaptureSample.SampleSize = SampleSize();
            }
            break;
        default:
            break;
    }
    const auto callback = s.callback;
    if (!s.deliverer->Post([callback, result] { callback(result); }, last)) {
        memory_.Release(result);
    }
}

void Service::Complete(Session& s, const std::shared_ptr<Request>& r, Outcome outcome) {
    if (s.pending == r) {
        s.pending.reset();
    }
    std::erase_if(waiting_, [&](const auto& entry) { return entry.second == r; });
    cv_.notify_all();
    switch (r->mode) {
        case Mode::Blocking:
            r->outcome = std::move(outcome);
            r->done = true;
            cv_.notify_all();
            return;
        case Mode::Completion:
            PostCompletion(s, r->operation, std::move(outcome));
            return;
        case Mode::Callback:
            break;
    }
    if (const auto fault = TakeCompletionFault(r->operation)) {
        outcome.status = *fault;
        outcome.withSample = false;
    }
    if (!s.deliverer) {
        return;
    }
    const Outcome o = std::move(outcome);
    void* context = r->context;
    std::function<void()> task;
    switch (r->operation) {
        case WINBIO_OPERATION_VERIFY:
            task = [cb = r->verifyCallback, context, o] {
                cb(context, o.status, o.unit, o.match, o.reject);
            };
            break;
        case WINBIO_OPERATION_IDENTIFY:
            task = [cb = r->identifyCallback, context, o] {
                WINBIO_IDENTITY identity = o.identity;
                cb(context, o.status, o.unit, &identity, o.subFactor, o.reject);
            };
            break;
        case WINBIO_OPERATION_LOCATE_SENSOR:
            task = [cb = r->locateCallback, context, o] { cb(context, o.status, o.unit); };
            break;
        case WINBIO_OPERATION_ENROLL_CAPTURE:
            task = [cb = r->enrollCallback, context, o] { cb(context, o.status, o.reject); };
            break;
        case WINBIO_OPERATION_CAPTURE_SAMPLE: {
            void* sample = nullptr;
            if (o.withSample) {
                sample = memory_.Allocate(SampleSize());
                if (sample != nullptr) {
                    BuildSample(sample, s.factor, o.subFactor, o.purpose, o.flags, o.sampleOf);
                    if (o.malformed) {
                        MalformSample(sample);
                    }
                }
            }
            const SIZE_T size = sample != nullptr ? SampleSize() : 0;
            task = [cb = r->captureCallback, context, o, sample, size] {
                cb(context, o.status, o.unit, static_cast<PWINBIO_BIR>(sample), size, o.reject);
            };
            break;
        }
        default:
            return;
    }
    s.deliverer->Post(std::move(task));
}

void Service::CancelPending(Session& s) {
    EndPending(s, WINBIO_E_CANCELED);
}

void Service::EndPending(Session& s, HRESULT status) {
    if (!s.pending) {
        return;
    }
    const auto request = s.pending;
    Outcome ended;
    ended.status = status;
    ended.unit = request->unit;
    if (request->operation == WINBIO_OPERATION_ENROLL_CAPTURE) {
        ended.sequence = ++s.enroll.attempts;
    }
    Complete(s, request, std::move(ended));
}

void Service::EndRequestsOfRemovedUnits() {
    // The status a request gets when it starts without a unit: the same whether the unit
    // went away before or during it.
    for (auto& [handle, session] : sessions_) {
        if (session->pending && CaptureUnit(*session) == 0) {
            EndPending(*session, WINBIO_E_INVALID_UNIT);
        } else if (session->pending && FindUnit(session->pending->unit) == nullptr) {
            // Another unit of the session serves it.
            session->pending->unit = CaptureUnit(*session);
        }
        if (session->monitoring && FindUnit(session->monitorUnit) == nullptr) {
            EndPresenceMonitor(*session, WINBIO_E_INVALID_UNIT);
        }
    }
}

void Service::Retire(std::shared_ptr<Session> s) {
    if (s->deliverer) {
        retired_.push_back(std::move(s->deliverer));
    }
}

void Service::ReapRetired() {
    std::vector<std::shared_ptr<Deliverer>> done;
    for (auto it = retired_.begin(); it != retired_.end();) {
        if ((*it)->Finished() && !(*it)->OnDeliveryThread()) {
            done.push_back(std::move(*it));
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
    // Joined here, under the lock: a finished thread runs no more client code.
    done.clear();
}

void Service::NotifyUnitChange(WINBIO_OPERATION_TYPE operation, WINBIO_UNIT_ID unit) {
    for (auto& [handle, session] : sessions_) {
        if (session->kind == Kind::Framework && session->watchingUnits) {
            Outcome o;
            o.unit = unit;
            PostCompletion(*session, operation, std::move(o));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Enumerations and the framework handle
// ---------------------------------------------------------------------------------------------

HRESULT Service::EnumServiceProviders(WINBIO_BIOMETRIC_TYPE factor, WINBIO_BSP_SCHEMA** array,
                                      SIZE_T* count) {
    if (array == nullptr || count == nullptr) {
        return E_POINTER;
    }
    *array = nullptr;
    *count = 0;
    Lock lock(mutex_);
    std::vector<WINBIO_BIOMETRIC_TYPE> factors;
    for (const auto& unit : units_) {
        if ((unit.factor & factor) != 0 &&
            std::find(factors.begin(), factors.end(), unit.factor) == factors.end()) {
            factors.push_back(unit.factor);
        }
    }
    return HandOutSchemas(
        memory_, factors,
        [](WINBIO_BIOMETRIC_TYPE bspFactor, WINBIO_BSP_SCHEMA& schema) {
            schema.BiometricFactor = bspFactor;
            schema.BspId = ToGuid(DatabaseCatalogue::SystemDatabaseId(bspFactor));
            schema.BspId.Data3 = 0x4B53;  // not the database's id
            CopyText(std::string("Simulated ") + FactorName(bspFactor) + " service provider",
                     schema.Description);
            CopyText("zevBiometrics", schema.Vendor);
            schema.Version = {1, 0};
        },
        array, count);
}

HRESULT Service::EnumBiometricUnits(WINBIO_BIOMETRIC_TYPE factor, WINBIO_UNIT_SCHEMA** array,
                                    SIZE_T* count) {
    if (array == nullptr || count == nullptr) {
        return E_POINTER;
    }
    *array = nullptr;
    *count = 0;
    if ((factor & WINBIO_TYPE_ANY) == 0) {
        return WINBIO_E_UNSUPPORTED_FACTOR;
    }
    Lock lock(mutex_);
    std::vector<const Unit*> found;
    for (const auto& unit : units_) {
        if ((unit.factor & factor) != 0) {
            found.push_back(&unit);
        }
    }
    return HandOutSchemas(
        memory_, found,
        [this](const Unit* unit, WINBIO_UNIT_SCHEMA& schema) { FillUnitSchema(*unit, schema); },
        array, count);
}

HRESULT Service::EnumDatabases(WINBIO_BIOMETRIC_TYPE factor, WINBIO_STORAGE_SCHEMA** array,
                               SIZE_T* count) {
    if (array == nullptr || count == nullptr) {
        return E_POINTER;
    }
    *array = nullptr;
    *count = 0;
    if ((factor & WINBIO_TYPE_ANY) == 0) {
        return WINBIO_E_UNSUPPORTED_FACTOR;
    }
    Lock lock(mutex_);
    const auto infos = catalogue_->List(factor);
    return HandOutSchemas(
        memory_, infos,
        [](const auto& info, WINBIO_STORAGE_SCHEMA& schema) {
            schema.BiometricFactor = info.factor;
            schema.DatabaseId = ToGuid(info.id);
            schema.DataFormat = ToGuid(info.dataFormat);
            schema.Attributes = info.attributes;
            CopyText(info.filePath, schema.FilePath);
            CopyText(info.connectionString, schema.ConnectionString);
        },
        array, count);
}

HRESULT Service::AsyncOpenFramework(WINBIO_ASYNC_NOTIFICATION_METHOD method, HWND window,
                                    UINT message, PWINBIO_ASYNC_COMPLETION_CALLBACK callback,
                                    PVOID userData, BOOL asynchronousOpen,
                                    WINBIO_FRAMEWORK_HANDLE* handle) {
    (void)window;
    (void)message;
    if (method == WINBIO_ASYNC_NOTIFY_MESSAGE) {
        return E_NOTIMPL;  // no window messages in this service
    }
    if (method != WINBIO_ASYNC_NOTIFY_CALLBACK || callback == nullptr) {
        return E_INVALIDARG;
    }
    Lock lock(mutex_);
    ReapRetired();
    auto s = std::make_shared<Session>();
    s->handle = nextHandle_++;
    s->kind = Kind::Framework;
    s->callback = callback;
    s->userData = userData;
    s->deliverer = std::make_shared<Deliverer>();
    sessions_[s->handle] = s;
    StoreIf(handle, s->handle);
    if (asynchronousOpen != 0) {
        PostCompletion(*s, WINBIO_OPERATION_OPEN_FRAMEWORK, Outcome{});
    }
    return S_OK;
}

HRESULT Service::CloseFramework(WINBIO_FRAMEWORK_HANDLE handle) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status, true);
    if (!s) {
        return status;
    }
    sessions_.erase(handle);
    PostCompletion(*s, WINBIO_OPERATION_CLOSE_FRAMEWORK, Outcome{}, true);
    Retire(s);
    return S_OK;
}

HRESULT Service::PostFrameworkArrays(Session& s, WINBIO_OPERATION_TYPE operation,
                                     WINBIO_BIOMETRIC_TYPE factor, Lock& lock) {
    // The arrays travel inside the completion block, so one WinBioFree releases all of it.
    void* array = nullptr;
    SIZE_T count = 0;
    HRESULT status = S_OK;
    std::size_t element = 0;
    lock.unlock();
    switch (operation) {
        case WINBIO_OPERATION_ENUM_SERVICE_PROVIDERS:
            status =
                EnumServiceProviders(factor, reinterpret_cast<WINBIO_BSP_SCHEMA**>(&array), &count);
            element = sizeof(WINBIO_BSP_SCHEMA);
            break;
        case WINBIO_OPERATION_ENUM_BIOMETRIC_UNITS:
            status =
                EnumBiometricUnits(factor, reinterpret_cast<WINBIO_UNIT_SCHEMA**>(&array), &count);
            element = sizeof(WINBIO_UNIT_SCHEMA);
            break;
        default:
            status =
                EnumDatabases(factor, reinterpret_cast<WINBIO_STORAGE_SCHEMA**>(&array), &count);
            element = sizeof(WINBIO_STORAGE_SCHEMA);
            break;
    }
    lock.lock();
    PWINBIO_ASYNC_RESULT result = nullptr;
    if (AllocateResult(count * element, result) == nullptr) {
        memory_.Release(array);
        return E_OUTOFMEMORY;
    }
    auto* tail = reinterpret_cast<unsigned char*>(result) + sizeof(WINBIO_ASYNC_RESULT);
    if (array != nullptr) {
        std::memcpy(tail, array, count * element);
        memory_.Release(array);
    }
    result->SessionHandle = s.handle;
    result->Operation = operation;
    result->SequenceNumber = 1;
    result->TimeStamp = FileTimeNow();
    result->ApiStatus = status;
    result->UserData = s.userData;
    auto& p = result->Parameters;
    if (count != 0) {
        switch (operation) {
            case WINBIO_OPERATION_ENUM_SERVICE_PROVIDERS:
                p.EnumServiceProviders.BspCount = count;
                p.EnumServiceProviders.BspSchemaArray = reinterpret_cast<WINBIO_BSP_SCHEMA*>(tail);
                break;
            case WINBIO_OPERATION_ENUM_BIOMETRIC_UNITS:
                p.EnumBiometricUnits.UnitCount = count;
                p.EnumBiometricUnits.UnitSchemaArray = reinterpret_cast<WINBIO_UNIT_SCHEMA*>(tail);
                break;
            default:
                p.EnumDatabases.StorageCount = count;
                p.EnumDatabases.StorageSchemaArray = reinterpret_cast<WINBIO_STORAGE_SCHEMA*>(tail);
                break;
        }
    }
    const auto callback = s.callback;
    if (!s.deliverer->Post([callback, result] { callback(result); })) {
        memory_.Release(result);
    }
    return S_OK;
}

HRESULT Service::AsyncEnum(WINBIO_FRAMEWORK_HANDLE handle, WINBIO_OPERATION_TYPE operation,
                           WINBIO_BIOMETRIC_TYPE factor) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status, true);
    if (!s) {
        return status;
    }
    return PostFrameworkArrays(*s, operation, factor, lock);
}

HRESULT Service::AsyncMonitorFrameworkChanges(WINBIO_FRAMEWORK_HANDLE handle,
                                              WINBIO_FRAMEWORK_CHANGE_TYPE changeTypes) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status, true);
    if (!s) {
        return status;
    }
    if ((changeTypes & WINBIO_FRAMEWORK_CHANGE_UNIT) == 0) {
        return E_INVALIDARG;
    }
    s->watchingUnits = true;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------------------------

HRESULT Service::OpenSession(bool asynchronous, WINBIO_BIOMETRIC_TYPE factor, WINBIO_POOL_TYPE pool,
                             WINBIO_SESSION_FLAGS flags, const WINBIO_UNIT_ID* units,
                             SIZE_T unitCount, const GUID* databaseId,
                             WINBIO_ASYNC_NOTIFICATION_METHOD method,
                             PWINBIO_ASYNC_COMPLETION_CALLBACK callback, PVOID userData,
                             BOOL asynchronousOpen, WINBIO_SESSION_HANDLE* handle) {
    if (!asynchronous && handle == nullptr) {
        return E_POINTER;
    }
    if (asynchronous) {
        if (method == WINBIO_ASYNC_NOTIFY_MESSAGE) {
            return E_NOTIMPL;  // no window messages in this service
        }
        if (method != WINBIO_ASYNC_NOTIFY_CALLBACK || callback == nullptr) {
            return E_INVALIDARG;
        }
    }
    if (!IsSingleFactor(factor)) {
        return WINBIO_E_UNSUPPORTED_FACTOR;
    }
    if (pool != WINBIO_POOL_SYSTEM && pool != WINBIO_POOL_PRIVATE) {
        return WINBIO_E_UNSUPPORTED_POOL_TYPE;
    }
    if (unitCount != 0 && units == nullptr) {
        return E_POINTER;
    }
    if (unitCount > 64) {
        return E_INVALIDARG;
    }
    const auto pseudo = reinterpret_cast<std::uintptr_t>(databaseId);

    Lock lock(mutex_);
    ReapRetired();
    auto s = std::make_shared<Session>();
    s->kind = asynchronous ? Kind::Async : Kind::Sync;
    s->factor = factor;
    s->pool = pool;
    s->flags = flags;
    s->callback = callback;
    s->userData = userData;
    for (SIZE_T i = 0; i < unitCount; ++i) {
        const Unit* unit = FindUnit(units[i]);
        if (unit == nullptr || unit->factor != factor) {
            return WINBIO_E_INVALID_UNIT;
        }
        s->units.push_back(units[i]);
    }
    if (pool == WINBIO_POOL_SYSTEM) {
        if (unitCount != 0 || (databaseId != nullptr && databaseId != WINBIO_DB_DEFAULT)) {
            return E_INVALIDARG;  // the system pool has its own units and database
        }
        s->database = DatabaseCatalogue::SystemDatabaseId(factor);
    } else {
        if (unitCount == 0 || databaseId == nullptr) {
            return E_INVALIDARG;
        }
        if (databaseId == WINBIO_DB_DEFAULT) {
            s->database = DatabaseCatalogue::SystemDatabaseId(factor);
        } else if (pseudo <= 3) {
            return WINBIO_E_DATABASE_CANT_FIND;  // no bootstrap or on-chip databases here
        } else {
            s->database = FromGuid(*databaseId);
        }
    }
    if (pool == WINBIO_POOL_PRIVATE) {
        // A registered database serves only the units whose configurations name it.
        const auto info = catalogue_->Lookup(s->database);
        for (const auto id : s->units) {
            if (info && info->registered &&
                !DeviceConfiguredFor(FindUnit(id)->deviceInstanceId, s->database)) {
                return WINBIO_E_CONFIGURATION_FAILURE;
            }
        }
    }
    HRESULT status = S_OK;
    Database* db = SessionDatabase(*s, status);
    if (db == nullptr) {
        return status;
    }
    if (db->Info().factor != factor) {
        return WINBIO_E_INCORRECT_BSP;
    }
    s->handle = nextHandle_++;
    if (asynchronous) {
        s->deliverer = std::make_shared<Deliverer>();
    }
    StoreIf(handle, s->handle);
    if (asynchronous && asynchronousOpen != 0) {
        Outcome opened;
        if (const auto fault = TakeCompletionFault(WINBIO_OPERATION_OPEN)) {
            opened.status = *fault;
        }
        // The completion's own fault is taken above: a failed open leaves no session behind.
        const HRESULT openStatus = opened.status;
        auto deliverer = s->deliverer;
        PWINBIO_ASYNC_RESULT result = nullptr;
        if (AllocateResult(0, result) != nullptr) {
            result->SessionHandle = s->handle;
            result->Operation = WINBIO_OPERATION_OPEN;
            result->SequenceNumber = 1;
            result->TimeStamp = FileTimeNow();
            result->ApiStatus = openStatus;
            result->UserData = userData;
            if (!deliverer->Post([callback, result] { callback(result); }, openStatus != S_OK)) {
                memory_.Release(result);
            }
        }
        if (openStatus != S_OK) {
            Retire(s);
            return S_OK;
        }
    }
    sessions_[s->handle] = s;
    return S_OK;
}

HRESULT Service::CloseSession(WINBIO_SESSION_HANDLE handle) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status);
    if (!s) {
        return status;
    }
    CancelPending(*s);
    if (s->kind == Kind::Async) {
        if (const auto fault = TakeCompletionFault(WINBIO_OPERATION_CLOSE)) {
            // A close that fails leaves the session open; its pending request is gone.
            Outcome failed;
            failed.status = *fault;
            const auto callback = s->callback;
            PWINBIO_ASYNC_RESULT result = nullptr;
            if (AllocateResult(0, result) != nullptr) {
                result->SessionHandle = s->handle;
                result->Operation = WINBIO_OPERATION_CLOSE;
                result->SequenceNumber = 1;
                result->TimeStamp = FileTimeNow();
                result->ApiStatus = failed.status;
                result->UserData = s->userData;
                if (!s->deliverer->Post([callback, result] { callback(result); })) {
                    memory_.Release(result);
                }
            }
            return S_OK;
        }
    }
    s->monitoring = false;
    s->enroll = {};
    const bool hadEvents = s->eventMonitor != nullptr;
    if (hadEvents) {
        s->eventMonitor->active = false;
        s->eventMonitor.reset();
    }
    const auto deliverer = s->deliverer;
    sessions_.erase(handle);
    if (s->kind == Kind::Async) {
        PostCompletion(*s, WINBIO_OPERATION_CLOSE, Outcome{}, true);
    } else if (s->deliverer) {
        s->deliverer->Post([] {}, true);
    }
    Retire(s);
    cv_.notify_all();
    lock.unlock();
    if (hadEvents && deliverer) {
        deliverer->Drain();  // no event callback runs once the close has returned
    }
    return S_OK;
}

HRESULT Service::Cancel(WINBIO_SESSION_HANDLE handle) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status);
    if (!s) {
        return status;
    }
    CancelPending(*s);
    EndPresenceMonitor(*s, WINBIO_E_CANCELED);
    return S_OK;
}

void Service::EndPresenceMonitor(Session& s, HRESULT status) {
    if (!s.monitoring) {
        return;
    }
    // The monitor's last completion: no change, the status; a new monitor may start on the
    // session after it and is shown the faces in view anew.
    PostPresence(s, WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN, {}, status);
    s.monitoring = false;
    s.shownFaces.clear();
}

HRESULT Service::Wait(WINBIO_SESSION_HANDLE handle) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status);
    if (!s) {
        return status;
    }
    auto deliverer = s->deliverer;
    if (deliverer && deliverer->OnDeliveryThread()) {
        return WINBIO_E_DEADLOCK_DETECTED;
    }
    cv_.wait(lock, [&] { return !s->pending || stopping_; });
    lock.unlock();
    if (deliverer) {
        deliverer->Drain();
    }
    return S_OK;
}

HRESULT Service::RegisterEventMonitor(WINBIO_SESSION_HANDLE handle, WINBIO_EVENT_TYPE mask,
                                      PWINBIO_EVENT_CALLBACK callback, PVOID context) {
    if (callback == nullptr) {
        return E_POINTER;
    }
    if (mask != WINBIO_EVENT_FP_UNCLAIMED && mask != WINBIO_EVENT_FP_UNCLAIMED_IDENTIFY) {
        return E_INVALIDARG;  // exactly one of the two kinds
    }
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status);
    if (!s) {
        return status;
    }
    if (s->pool != WINBIO_POOL_SYSTEM) {
        return WINBIO_E_INCORRECT_SESSION_TYPE;
    }
    if (s->factor != WINBIO_TYPE_FINGERPRINT) {
        return WINBIO_E_INVALID_OPERATION;  // only fingerprint sensors raise events
    }
    if (s->eventMonitor) {
        return WINBIO_E_EVENT_MONITOR_ACTIVE;
    }
    if (s->pending) {
        return WINBIO_E_SESSION_BUSY;
    }
    if (!s->deliverer) {
        s->deliverer = std::make_shared<Deliverer>();
    }
    auto monitor = std::make_shared<EventMonitor>();
    monitor->mask = mask;
    monitor->callback = callback;
    monitor->context = context;
    s->eventMonitor = std::move(monitor);
    return S_OK;
}

HRESULT Service::UnregisterEventMonitor(WINBIO_SESSION_HANDLE handle) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status);
    if (!s) {
        return status;
    }
    if (!s->eventMonitor) {
        return S_OK;
    }
    s->eventMonitor->active = false;
    s->eventMonitor.reset();
    const auto deliverer = s->deliverer;
    lock.unlock();
    // A callback under way finishes before the caller may let its context go; from inside
    // a callback the drain is skipped, that callback being the one under way.
    deliverer->Drain();
    return S_OK;
}

HRESULT Service::MonitorPresence(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID unitId) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status);
    if (!s) {
        return status;
    }
    if (s->kind != Kind::Async || s->pool != WINBIO_POOL_SYSTEM) {
        return WINBIO_E_INCORRECT_SESSION_TYPE;
    }
    if (s->factor != WINBIO_TYPE_FACIAL_FEATURES || !SessionHasUnit(*s, unitId)) {
        return WINBIO_E_INVALID_UNIT;
    }
    if (s->monitoring) {
        return WINBIO_E_PRESENCE_MONITOR_ACTIVE;
    }
    s->monitoring = true;
    s->monitorUnit = unitId;
    s->monitorSequence = 0;
    s->shownFaces.clear();
    cv_.notify_all();
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Requests that wait for the sensor
// ---------------------------------------------------------------------------------------------

HRESULT Service::StartCapture(WINBIO_SESSION_HANDLE handle, std::shared_ptr<Request> request,
                              Lock& lock, std::shared_ptr<Session>& session) {
    HRESULT status = S_OK;
    session = FindSession(handle, status);
    if (!session) {
        return status;
    }
    const bool withCallback = request->mode == Mode::Callback;
    if (withCallback && session->kind != Kind::Sync) {
        return WINBIO_E_INCORRECT_SESSION_TYPE;
    }
    if (!withCallback) {
        request->mode = session->kind == Kind::Async ? Mode::Completion : Mode::Blocking;
    }
    if (Busy(*session)) {
        return WINBIO_E_SESSION_BUSY;
    }
    if (session->deliverer && session->deliverer->OnDeliveryThread() &&
        request->mode == Mode::Blocking) {
        return WINBIO_E_DEADLOCK_DETECTED;
    }
    request->unit = CaptureUnit(*session);
    if (request->unit == 0) {
        return WINBIO_E_INVALID_UNIT;
    }
    if (withCallback && !session->deliverer) {
        session->deliverer = std::make_shared<Deliverer>();
    }
    session->pending = request;
    waiting_.emplace_back(session, request);
    cv_.notify_all();
    if (request->mode != Mode::Blocking) {
        return S_OK;
    }
    cv_.wait(lock, [&] { return request->done || stopping_; });
    if (!request->done) {
        return WINBIO_E_CANCELED;
    }
    return request->outcome.status;
}

void Service::Serve(Session& s, Request& r, const Command& sample, WINBIO_UNIT_ID unit) {
    Outcome o;
    o.unit = unit != 0 ? unit : CaptureUnit(s);
    const bool malformed = sample.kind == CommandKind::MalformedSample;
    // Only a sample capture hands the sample out; the engine finds it unusable.
    const bool bad = sample.kind == CommandKind::BadSample ||
                     (malformed && r.operation != WINBIO_OPERATION_CAPTURE_SAMPLE);
    HRESULT dbStatus = S_OK;
    switch (r.operation) {
        case WINBIO_OPERATION_LOCATE_SENSOR:
            break;
        case WINBIO_OPERATION_IDENTIFY: {
            if (bad) {
                o.status = WINBIO_E_BAD_CAPTURE;
                o.reject = sample.detail;
                break;
            }
            Database* db = SessionDatabase(s, dbStatus);
            if (db == nullptr) {
                o.status = dbStatus;
                break;
            }
            const auto subFactors = db->SubFactors(sample.identity);
            if (sample.identity.kind == SimIdentity::Kind::Unknown || subFactors.empty()) {
                o.status = WINBIO_E_UNKNOWN_ID;
                break;
            }
            o.identity = ToWinBioIdentity(sample.identity);
            o.subFactor = subFactors.front();
            break;
        }
        case WINBIO_OPERATION_VERIFY: {
            if (bad) {
                o.status = WINBIO_E_BAD_CAPTURE;
                o.reject = sample.detail;
                break;
            }
            Database* db = SessionDatabase(s, dbStatus);
            if (db == nullptr) {
                o.status = dbStatus;
                break;
            }
            const auto claimed = ToSimIdentity(r.identity);
            o.match =
                claimed && *claimed == sample.identity && db->Contains(sample.identity, r.subFactor)
                    ? 1
                    : 0;
            o.status = o.match != 0 ? S_OK : WINBIO_E_NO_MATCH;
            break;
        }
        case WINBIO_OPERATION_ENROLL_CAPTURE:
            o.sequence = ++s.enroll.attempts;
            if (bad) {
                o.status = WINBIO_E_BAD_CAPTURE;
                o.reject = sample.detail;
                break;
            }
            ++s.enroll.good;
            s.enroll.complete = s.enroll.good >= enrollCaptures_;
            o.status = s.enroll.complete ? S_OK : WINBIO_I_MORE_DATA;
            break;
        case WINBIO_OPERATION_CAPTURE_SAMPLE:
            if (bad) {
                o.status = WINBIO_E_BAD_CAPTURE;
                o.reject = sample.detail;
                break;
            }
            o.withSample = true;
            o.malformed = malformed;
            o.sampleOf = sample.identity;
            o.purpose = r.purpose;
            o.flags = r.flags;
            break;
        default:
            break;
    }
    const auto request = s.pending;
    if (request && request.get() == &r) {
        Complete(s, request, std::move(o));
    }
}

HRESULT Service::Identify(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID* unitId,
                          WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subFactor,
                          WINBIO_REJECT_DETAIL* rejectDetail, PWINBIO_IDENTIFY_CALLBACK callback,
                          PVOID context) {
    auto request = std::make_shared<Request>();
    request->operation = WINBIO_OPERATION_IDENTIFY;
    if (callback != nullptr) {
        request->mode = Mode::Callback;
        request->identifyCallback = callback;
        request->context = context;
    }
    Lock lock(mutex_);
    std::shared_ptr<Session> s;
    const HRESULT status = StartCapture(handle, request, lock, s);
    if (request->mode == Mode::Blocking && request->done) {
        const auto& o = request->outcome;
        StoreIf(unitId, o.unit);
        StoreIf(identity, o.identity);
        StoreIf(subFactor, o.subFactor);
        StoreIf(rejectDetail, o.reject);
    }
    return status;
}

HRESULT Service::Verify(WINBIO_SESSION_HANDLE handle, const WINBIO_IDENTITY* identity,
                        WINBIO_BIOMETRIC_SUBTYPE subFactor, WINBIO_UNIT_ID* unitId, BOOLEAN* match,
                        WINBIO_REJECT_DETAIL* rejectDetail, PWINBIO_VERIFY_CALLBACK callback,
                        PVOID context) {
    if (identity == nullptr) {
        return E_POINTER;
    }
    if (!ToSimIdentity(*identity)) {
        return E_INVALIDARG;
    }
    auto request = std::make_shared<Request>();
    request->operation = WINBIO_OPERATION_VERIFY;
    request->identity = *identity;
    request->subFactor = subFactor;
    if (callback != nullptr) {
        request->mode = Mode::Callback;
        request->verifyCallback = callback;
        request->context = context;
    }
    Lock lock(mutex_);
    std::shared_ptr<Session> s;
    const HRESULT status = StartCapture(handle, request, lock, s);
    if (request->mode == Mode::Blocking && request->done) {
        const auto& o = request->outcome;
        StoreIf(unitId, o.unit);
        StoreIf(match, o.match);
        StoreIf(rejectDetail, o.reject);
    }
    return status;
}

HRESULT Service::LocateSensor(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID* unitId,
                              PWINBIO_LOCATE_SENSOR_CALLBACK callback, PVOID context) {
    auto request = std::make_shared<Request>();
    request->operation = WINBIO_OPERATION_LOCATE_SENSOR;
    if (callback != nullptr) {
        request->mode = Mode::Callback;
        request->locateCallback = callback;
        request->context = context;
    }
    Lock lock(mutex_);
    std::shared_ptr<Session> s;
    const HRESULT status = StartCapture(handle, request, lock, s);
    if (request->mode == Mode::Blocking && request->done && unitId != nullptr) {
        *unitId = request->outcome.unit;
    }
    return status;
}

HRESULT Service::EnrollCapture(WINBIO_SESSION_HANDLE handle, WINBIO_REJECT_DETAIL* rejectDetail,
                               PWINBIO_ENROLL_CAPTURE_CALLBACK callback, PVOID context) {
    auto request = std::make_shared<Request>();
    request->operation = WINBIO_OPERATION_ENROLL_CAPTURE;
    if (callback != nullptr) {
        request->mode = Mode::Callback;
        request->enrollCallback = callback;
        request->context = context;
    }
    Lock lock(mutex_);
    {
        HRESULT status = S_OK;
        auto s = FindSession(handle, status);
        if (!s) {
            return status;
        }
        if (!s->enroll.active) {
            return WINBIO_E_INVALID_OPERATION;
        }
    }
    std::shared_ptr<Session> s;
    const HRESULT status = StartCapture(handle, request, lock, s);
    if (request->mode == Mode::Blocking && request->done && rejectDetail != nullptr) {
        *rejectDetail = request->outcome.reject;
    }
    return status;
}

HRESULT Service::CaptureSample(WINBIO_SESSION_HANDLE handle, WINBIO_BIR_PURPOSE purpose,
                               WINBIO_BIR_DATA_FLAGS flags, WINBIO_UNIT_ID* unitId,
                               PWINBIO_BIR* sample, SIZE_T* sampleSize,
                               WINBIO_REJECT_DETAIL* rejectDetail,
                               PWINBIO_CAPTURE_CALLBACK callback, PVOID context) {
    constexpr WINBIO_BIR_DATA_FLAGS kKnownFlags =
        WINBIO_DATA_FLAG_PRIVACY | WINBIO_DATA_FLAG_INTEGRITY | WINBIO_DATA_FLAG_SIGNED |
        WINBIO_DATA_FLAG_RAW | WINBIO_DATA_FLAG_INTERMEDIATE | WINBIO_DATA_FLAG_PROCESSED;
    if ((flags & ~kKnownFlags) != 0) {
        return E_INVALIDARG;
    }
    // A raw sample is the sensor's data as it was read, whatever it is for; a processed one
    // needs the purpose it is processed for.
    if (purpose == WINBIO_NO_PURPOSE_AVAILABLE && (flags & WINBIO_DATA_FLAG_RAW) == 0) {
        return WINBIO_E_UNSUPPORTED_PURPOSE;
    }
    auto request = std::make_shared<Request>();
    request->operation = WINBIO_OPERATION_CAPTURE_SAMPLE;
    request->purpose = purpose;
    request->flags = flags;
    if (callback != nullptr) {
        request->mode = Mode::Callback;
        request->captureCallback = callback;
        request->context = context;
    }
    Lock lock(mutex_);
    {
        HRESULT status = S_OK;
        auto s = FindSession(handle, status);
        if (!s) {
            return status;
        }
        if (s->kind == Kind::Sync && callback == nullptr && sample == nullptr) {
            return E_POINTER;
        }
        if ((s->flags & WINBIO_FLAG_RAW) == 0) {
            return E_ACCESSDENIED;  // raw samples only for sessions opened with WINBIO_FLAG_RAW
        }
    }
    StoreIf(sample, nullptr);
    std::shared_ptr<Session> s;
    const HRESULT status = StartCapture(handle, request, lock, s);
    if (request->mode == Mode::Blocking && request->done) {
        const auto& o = request->outcome;
        StoreIf(unitId, o.unit);
        StoreIf(rejectDetail, o.reject);
        StoreIf(sampleSize, SIZE_T{0});
        if (o.withSample && sample != nullptr) {
            void* block = memory_.Allocate(SampleSize());
            if (block == nullptr) {
                return E_OUTOFMEMORY;
            }
            BuildSample(block, s->factor, o.subFactor, o.purpose, o.flags, o.sampleOf);
            if (o.malformed) {
                MalformSample(block);
            }
            *sample = static_cast<PWINBIO_BIR>(block);
            StoreIf(sampleSize, SampleSize());
        }
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Requests that complete at once
// ---------------------------------------------------------------------------------------------

HRESULT Service::EnrollBegin(WINBIO_SESSION_HANDLE handle, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                             WINBIO_UNIT_ID unitId) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status);
    if (!s) {
        return status;
    }
    if (Busy(*s)) {
        return WINBIO_E_SESSION_BUSY;
    }
    if (!SessionHasUnit(*s, unitId)) {
        return WINBIO_E_INVALID_UNIT;
    }
    if (subFactor == WINBIO_SUBTYPE_ANY) {
        return WINBIO_E_INVALID_SUBFACTOR;
    }
    Outcome o;
    o.unit = unitId;
    o.subFactor = subFactor;
    if (s->enroll.active) {
        o.status = WINBIO_E_ENROLLMENT_IN_PROGRESS;
    } else {
        s->enroll = {};
        s->enroll.active = true;
        s->enroll.subFactor = subFactor;
        s->enroll.unit = unitId;
    }
    if (s->kind == Kind::Async) {
        PostCompletion(*s, WINBIO_OPERATION_ENROLL_BEGIN, o);
        return S_OK;
    }
    return o.status;
}

HRESULT Service::EnrollCommit(WINBIO_SESSION_HANDLE handle, WINBIO_IDENTITY* identity,
                              BOOLEAN* isNewTemplate) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status);
    if (!s) {
        return status;
    }
    if (Busy(*s)) {
        return WINBIO_E_SESSION_BUSY;
    }
    Outcome o;
    o.unit = s->enroll.unit;
    if (!s->enroll.active || !s->enroll.complete) {
        o.status = WINBIO_E_INVALID_OPERATION;
    } else {
        SimIdentity who = SelfIdentity();
        if (s->pool == WINBIO_POOL_PRIVATE) {
            // Private pools name their templates by GUID rather than by account.
            std::random_device random;
            who.kind = SimIdentity::Kind::Guid;
            who.sid.clear();
            for (auto& byte : who.guid) {
                byte = static_cast<std::uint8_t>(random());
            }
            who.guid[7] = static_cast<std::uint8_t>((who.guid[7] & 0x0F) | 0x40);
            who.guid[8] = static_cast<std::uint8_t>((who.guid[8] & 0x3F) | 0x80);
        }
        Database* db = SessionDatabase(*s, status);
        if (db == nullptr) {
            o.status = status;
        } else {
            bool isNew = false;
            o.status = db->Add(TemplateRecord{who, s->enroll.subFactor}, isNew);
            o.identity = ToWinBioIdentity(who);
            o.isNew = isNew ? 1 : 0;
            if (o.status == S_OK) {
                s->enroll = {};
            }
        }
    }
    if (s->kind == Kind::Async) {
        PostCompletion(*s, WINBIO_OPERATION_ENROLL_COMMIT, o);
        return S_OK;
    }
    if (o.status == S_OK) {
        StoreIf(identity, o.identity);
        StoreIf(isNewTemplate, o.isNew);
    }
    return o.status;
}

HRESULT Service::EnrollDiscard(WINBIO_SESSION_HANDLE handle) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status);
    if (!s) {
        return status;
    }
    if (Busy(*s)) {
        return WINBIO_E_SESSION_BUSY;
    }
    Outcome o;
    o.unit = s->enroll.unit;
    if (!s->enroll.active) {
        o.status = WINBIO_E_INVALID_OPERATION;
    }
    s->enroll = {};
    if (s->kind == Kind::Async) {
        PostCompletion(*s, WINBIO_OPERATION_ENROLL_DISCARD, o);
        return S_OK;
    }
    return o.status;
}

HRESULT Service::EnumEnrollments(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID unitId,
                                 const WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE** array,
                                 SIZE_T* count) {
    if (identity == nullptr) {
        return E_POINTER;
    }
    StoreIf(array, nullptr);
    StoreIf(count, SIZE_T{0});
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status);
    if (!s) {
        return status;
    }
    if (s->kind == Kind::Sync && array == nullptr) {
        return E_POINTER;
    }
    if (Busy(*s)) {
        return WINBIO_E_SESSION_BUSY;
    }
    if (!SessionHasUnit(*s, unitId)) {
        return WINBIO_E_INVALID_UNIT;
    }
    const auto who = ToSimIdentity(*identity);
    if (!who) {
        return E_INVALIDARG;
    }
    Outcome o;
    o.unit = unitId;
    o.identity = *identity;
    Database* db = SessionDatabase(*s, status);
    if (db == nullptr) {
        o.status = status;
    } else {
        o.subFactors = db->SubFactors(*who);
    }
    // The array is also handed out at once on asynchronous sessions, where callers that
    // enumerate synchronously read it; the completion carries its own copy.
    if (o.status == S_OK && array != nullptr && !o.subFactors.empty()) {
        auto* out = static_cast<WINBIO_BIOMETRIC_SUBTYPE*>(memory_.Allocate(o.subFactors.size()));
        if (out == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::copy(o.subFactors.begin(), o.subFactors.end(), out);
        *array = out;
        StoreIf(count, o.subFactors.size());
    }
    if (s->kind == Kind::Async) {
        PostCompletion(*s, WINBIO_OPERATION_ENUM_ENROLLMENTS, o);
        return S_OK;
    }
    return o.status;
}

HRESULT Service::DeleteTemplate(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID unitId,
                                const WINBIO_IDENTITY* identity,
                                WINBIO_BIOMETRIC_SUBTYPE subFactor) {
    if (identity == nullptr) {
        return E_POINTER;
    }
    const auto who = ToSimIdentity(*identity);
    if (!who) {
        return E_INVALIDARG;
    }
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status);
    if (!s) {
        return status;
    }
    if (Busy(*s)) {
        return WINBIO_E_SESSION_BUSY;
    }
    if (!SessionHasUnit(*s, unitId)) {
        return WINBIO_E_INVALID_UNIT;
    }
    Outcome o;
    o.unit = unitId;
    o.identity = *identity;
    o.subFactor = subFactor;
    Database* db = SessionDatabase(*s, status);
    o.status = db == nullptr ? status : db->Remove(*who, subFactor);
    if (s->kind == Kind::Async) {
        PostCompletion(*s, WINBIO_OPERATION_DELETE_TEMPLATE, o);
        return S_OK;
    }
    return o.status;
}

HRESULT Service::GetProperty(WINBIO_SESSION_HANDLE handle, WINBIO_PROPERTY_TYPE type,
                             WINBIO_PROPERTY_ID id, WINBIO_UNIT_ID unitId, PVOID* buffer,
                             SIZE_T* bufferSize) {
    if (buffer == nullptr || bufferSize == nullptr) {
        return E_POINTER;
    }
    *buffer = nullptr;
    *bufferSize = 0;
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto s = FindSession(handle, status);
    if (!s) {
        return status;
    }
    if (s->kind != Kind::Sync) {
        return WINBIO_E_INCORRECT_SESSION_TYPE;
    }
    if (type != WINBIO_PROPERTY_TYPE_UNIT) {
        return WINBIO_E_INVALID_PROPERTY_TYPE;
    }
    if (!SessionHasUnit(*s, unitId)) {
        return WINBIO_E_INVALID_UNIT;
    }
    const Unit* unit = FindUnit(unitId);
    std::size_t size = 0;
    switch (id) {
        case WINBIO_PROPERTY_EXTENDED_SENSOR_INFO:
            size = sizeof(WINBIO_EXTENDED_SENSOR_INFO);
            break;
        case WINBIO_PROPERTY_EXTENDED_ENGINE_INFO:
            size = sizeof(WINBIO_EXTENDED_ENGINE_INFO);
            break;
        case WINBIO_PROPERTY_EXTENDED_STORAGE_INFO:
            size = sizeof(WINBIO_EXTENDED_STORAGE_INFO);
            break;
        case WINBIO_PROPERTY_EXTENDED_UNIT_STATUS:
            size = sizeof(WINBIO_EXTENDED_UNIT_STATUS);
            break;
        default:
            return WINBIO_E_UNSUPPORTED_PROPERTY;
    }
    void* block = memory_.Allocate(size);
    if (block == nullptr) {
        return E_OUTOFMEMORY;
    }
    switch (id) {
        case WINBIO_PROPERTY_EXTENDED_SENSOR_INFO: {
            auto* info = static_cast<WINBIO_EXTENDED_SENSOR_INFO*>(block);
            info->GenericSensorCapabilities = WINBIO_CAPABILITY_SENSOR;
            info->Factor = unit->factor;
            if (unit->factor == WINBIO_TYPE_FACIAL_FEATURES) {
                info->Specific.FacialFeatures.FrameSize = {0, 0, 640, 480};
                info->Specific.FacialFeatures.MandatoryOrientation = WINBIO_ORIENTATION_ANY;
            }
            break;
        }
        case WINBIO_PROPERTY_EXTENDED_ENGINE_INFO: {
            auto* info = static_cast<WINBIO_EXTENDED_ENGINE_INFO*>(block);
            info->GenericEngineCapabilities = WINBIO_CAPABILITY_MATCHING;
            info->Factor = unit->factor;
            if (unit->factor == WINBIO_TYPE_FINGERPRINT) {
                info->Specific.Fingerprint.EnrollmentRequirements.GeneralSamples = enrollCaptures_;
            }
            break;
        }
        case WINBIO_PROPERTY_EXTENDED_STORAGE_INFO: {
            auto* info = static_cast<WINBIO_EXTENDED_STORAGE_INFO*>(block);
            info->GenericStorageCapabilities = WINBIO_CAPABILITY_DATABASE;
            info->Factor = unit->factor;
            break;
        }
        default: {
            auto* info = static_cast<WINBIO_EXTENDED_UNIT_STATUS*>(block);
            info->Availability = WINBIO_SENSOR_AVAILABLE;
            break;
        }
    }
    *buffer = block;
    *bufferSize = size;
    return S_OK;
}

HRESULT Service::Free(PVOID address) {
    if (address == nullptr) {
        return S_OK;
    }
    return memory_.Release(address) ? S_OK : E_INVALIDARG;
}

HRESULT Service::GetEnrolledFactors(const WINBIO_IDENTITY* owner, WINBIO_BIOMETRIC_TYPE* factors) {
    if (owner == nullptr || factors == nullptr) {
        return E_POINTER;
    }
    *factors = WINBIO_NO_TYPE_AVAILABLE;
    const auto who = ToSimIdentity(*owner);
    if (!who) {
        return E_INVALIDARG;
    }
    Lock lock(mutex_);
    for (const auto& info : catalogue_->List(WINBIO_TYPE_ANY)) {
        if (!info.system) {
            continue;
        }
        HRESULT status = S_OK;
        Database* db = catalogue_->Find(info.id, status);
        if (db != nullptr && !db->SubFactors(*who).empty()) {
            *factors |= info.factor;
        }
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Touches and event monitors
// ---------------------------------------------------------------------------------------------

void Service::Touch(const Command& c) {
    const Unit* unit = FindUnit(c.unitId);
    if (unit == nullptr || unit->factor != WINBIO_TYPE_FINGERPRINT) {
        return;  // the sensor went while the touch was queued
    }
    Command sample;
    sample.kind = c.detail != 0 ? CommandKind::BadSample : CommandKind::Sample;
    sample.identity = c.identity;
    sample.detail = c.detail;
    for (const auto& [weak, request] : waiting_) {
        const auto session = weak.lock();
        if (session && session->pending == request && SessionHasUnit(*session, c.unitId)) {
            const auto claimed = request;  // Serve removes the entry
            Serve(*session, *claimed, sample, c.unitId);
            return;
        }
    }
    for (const auto& [handle, session] : sessions_) {
        if (session->eventMonitor && SessionHasUnit(*session, c.unitId)) {
            PostEvent(*session, c);
        }
    }
}

void Service::PostEvent(Session& s, const Command& touch) {
    auto* event = static_cast<WINBIO_EVENT*>(memory_.Allocate(sizeof(WINBIO_EVENT)));
    if (event == nullptr) {
        return;
    }
    const auto monitor = s.eventMonitor;
    HRESULT status = S_OK;
    if (monitor->mask == WINBIO_EVENT_FP_UNCLAIMED_IDENTIFY) {
        event->Type = WINBIO_EVENT_FP_UNCLAIMED_IDENTIFY;
        auto& p = event->Parameters.UnclaimedIdentify;
        p.UnitId = touch.unitId;
        p.RejectDetail = touch.detail;
        if (touch.detail != 0) {
            status = WINBIO_E_BAD_CAPTURE;
        } else if (Database* db = SessionDatabase(s, status); db != nullptr) {
            const auto subFactors = db->SubFactors(touch.identity);
            if (touch.identity.kind == SimIdentity::Kind::Unknown || subFactors.empty()) {
                status = WINBIO_E_UNKNOWN_ID;
            } else {
                p.Identity = ToWinBioIdentity(touch.identity);
                p.SubFactor = subFactors.front();
            }
        }
    } else {
        // The framework tells of the touch without trying to identify the finger.
        event->Type = WINBIO_EVENT_FP_UNCLAIMED;
        event->Parameters.Unclaimed.UnitId = touch.unitId;
        event->Parameters.Unclaimed.RejectDetail = touch.detail;
    }
    // The event is the client's to free with WinBioFree once the callback has it.
    const bool posted = s.deliverer->Post([this, monitor, status, event] {
        if (monitor->active) {
            monitor->callback(monitor->context, status, event);
        } else {
            memory_.Release(event);
        }
    });
    if (!posted) {
        memory_.Release(event);
    }
}

// ---------------------------------------------------------------------------------------------
// The scene
// ---------------------------------------------------------------------------------------------

void Service::SceneLoop() {
    Lock lock(mutex_);
    while (!stopping_) {
        std::optional<Clock::time_point> wakeAt;
        if (SceneStep(lock, wakeAt)) {
            GiveWay(lock);
            continue;
        }
        if (wakeAt) {
            cv_.wait_until(lock, *wakeAt);
        } else {
            cv_.wait(lock);
        }
    }
}

void Service::GiveWay(Lock& lock) {
    // Between two steps whoever waits for the service gets in.
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
}

std::vector<std::shared_ptr<Service::Session>> Service::Monitors() const {
    std::vector<std::shared_ptr<Session>> monitors;
    const Unit* facial = FirstFacialUnit();
    if (facial == nullptr) {
        return monitors;
    }
    for (const auto& [handle, session] : sessions_) {
        if (session->monitoring && session->monitorUnit == facial->id) {
            monitors.push_back(session);
        }
    }
    return monitors;
}

bool Service::SceneStep(Lock& lock, std::optional<Clock::time_point>& wakeAt) {
    (void)lock;
    if (roundPauseUntil_) {
        if (Clock::now() < *roundPauseUntil_) {
            wakeAt = roundPauseUntil_;
            return false;
        }
        roundPauseUntil_.reset();
    }
    if (queue_.empty()) {
        if (!StartRound()) {
            return false;
        }
        if (roundPauseUntil_) {
            wakeAt = roundPauseUntil_;
            return false;
        }
    }
    const Command& head = queue_.front();
    switch (head.kind) {
        case CommandKind::Sleep: {
            const auto now = Clock::now();
            if (!sleepUntil_) {
                sleepUntil_ = now + std::chrono::milliseconds(head.milliseconds);
            }
            if (now < *sleepUntil_) {
                wakeAt = sleepUntil_;
                return false;
            }
            roundBusy_ = roundBusy_ || head.milliseconds > 0;
            sleepUntil_.reset();
            queue_.pop_front();
            break;
        }
        case CommandKind::Sample:
        case CommandKind::BadSample:
        case CommandKind::MalformedSample: {
            bool served = false;
            while (!served && !waiting_.empty()) {
                auto [weak, request] = waiting_.front();
                auto session = weak.lock();
                if (!session || session->pending != request) {
                    waiting_.pop_front();
                    continue;
                }
                const Command sample = head;
                queue_.pop_front();
                Serve(*session, *request, sample);
                served = true;
                roundBusy_ = true;
            }
            if (!served) {
                return false;
            }
            break;
        }
        case CommandKind::Touch: {
            const Command touch = head;
            queue_.pop_front();
            Touch(touch);
            return true;
        }
        default:
            if (Monitors().empty()) {
                return false;
            }
            {
                const Command change = head;
                queue_.pop_front();
                DeliverPresence(change);
            }
            break;
    }
    // The next round is queued at once, so that queued=0 means the scene has ended.
    if (queue_.empty()) {
        StartRound();
    }
    return true;
}

bool Service::StartRound() {
    if (!looping_ || loopBody_.empty()) {
        return false;
    }
    if (!loopForever_ && --refillsLeft_ == 0) {
        looping_ = false;
    }
    queue_.assign(loopBody_.begin(), loopBody_.end());
    for (const auto& c : loopBody_) {
        if (c.kind == CommandKind::Arrive) {
            projection_.inView[c.track] = false;
        } else if (c.kind == CommandKind::Recognize) {
            projection_.inView[c.track] = true;
        } else if (c.kind == CommandKind::Depart) {
            projection_.inView.erase(c.track);
        }
    }
    // A round that took no time and reached nobody (a loop of SLEEP 0, or of changes that
    // every monitor dropped) is followed by a short pause, so that such a loop never spins.
    if (!roundBusy_) {
        roundPauseUntil_ = Clock::now() + kIdleRound;
    }
    roundBusy_ = false;
    return true;
}

void Service::DeliverPresence(const Command& c) {
    const auto monitors = Monitors();
    // A monitor whose routine has kPresenceBacklog results still to take has no room: it is
    // left only what keeps its view whole, the RECOGNIZE and the DEPART of a face it was
    // shown arriving. A monitor with room is first shown every face in view that it has not
    // seen arrive (it started late, or lagged when the face arrived), as the face was.
    std::vector<bool> room;
    for (const auto& session : monitors) {
        room.push_back(session->presenceBacklog->load() < kPresenceBacklog);
    }
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (room[i]) {
            CatchUp(*monitors[i], c.kind == CommandKind::Depart
                                      ? std::optional<std::uint64_t>(c.track)
                                      : std::nullopt);
        }
    }

    auto find = [&](std::uint64_t label) {
        return std::find_if(faces_.begin(), faces_.end(),
                            [&](const Face& f) { return f.label == label; });
    };
    WINBIO_PRESENCE_CHANGE change = WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN;
    std::optional<Face> departed;
    const Face* concerned = nullptr;
    switch (c.kind) {
        case CommandKind::Arrive: {
            change = WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE;
            Face face;
            face.label = c.track;
            // A script's track number is the tracking id the first time it appears; later
            // arrivals under the same number (a looping scene) get ids never used before.
            face.trackingId = trackingIds_.Issue(c.track);
            faces_.push_back(face);
            concerned = &faces_.back();
            break;
        }
        case CommandKind::Track:
        case CommandKind::Recognize: {
            const auto it = find(c.track);
            if (it == faces_.end()) {
                return;
            }
            if (c.kind == CommandKind::Track) {
                change = WINBIO_PRESENCE_CHANGE_TYPE_TRACK;
                it->detail = c.detail;
            } else {
                change = WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE;
                it->recognized = true;
                it->identity = WINBIO_IDENTITY{};
                HRESULT status = S_OK;
                Database* db = catalogue_->System(WINBIO_TYPE_FACIAL_FEATURES, status);
                // Only an enrolled face is recognized as somebody.
                if (db != nullptr && c.identity.kind == SimIdentity::Kind::Sid &&
                    !db->SubFactors(c.identity).empty()) {
                    it->identity = ToWinBioIdentity(c.identity);
                }
            }
            concerned = &*it;
            break;
        }
        case CommandKind::Depart: {
            const auto it = find(c.track);
            if (it == faces_.end()) {
                return;
            }
            change = WINBIO_PRESENCE_CHANGE_TYPE_DEPART;
            departed = *it;
            faces_.erase(it);
            concerned = &*departed;
            break;
        }
        case CommandKind::UpdateAll:
            change = WINBIO_PRESENCE_CHANGE_TYPE_UPDATE_ALL;
            break;
        default:
            break;
    }

    for (std::size_t i = 0; i < monitors.size(); ++i) {
        Session& s = *monitors[i];
        const bool shown = concerned != nullptr && s.shownFaces.count(concerned->trackingId) != 0;
        bool post = room[i];
        switch (change) {
            case WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE:
                if (post) {
                    s.shownFaces.insert(concerned->trackingId);
                }
                break;
            case WINBIO_PRESENCE_CHANGE_TYPE_TRACK:
                post = post && shown;
                break;
            case WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE:
            case WINBIO_PRESENCE_CHANGE_TYPE_DEPART:
                post = shown;  // at most once per face: never dropped
                break;
            default:
                break;
        }
        if (!post) {
            ++droppedChanges_;
            continue;
        }
        if (c.kind == CommandKind::PresenceUnknown) {
            PostPresence(s, change, {});  // concerns no face
        } else {
            PostPresence(s, change, Listing(s, concerned, c.tracks));
        }
        roundBusy_ = true;
        if (change == WINBIO_PRESENCE_CHANGE_TYPE_DEPART) {
            s.shownFaces.erase(concerned->trackingId);
        }
    }
}

void Service::CatchUp(Session& s, std::optional<std::uint64_t> except) {
    for (const Face& face : faces_) {
        if (face.label == except || s.shownFaces.count(face.trackingId) != 0) {
            continue;
        }
        s.shownFaces.insert(face.trackingId);
        PostPresence(s, WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE, Listing(s, &face, {}));
    }
}

std::vector<const Service::Face*> Service::Listing(const Session& s, const Face* first,
                                                   const std::vector<std::uint64_t>& named) const {
    // The face concerned first (UPDATE_ALL: the faces named), then the others in view; only
    // faces whose arrival this monitor was shown.
    std::vector<const Face*> listed;
    auto add = [&](const Face& face) {
        if (s.shownFaces.count(face.trackingId) != 0 &&
            std::find(listed.begin(), listed.end(), &face) == listed.end()) {
            listed.push_back(&face);
        }
    };
    if (first != nullptr) {
        add(*first);
    }
    for (const auto label : named) {
        for (const auto& face : faces_) {
            if (face.label == label) {
                add(face);
            }
        }
    }
    for (const auto& face : faces_) {
        add(face);
    }
    return listed;
}

void Service::PostPresence(Session& s, WINBIO_PRESENCE_CHANGE change,
                           const std::vector<const Face*>& listed, HRESULT status) {
    PWINBIO_ASYNC_RESULT result = nullptr;
    if (!s.deliverer ||
        AllocateResult(listed.size() * sizeof(WINBIO_PRESENCE), result) == nullptr) {
        return;
    }
    auto* presences = reinterpret_cast<WINBIO_PRESENCE*>(reinterpret_cast<unsigned char*>(result) +
                                                         sizeof(WINBIO_ASYNC_RESULT));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const Face& face = *listed[i];
        WINBIO_PRESENCE& p = presences[i];
        p.Factor = WINBIO_TYPE_FACIAL_FEATURES;
        p.Status = S_OK;
        p.RejectDetail = face.detail;
        p.Identity = face.identity;
        p.TrackingId = face.trackingId;
        auto& features = p.Properties.FacialFeatures;
        const LONG distance = (face.detail & WINBIO_FACE_TOO_FAR) != 0    ? 1400
                              : (face.detail & WINBIO_FACE_TOO_NEAR) != 0 ? 250
                                                                          : 650;
        const LONG half = 65000 / distance;
        features.Distance = distance;
        features.BoundingBox = {320 - half, 240 - half, 320 + half, 240 + half};
    }
    result->SessionHandle = s.handle;
    result->Operation = WINBIO_OPERATION_MONITOR_PRESENCE;
    result->SequenceNumber = ++s.monitorSequence;
    result->TimeStamp = FileTimeNow();
    result->ApiStatus = status;
    if (const auto fault = TakeCompletionFault(WINBIO_OPERATION_MONITOR_PRESENCE)) {
        result->ApiStatus = *fault;
    }
    result->UnitId = s.monitorUnit;
    result->UserData = s.userData;
    result->Parameters.MonitorPresence.ChangeType = change;
    result->Parameters.MonitorPresence.PresenceCount = listed.size();
    result->Parameters.MonitorPresence.PresenceArray = listed.empty() ? nullptr : presences;
    const auto callback = s.callback;
    auto backlog = s.presenceBacklog;
    backlog->fetch_add(1);
    if (!s.deliverer->Post([callback, result, backlog] {
            callback(result);
            backlog->fetch_sub(1);
        })) {
        backlog->fetch_sub(1);
        memory_.Release(result);
    }
}

}  // namespace zev::sim
