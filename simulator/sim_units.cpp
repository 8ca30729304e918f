// The units (Units) and what the service tells of them (schemas, properties), and the
// conversions between the framework's identities and the script's.
#include <algorithm>
#include <iterator>
#include <string>

#include <zevBiometrics/platform/security.h>
#include "simulator/sim_registry.h"
#include "simulator/sim_service.h"
#include "simulator/sim_service_detail.h"
#include "simulator/sim_units.h"

namespace zev::sim {

using namespace detail;

// ---------------------------------------------------------------------------------------------
// The units on their own
// ---------------------------------------------------------------------------------------------

namespace {

// One row of the built-in unit list. The id is a pointer to a string literal so that the table can
// be constexpr; Add turns it into a std::string.
struct DefaultUnit {
    WINBIO_BIOMETRIC_TYPE factor;
    const char* deviceInstanceId;
};

// Row order is the order in which SetDefaults adds the units, so the facial unit gets the lower id
// and stands first for lookups that take the first match.
constexpr DefaultUnit kDefaultUnits[] = {
    {WINBIO_TYPE_FACIAL_FEATURES, "USB\\VID_2E5A&PID_0F1C&MI_00\\7&2A4C1D3E&0&0000"},
    {WINBIO_TYPE_FINGERPRINT, "USB\\VID_2E5A&PID_0B07\\5E1A3F9C7D21"},
};

}  // namespace

// Taken from the table's size, so a row added there is counted without a change here.
std::size_t Units::DefaultCount() {
    return std::size(kDefaultUnits);
}

// Empties the list but leaves nextId_ alone, so ids go on from where they were: if the defaults
// held 1 and 2, a second call gives them 3 and 4. It notifies nobody; ReplaceUnits does that
// around it.
void Units::SetDefaults() {
    units_.clear();
    for (const auto& unit : kDefaultUnits) {
        Add(unit.factor, unit.deviceInstanceId);
    }
}

// Takes the next id and makes sure the device has its configurations key. The device id is not
// compared with those already listed, so adding it twice makes two units with different ids.
WINBIO_UNIT_ID Units::Add(WINBIO_BIOMETRIC_TYPE factor, const std::string& deviceInstanceId) {
    units_.push_back(Unit{nextId_++, factor, deviceInstanceId});
    EnsureConfigurationsKey(deviceInstanceId);
    return units_.back().id;
}

// An id that is not listed removes nothing. Pointers obtained earlier from Find, FirstFacial or
// OfFactors must not be used after this.
void Units::Remove(WINBIO_UNIT_ID id) {
    std::erase_if(units_, [&](const Unit& unit) { return unit.id == id; });
}

// The pointer leads into units_, so it may be used only until the list changes; the service keeps
// its mutex held for as long as it uses one. Null means that no unit has the id.
const Unit* Units::Find(WINBIO_UNIT_ID id) const {
    for (const auto& unit : units_) {
        if (unit.id == id) {
            return &unit;
        }
    }
    return nullptr;
}

const Unit* Units::FirstFacial() const {
    for (const auto& unit : units_) {
        if (unit.factor == WINBIO_TYPE_FACIAL_FEATURES) {
            return &unit;
        }
    }
    return nullptr;
}

// Lists each factor once, in the order its first unit was added. With one facial and two
// fingerprint units, a mask of both gives two entries, which is how EnumServiceProviders comes to
// one provider per factor.
std::vector<WINBIO_BIOMETRIC_TYPE> Units::Factors(WINBIO_BIOMETRIC_TYPE mask) const {
    std::vector<WINBIO_BIOMETRIC_TYPE> factors;
    for (const auto& unit : units_) {
        if ((unit.factor & mask) != 0 &&
            std::find(factors.begin(), factors.end(), unit.factor) == factors.end()) {
            factors.push_back(unit.factor);
        }
    }
    return factors;
}

// Here the factor is a mask and any shared bit is enough, while Serves wants the exact factor. The
// result points into units_ and goes stale when the list changes.
std::vector<const Unit*> Units::OfFactors(WINBIO_BIOMETRIC_TYPE mask) const {
    std::vector<const Unit*> found;
    for (const auto& unit : units_) {
        if ((unit.factor & mask) != 0) {
            found.push_back(&unit);
        }
    }
    return found;
}

// The unit must still be listed, so an id that stays in a session's choice after its unit was
// removed no longer serves. An empty choice means any unit of the factor; with {2, 5} chosen, unit
// 3 is refused even if its factor fits.
bool Units::Serves(WINBIO_BIOMETRIC_TYPE factor, const std::vector<WINBIO_UNIT_ID>& chosen,
                   WINBIO_UNIT_ID id) const {
    const Unit* unit = Find(id);
    if (unit == nullptr || unit->factor != factor) {
        return false;
    }
    return chosen.empty() || std::find(chosen.begin(), chosen.end(), id) != chosen.end();
}

// The order of units_ decides, not that of the choice: with units 2 and 5 of the factor listed in
// that order, a choice of {5, 2} gives 2. The result 0 means none, so no unit may have 0 as its
// id.
WINBIO_UNIT_ID Units::FirstServing(WINBIO_BIOMETRIC_TYPE factor,
                                   const std::vector<WINBIO_UNIT_ID>& chosen) const {
    for (const auto& unit : units_) {
        if (Serves(factor, chosen, unit.id)) {
            return unit.id;
        }
    }
    return 0;
}

void Units::FillSchema(const Unit& unit, WINBIO_UNIT_SCHEMA& schema) {
    schema.UnitId = unit.id;
    schema.PoolType = WINBIO_POOL_SYSTEM;
    schema.BiometricFactor = unit.factor;
    // Only fingerprint units have a more exact subtype to report; other factors get the unknown
    // one.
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
    // Made from the unit's id, so unit 3 is SIM-3. A default unit that is added again under a new
    // id keeps its device instance id but changes its serial number.
    CopyText("SIM-" + std::to_string(unit.id), schema.SerialNumber);
    schema.FirmwareVersion = {1, 0};
}

// ---------------------------------------------------------------------------------------------
// The service's units and identities
// ---------------------------------------------------------------------------------------------

void Service::ReplaceUnits(bool thenDefaults) {
    // Removals are announced while the units are still listed, because the loop takes their ids
    // from the list that Clear then empties.
    for (const auto& unit : units_.List()) {
        NotifyUnitChange(WINBIO_OPERATION_UNIT_REMOVAL, unit.id);
    }
    units_.Clear();
    // Runs between Clear and SetDefaults, when no unit is listed, so that neither the old units
    // nor the new defaults can count as present.
    EndRequestsOfRemovedUnits();
    if (!thenDefaults) {
        return;
    }
    units_.SetDefaults();
    // Arrivals are announced only when all the defaults are in the list, so an id named in a
    // notice can already be found.
    for (const auto& unit : units_.List()) {
        NotifyUnitChange(WINBIO_OPERATION_UNIT_ARRIVAL, unit.id);
    }
}

// Needs dataFolder_ and selfSid_ to be set. A second call destroys the earlier catalogue. The
// script's source is also kept in a member, so the service can still reach it after handing it to
// the catalogue.
void Service::MakeCatalogue() {
    catalogue_ = std::make_unique<DatabaseCatalogue>(dataFolder_, selfSid_);
    scriptDatabases_ = std::make_shared<ScriptDatabaseSource>(dataFolder_);
    catalogue_->AddSource(scriptDatabases_);
    catalogue_->AddSource(std::make_shared<RegistryDatabaseSource>(dataFolder_));
}

// Gives nullopt for an identity that cannot name one owner here, which GetEnrolledFactors turns
// into E_INVALIDARG. Neither the null nor the wildcard type is accepted.
std::optional<SimIdentity> Service::ToSimIdentity(const WINBIO_IDENTITY& identity) const {
    SimIdentity out;
    switch (identity.Type) {
        case WINBIO_ID_TYPE_SID: {
            // Size comes from the caller, so it is held to SECURITY_MAX_SID_SIZE before SidLength
            // gets to read that many bytes of Data.
            const ULONG size = identity.Value.AccountSid.Size;
            if (size == 0 || size > SECURITY_MAX_SID_SIZE) {
                return std::nullopt;
            }
            // The length found in the SID decides how much is copied, not Size. If Size is 68 and
            // SidLength gives 12, only 12 bytes are kept, and bytes after the SID cannot make
            // equal owners differ.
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

// The way back from ToSimIdentity, except that Unknown becomes the null type, which ToSimIdentity
// would refuse.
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
// Enumerations and properties
// ---------------------------------------------------------------------------------------------

HRESULT Service::EnumServiceProviders(WINBIO_BIOMETRIC_TYPE factor, WINBIO_BSP_SCHEMA** array,
                                      SIZE_T* count) {
    // Both pointers are checked before either is written, and both results are cleared before
    // later steps can fail, so a failure after this check leaves null and 0.
    if (array == nullptr || count == nullptr) {
        return E_POINTER;
    }
    *array = nullptr;
    *count = 0;
    Lock lock(mutex_);
    // One provider per factor that has a unit. The mask itself is not checked here, unlike in the
    // two enumerations below; one that matches no unit gives an empty list.
    const auto factors = units_.Factors(factor);
    return HandOutSchemas(
        memory_, factors,
        [](WINBIO_BIOMETRIC_TYPE bspFactor, WINBIO_BSP_SCHEMA& schema) {
            schema.BiometricFactor = bspFactor;
            // The id is derived from the factor's system database id, so it is the same on every
            // call. Overwriting Data3 is what keeps the two ids apart.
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
    // Refuses only a mask without any known factor bit. A known factor that has no unit passes and
    // gives an empty list.
    if ((factor & WINBIO_TYPE_ANY) == 0) {
        return WINBIO_E_UNSUPPORTED_FACTOR;
    }
    // Held until the schemas are filled, since OfFactors returns pointers into the unit list.
    Lock lock(mutex_);
    return HandOutSchemas(
        memory_, units_.OfFactors(factor),
        [](const Unit* unit, WINBIO_UNIT_SCHEMA& schema) { Units::FillSchema(*unit, schema); },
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
    // The databases come from the catalogue and no unit is consulted here, so removing a unit does
    // not by itself take its factor's database off the list.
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
    // Called without allowFramework, so a framework handle fails here with the status Find gives.
    // An asynchronous session is found, but the next check refuses it.
    auto session = sessions_.Find(handle, status);
    if (!session) {
        return status;
    }
    if (session->kind != Kind::Sync) {
        return WINBIO_E_INCORRECT_SESSION_TYPE;
    }
    if (type != WINBIO_PROPERTY_TYPE_UNIT) {
        return WINBIO_E_INVALID_PROPERTY_TYPE;
    }
    // The unit must be present, have the session's factor and, if the session chose units, be
    // among them.
    if (!SessionHasUnit(*session, units_, unitId)) {
        return WINBIO_E_INVALID_UNIT;
    }
    // Cannot be null: SessionHasUnit has just found the unit, and the lock is still held.
    const Unit* unit = units_.Find(unitId);
    std::size_t size = 0;
    // The size is settled before anything is allocated, so an unsupported property returns with no
    // block to release.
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
    // Comes from memory_, so the caller gives it back through Free.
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
                // A rectangle given as left, top, right and bottom: 640 wide and 480 high.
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
                // Tells the caller how many captures an enrollment takes, from the service's own
                // setting; filled in for fingerprint units only.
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
        // Only the extended unit status gets here, because the first switch has already returned
        // for unknown properties. A new property needs a case in both switches, or its block would
        // be filled as a unit status.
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

// Null counts as success. An address that memory_ does not release gives E_INVALIDARG.
HRESULT Service::Free(PVOID address) {
    if (address == nullptr) {
        return S_OK;
    }
    return memory_.Release(address) ? S_OK : E_INVALIDARG;
}

// Combines the factors of the system databases in which the owner has at least one enrolled
// subfactor. An owner enrolled nowhere gets WINBIO_NO_TYPE_AVAILABLE with S_OK.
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
        // A database that cannot be found is passed over and its status dropped, so the answer
        // covers the others and the call still succeeds.
        Database* db = catalogue_->Find(info.id, status);
        if (db != nullptr && !db->SubFactors(*who).empty()) {
            *factors |= info.factor;
        }
    }
    return S_OK;
}

}  // namespace zev::sim
