// The commands of zevbio. Each mirrors a flow of the facial demo on a facial component of its
// own and writes the demo's log lines; the main thread is the component's owning thread and
// runs its messages while a command waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/message_queue.h"
#include "zevbio_output.h"

namespace zev {

inline constexpr int zevBioExitDone = 0;
inline constexpr int zevBioExitNotRecognized = 1;
inline constexpr int zevBioExitError = 2;

// What the demo's buttons allow the sensor initialization, and the recognition by default.
inline constexpr std::int32_t zevBioSensorTimeout = 10000;
// How long a closing session may take to say so.
inline constexpr std::int32_t zevBioCloseTimeout = 10000;
// How long the simulated service may take to answer a command.
inline constexpr std::int32_t zevBioSimTimeout = 10000;

class TzevBioFacial;

class TzevBioCommands {
public:
    explicit TzevBioCommands(TzevBioOutput& aOutput);
    ~TzevBioCommands();
    TzevBioCommands(const TzevBioCommands&) = delete;
    TzevBioCommands& operator=(const TzevBioCommands&) = delete;

    // The facial units: the demo's two lines for the first, "Unit id: " and "Device instance
    // id: " for each further one.
    int Units();
    // Opens a session and enumerates the current user's enrollments on the facial unit.
    int Enrollments();
    // Monitors presence for aSeconds, or until SIGINT or SIGTERM when aSeconds is negative.
    int Monitor(std::int32_t aSeconds);
    // FacialRecognize(aAccountSid, aTimeout): "#Recognized" and 0, or nothing and 1.
    int Recognize(const std::string& aAccountSid, std::int32_t aTimeout);
    // FacialIdentify(aTimeout): "#Identified: " and the SID; 1 when it is empty.
    int Identify(std::int32_t aTimeout);

private:
    // Runs aCommand; any failure that escapes it is written to standard error, an open
    // session is closed, and the result is zevBioExitError.
    int Run(const std::function<int()>& aCommand);
    // aStatus, unless a failure was reported meanwhile.
    [[nodiscard]] int Finish(int aStatus) const;

    void BindEvents();
    // Initializes the sensors and waits until the session is open, a failure is reported or
    // the demo's limit has passed.
    bool OpenSession();
    void CloseSession();
    // Waits for the close of the session, if one is open.
    void WaitClosed();
    // Runs the main thread's messages until aDone holds (true) or aDeadline (false); an
    // interruptible wait also ends (false) at SIGINT or SIGTERM.
    bool PumpUntil(const std::function<bool()>& aDone, platform::Clock::time_point aDeadline,
                   bool aInterruptible = false);

    TzevBioOutput& FOutput;
    platform::QueueRef FMainQueue;
    std::atomic<int> FFailures{0};
    std::unique_ptr<TzevBioFacial> FFacial;  // last: it goes first, with its handlers
};

// Sends aWords, joined with blanks, to the control socket named by ZEVBIO_SIM_SOCKET and
// writes the answer; an "ERR" answer goes to standard error and gives zevBioExitError.
int SimCommand(TzevBioOutput& aOutput, const std::vector<std::string>& aWords);

}  // namespace zev
