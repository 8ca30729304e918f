// Watches face presence on the console: one line per change of the facial sensor, until the
// first face has departed or the given number of seconds (default 30) has passed.
//   zev_example_presence [seconds]
#include <zevBiometrics/zevBiometrics.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    using zev::platform::Clock;
    const auto deadline = Clock::now() + std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 30);
    std::atomic<bool> departed{false};
    const auto mainQueue = zev::platform::CurrentQueue();

    zev::TzevClient<zev::TzevWinBioFacial> facial(nullptr);
    // The presence events run on the service's thread, one at a time: print and tell main.
    auto print = [](const std::string& aLine) { std::printf("%s\n", aLine.c_str()); };
    facial.OnPresenceArrive = [&](zev::TObject*, std::int32_t, const zev::WINBIO_PRESENCE& aP) {
        print(zev::LogLinePresenceArrive(aP));
    };
    facial.OnPresenceTrack = [&](zev::TObject*, std::int32_t, const zev::WINBIO_PRESENCE& aP) {
        print(zev::LogLinePresenceTrack(aP));
    };
    facial.OnPresenceRecognize = [&](zev::TObject*, std::int32_t, const zev::WINBIO_PRESENCE& aP) {
        print(zev::LogLinePresenceRecognize(aP));
    };
    facial.OnPresenceDepart = [&](zev::TObject*, std::int32_t, const zev::WINBIO_PRESENCE& aP) {
        print(zev::LogLinePresenceDepart(aP));
        departed = true;
        zev::platform::Wake(mainQueue);
    };
    facial.OnError = [&](zev::TObject*, const std::string& aError, std::int32_t aCode) {
        std::fprintf(stderr, "%s\n", zev::LogLineError(aError, aCode).c_str());
    };
    try {
        // Finds the facial unit and opens an asynchronous session, waiting up to 5 s for it.
        if (!facial.InitializeSensors(5000) || !facial.SessionIsOpen()) {
            std::fprintf(stderr, "no session opened\n");
            return 2;
        }
        facial.StartMonitorPresence(0);
        // Completions reach this thread as messages: run them until done.
        while (!departed && facial.SessionIsOpen() && Clock::now() < deadline) {
            zev::platform::ProcessNextMessage(deadline);
        }
        facial.StopMonitorPresence();
    } catch (const zev::EAbort&) {
        return 2;  // OnError has said why
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    return 0;
}
