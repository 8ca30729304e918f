#include <zevBiometrics/platform/local_socket.h>

#include <zevBiometrics/platform/local_socket_core.h>
#include <zevBiometrics/platform/vcl.h>

namespace zev::platform::detail {

std::string ReadAnswerLine(const std::string& aPath, const ReceiveAnswer& aReceive) {
    std::string answer;
    char buffer[4096];
    for (;;) {
        const std::size_t end = answer.find('\n');
        if (end != std::string::npos) {
            answer.resize(end);
            if (!answer.empty() && answer.back() == '\r') {
                answer.pop_back();
            }
            return answer;
        }
        if (answer.size() > kMaxAnswer) {
            throw Exception("The answer from " + aPath + " is too long");
        }
        answer.append(buffer, aReceive(buffer, sizeof(buffer)));
    }
}

}  // namespace zev::platform::detail
