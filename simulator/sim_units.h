// The service's biometric units: which there are, the ids they get, the default ones and what
// a unit tells of itself. It takes no lock: the service guards it with its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev::sim {

struct Unit {
    WINBIO_UNIT_ID id = 0;
    WINBIO_BIOMETRIC_TYPE factor = 0;
    std::string deviceInstanceId;
};

class Units {
public:
    // How many default units there are.
    [[nodiscard]] static std::size_t DefaultCount();

    // The default units in place of any others, each with its device's configurations key in
    // the registry. New ids also when they come back: a unit that reappears is a new unit.
    void SetDefaults();
    // A unit more, with its configurations key; its id.
    WINBIO_UNIT_ID Add(WINBIO_BIOMETRIC_TYPE factor, const std::string& deviceInstanceId);
    void Remove(WINBIO_UNIT_ID id);
    void Clear() { units_.clear(); }

    [[nodiscard]] const std::vector<Unit>& List() const { return units_; }
    // The id the next unit will get.
    [[nodiscard]] WINBIO_UNIT_ID NextId() const { return nextId_; }
    [[nodiscard]] const Unit* Find(WINBIO_UNIT_ID id) const;
    [[nodiscard]] const Unit* FirstFacial() const;
    // Each factor among `mask` that some unit has, once, in the units' order.
    [[nodiscard]] std::vector<WINBIO_BIOMETRIC_TYPE> Factors(WINBIO_BIOMETRIC_TYPE mask) const;
    // The units whose factor is among `mask`.
    [[nodiscard]] std::vector<const Unit*> OfFactors(WINBIO_BIOMETRIC_TYPE mask) const;

    // Whether unit `id` serves a session of `factor` that chose the units `chosen` (none
    // chosen: every unit of its factor).
    [[nodiscard]] bool Serves(WINBIO_BIOMETRIC_TYPE factor,
                              const std::vector<WINBIO_UNIT_ID>& chosen, WINBIO_UNIT_ID id) const;
    // The first unit that serves such a session; 0: none.
    [[nodiscard]] WINBIO_UNIT_ID FirstServing(WINBIO_BIOMETRIC_TYPE factor,
                                              const std::vector<WINBIO_UNIT_ID>& chosen) const;

    static void FillSchema(const Unit& unit, WINBIO_UNIT_SCHEMA& schema);

private:
    std::vector<Unit> units_;
    WINBIO_UNIT_ID nextId_ = 1;
};

}  // namespace zev::sim
