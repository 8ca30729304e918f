// Waits for a face on the facial sensor, with a limit: `identify` names the account of the
// first face recognized, `recognize SID` waits for that account's face. Exit status 0 when it
// came in time, 1 when not, 2 on an error.
//   zev_example_identify identify [milliseconds]
//   zev_example_identify recognize SID [milliseconds]
#include <zevBiometrics/zevBiometrics.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const bool recognize = argc > 2 && std::strcmp(argv[1], "recognize") == 0;
    if (argc < 2 || (!recognize && std::strcmp(argv[1], "identify") != 0)) {
        std::fprintf(stderr, "usage: %s identify [ms] | recognize SID [ms]\n", argv[0]);
        return 2;
    }
    const int limitArg = recognize ? 3 : 2;
    const std::int32_t limit = argc > limitArg ? std::atoi(argv[limitArg]) : 10000;

    zev::TzevClient<zev::TzevWinBioFacial> facial(nullptr);
    facial.OnError = [](zev::TObject*, const std::string& aError, std::int32_t aCode) {
        std::fprintf(stderr, "%s\n", zev::LogLineError(aError, aCode).c_str());
    };
    try {
        if (!facial.InitializeSensors(5000) || !facial.SessionIsOpen()) {
            std::fprintf(stderr, "no session opened\n");
            return 2;
        }
        // Both calls monitor presence until the face comes or the limit passes, running this
        // thread's messages meanwhile, then close the session.
        if (recognize) {
            const bool seen = facial.FacialRecognize(argv[2], limit);
            std::printf("%s\n", seen ? "recognized" : "not recognized in time");
            return seen ? 0 : 1;
        }
        const std::string sid = facial.FacialIdentify(limit);
        std::printf("%s\n",
                    sid.empty() ? "nobody identified in time" : ("identified " + sid).c_str());
        return sid.empty() ? 1 : 0;
    } catch (const zev::EAbort&) {
        return 2;  // OnError has said why
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
