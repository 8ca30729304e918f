// What the client's tests share beyond the simulated service's fixture: a client whose protected
// operations the tests may call, and a log of its events.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include <zevBiometrics/platform/message_queue.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>
#include "sim_fixture.h"

namespace zev::test {

// "0x80098005"
std::string Hex(std::int32_t aValue);

// A SID identity with every byte past the SID zero, so that whole identities compare.
WINBIO_IDENTITY SidIdentity(const std::vector<std::uint8_t>& aSid);

// Runs aAction and tells how it ended: "" when it returned, else the kind and message.
template <class TAction>
std::string Outcome(TAction&& aAction) {
    try {
        aAction();
        return "";
    } catch (const EAbort&) {
        return "abort";
    } catch (const TzevBiometricsException& E) {
        return "raised " + Hex(E.Code()) + " " + E.Message();
    } catch (const Exception& E) {
        return "exception " + E.Message();
    }
}

// The client with its protected operations in reach, and hooks for the two requests that the
// completion routine sends itself.
class TTestClient : public TzevBiometrics_WinBio_Client_Base {
public:
    using TzevBiometrics_WinBio_Client_Base::TzevBiometrics_WinBio_Client_Base;
    TTestClient(const TTestClient&) = delete;
    TTestClient& operator=(const TTestClient&) = delete;

    using TzevBiometrics_WinBio_Client_Base::CompletionUserData;
    using TzevBiometrics_WinBio_Client_Base::DetachCompletions;
    using TzevBiometrics_WinBio_Client_Base::DoCancel;
    using TzevBiometrics_WinBio_Client_Base::DoCloseSession;
    using TzevBiometrics_WinBio_Client_Base::DoDatabaseExists;
    using TzevBiometrics_WinBio_Client_Base::DoEnumBiometricUnits;
    using TzevBiometrics_WinBio_Client_Base::DoEnumDatabases;
    using TzevBiometrics_WinBio_Client_Base::DoEnumEnrollments;
    using TzevBiometrics_WinBio_Client_Base::DoError;
    using TzevBiometrics_WinBio_Client_Base::DoException;
    using TzevBiometrics_WinBio_Client_Base::DoInitializeSensors;
    using TzevBiometrics_WinBio_Client_Base::DoMonitorPresence;
    using TzevBiometrics_WinBio_Client_Base::DoOpenSession;
    using TzevBiometrics_WinBio_Client_Base::DoResetSession;
    using TzevBiometrics_WinBio_Client_Base::DoWaitInitializeSensors;
    using TzevBiometrics_WinBio_Client_Base::SetAsyncVerifyArguments;

    std::function<void()> EnrollCaptureHook;
    std::function<void()> EnrollCommitHook;

protected:
    void DoEnrollCapture() override;
    void DoEnrollCommit() override;
};

// Every event of a client as one line each, in the order raised, from any thread.
class EventLog : public LineRecord {
public:
    void Attach(TzevBiometrics_WinBio_Client_Base& aClient);
};

// Notes in the log what the users object hears, beside the client's own events.
class RecordingUsers : public TzevBiometrics_WinBio_Users {
public:
    explicit RecordingUsers(EventLog& aLog) : TzevBiometrics_WinBio_Users(nullptr), FLog(aLog) {}
    void Refresh() override {}
    void EnrollCommitted(const WINBIO_IDENTITY&, bool aIsNewTemplate) override {
        FLog.Add(std::string("users committed ") + (aIsNewTemplate ? "new" : "old"));
    }
    void Identified(std::int32_t aUnitId, const WINBIO_IDENTITY&, WINBIO_BIOMETRIC_SUBTYPE,
                    WINBIO_REJECT_DETAIL) override {
        FLog.Add("users identified " + std::to_string(aUnitId));
    }
    void TemplateDeleted(std::int32_t aUnitId, const WINBIO_IDENTITY&,
                         WINBIO_BIOMETRIC_SUBTYPE aSubFactor) override {
        FLog.Add("users deleted " + std::to_string(aUnitId) + " " + std::to_string(aSubFactor));
    }

private:
    EventLog& FLog;
};

}  // namespace zev::test
