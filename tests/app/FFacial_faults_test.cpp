// The demo's form with each framework call behind its buttons failing, at the call and in its
// completion: the failure is shown once (a log line or the message box), no line is written
// twice, and once the form is stopped no session is left open and no block outstanding.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Messages.h>
#include "FFacial.h"
#include "sim_environment.h"
#include "sim_fixture.h"

using namespace zev;
using namespace zev::test;
using Lines = std::vector<std::string>;

namespace {

// Before main, so before the binding first loads the library.
[[maybe_unused]] const auto& kSimFolder = PrepareSimEnvironment("zev-facial-faults-test");

class FakeView : public IFacialView {
public:
    void SetButtonEnabled(TFacialButton, bool) override {}
    void AppendLog(const std::string& aLine) override { Log.push_back(aLine); }
    void SetStatus(const std::string& aText, TColor) override { StatusText = aText; }
    void ShowMessage(const std::string& aText) override { Messages.push_back(aText); }
    void ProcessMessages() override {}

    [[nodiscard]] long Count(const std::string& aLine) const {
        return std::count(Log.begin(), Log.end(), aLine);
    }

    Lines Log;
    std::string StatusText;
    Lines Messages;
};

struct FormFault {
    const char* name;
    bool startFirst;  // Start clicked (and its session open) before the fault
    const char* fault;
    TFacialButton button;
    const char* scene = "";  // played after the fault is set
};

class FacialFormFaults : public SimulatedService {};

TEST_F(FacialFormFaults, EachFailureIsShownOnceAndNothingIsLeftOpen) {
    const FormFault cases[] = {
        {"start: units", false, "FAIL WinBioEnumBiometricUnits",
         TFacialButton::StartMonitorPresence},
        {"start: open", false, "FAIL WinBioAsyncOpenSession", TFacialButton::StartMonitorPresence},
        {"start: open completion", false, "FAIL_COMPLETION OPEN",
         TFacialButton::StartMonitorPresence},
        {"start: monitor", false, "FAIL WinBioMonitorPresence",
         TFacialButton::StartMonitorPresence},
        {"stop: close", true, "FAIL WinBioCloseSession", TFacialButton::StopMonitorPresence},
        {"stop: close completion", true, "FAIL_COMPLETION CLOSE",
         TFacialButton::StopMonitorPresence},
        {"recognize: units", false, "FAIL WinBioEnumBiometricUnits",
         TFacialButton::FacialRecognize},
        {"recognize: open", false, "FAIL WinBioAsyncOpenSession", TFacialButton::FacialRecognize},
        {"recognize: monitor", true, "FAIL WinBioMonitorPresence", TFacialButton::FacialRecognize},
        // The recognition closes its session itself, from the presence that recognized.
        {"recognize: close after recognition", false, "FAIL WinBioCloseSession",
         TFacialButton::FacialRecognize, "ARRIVE 1\nRECOGNIZE 1 SELF"},
        {"identify: open", false, "FAIL WinBioAsyncOpenSession", TFacialButton::FacialIdentify},
    };
    for (const auto& c : cases) {
        // A failed open completion keeps Start waiting out its ten seconds (the wait looks at
        // the session only): one status is enough there.
        const bool slow = std::string(c.fault) == "FAIL_COMPLETION OPEN";
        for (const HRESULT status : {WINBIO_E_DEVICE_FAILURE, WINBIO_E_SENSOR_UNAVAILABLE}) {
            if (slow && status != WINBIO_E_DEVICE_FAILURE) {
                continue;
            }
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
            FakeView view;
            auto form = std::make_unique<TFRMFacial>(view);
            if (c.startFirst) {
                form->ButtonClick(TFacialButton::StartMonitorPresence);
                ASSERT_TRUE(PumpUntil([&] { return view.Count("Open Session") == 1; }));
            }
            Script(std::string(c.fault) + " " + std::to_string(status));
            if (*c.scene != '\0') {
                Script(c.scene);
            }
            form->ButtonClick(c.button);

            const std::string message = WinBioStatusMessage(status);
            const std::string line = "Error: " + message + " [" + std::to_string(status) + "]";
            const auto shown = [&] {
                return view.Count(line) +
                       std::count(view.Messages.begin(), view.Messages.end(), message);
            };
            ASSERT_TRUE(PumpUntil([&] { return shown() > 0; }))
                << ::testing::PrintToString(view.Log) << ::testing::PrintToString(view.Messages);

            // Stopped: every session the form holds is closed.
            if (form->Facial()->SessionIsOpen()) {
                form->ButtonClick(TFacialButton::StopMonitorPresence);
                EXPECT_TRUE(PumpUntil([&] { return !form->Facial()->SessionIsOpen(); }));
            }
            EXPECT_TRUE(PumpUntil([&] { return StatsHave("sessions=0"); })) << Stats();
            EXPECT_TRUE(PumpUntil([&] { return StatsHave("outstanding=0"); })) << Stats();
            form.reset();

            EXPECT_EQ(shown(), 1) << ::testing::PrintToString(view.Log)
                                  << ::testing::PrintToString(view.Messages);
            EXPECT_LE(view.Count("Open Session"), 1);
            EXPECT_LE(view.Count("Session Closed"), 1);
            Query("RESET");
        }
    }
}

}  // namespace
