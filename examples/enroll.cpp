// Enrolls the current user's face (sub-factor 1, frontal) in the system database: captures
// until the service has enough, then commits. Each capture and the commit print a line.
//   zev_example_enroll
#include <zevBiometrics/zevBiometrics.h>

#include <atomic>
#include <cstdio>
#include <string>

// The requests of a client are its protected Do* operations; a program reaches the ones it
// uses through a class of its own. Like every client class it is made as TzevClient<...>,
// whose destructor stops the completions before any part of the class goes.
class Enroller : public zev::TzevWinBioFacial {
public:
    using TzevWinBioFacial::DoEnroll;
    using TzevWinBioFacial::TzevWinBioFacial;
};

int main() {
    using zev::platform::Clock;
    const auto mainQueue = zev::platform::CurrentQueue();
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};

    zev::TzevClient<Enroller> facial(nullptr);
    // Completions run on the service's thread; main only waits for the last one.
    facial.OnEnrollCapture = [](zev::TObject*, std::int32_t aSwipes, zev::WINBIO_ENROLL_RESULT,
                                zev::WINBIO_REJECT_DETAIL aRejectDetail) {
        std::printf("capture %d%s\n", aSwipes, aRejectDetail != 0 ? " (unusable)" : "");
    };
    facial.OnEnrollCommit = [&](zev::TObject*, const zev::WINBIO_IDENTITY& aIdentity,
                                bool aIsNewTemplate) {
        std::printf("enrolled %s (%s)\n", zev::AccountSidToText(aIdentity.Value.AccountSid).c_str(),
                    aIsNewTemplate ? "new template" : "template replaced");
        done = true;
        zev::platform::Wake(mainQueue);
    };
    facial.OnError = [&](zev::TObject*, const std::string& aError, std::int32_t aCode) {
        std::fprintf(stderr, "%s\n", zev::LogLineError(aError, aCode).c_str());
        failed = true;
        zev::platform::Wake(mainQueue);
    };
    try {
        if (!facial.InitializeSensors(5000) || !facial.SessionIsOpen()) {
            std::fprintf(stderr, "no session opened\n");
            return 2;
        }
        facial.DoEnroll(zev::WINBIO_ANSI_385_FACE_FRONTAL_FULL);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!done && !failed && Clock::now() < deadline) {
            zev::platform::ProcessNextMessage(deadline);
        }
        if (!done) {
            facial.Cancel();
        }
        facial.CloseSession();
    } catch (const zev::EAbort&) {
        return 2;  // OnError has said why
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    return done ? 0 : 2;
}
