// The facial component as zevbio drives it: its enumerations and requests within reach.
#pragma once

#include <exception>
#include <functional>

#include <zevBiometrics/facial/zevBiometrics_WinBio_Facial.h>

namespace zev {

// The facial component with the enumerations and the requests within reach.
class TzevBioFacial : public TzevWinBioFacial {
public:
    using TzevWinBioFacial::TzevWinBioFacial;

    using TzevWinBioFacial::DoCaptureSample;
    using TzevWinBioFacial::DoDeleteTemplate;
    using TzevWinBioFacial::DoEnroll;
    using TzevWinBioFacial::DoEnumBiometricUnits;
    using TzevWinBioFacial::DoEnumDatabases;
    using TzevWinBioFacial::DoIdentify;
    using TzevWinBioFacial::DoVerify;

    // Runs a request operation as the public operations do: a failure goes to DoException
    // with abort, so OnError reports it and the command ends with the silent abort.
    void Send(const std::function<void()>& aRequest) {
        try {
            aRequest();
        } catch (const EAbort&) {
            throw;
        } catch (const Exception& E) {
            DoException(E, true);
            throw;
        } catch (const std::exception& E) {
            DoException(Exception(E.what()), true);
            throw;
        }
    }
};

}  // namespace zev
