// Stand-ins for the application framework's root classes and exceptions.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace zev {

// The general exception: a message and nothing else. Every exception of the library
// derives from it.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    ~Exception() override = default;
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;

    [[nodiscard]] const std::string& Message() const noexcept { return FMessage; }
    [[nodiscard]] const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

// The silent abort: ends the current UI event; the application's loop drops it unseen.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
    explicit EAbort(std::string message) : Exception(std::move(message)) {}
};

// A text that cannot be converted to the value asked for.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// Raises the silent abort.
[[noreturn]] inline void Abort() {
    throw EAbort();
}

}  // namespace zev
