/*
 * Reduces an exception that ended a UI event to a message and passes it to the one presenter kept
 * for the whole process, or to standard error when none is set.
 */
#include <zevBiometrics/platform/application.h>

#include <cstdio>
#include <mutex>

#include <zevBiometrics/platform/vcl.h>

namespace zev::platform {

namespace {
std::mutex g_mutex;
ExceptionPresenter g_presenter;

void WriteToStandardError(const std::string& aMessage) {
    std::fprintf(stderr, "%s\n", aMessage.c_str());
    std::fflush(stderr);
}
}  // namespace

void SetExceptionPresenter(ExceptionPresenter aPresenter) {
    std::lock_guard lock(g_mutex);
    g_presenter = std::move(aPresenter);
}

void HandleException(const std::exception_ptr& aError) noexcept {
    // Rethrowing a null exception_ptr is undefined, so it is dropped here.
    if (!aError) {
        return;
    }
    std::string message;
    try {
        std::rethrow_exception(aError);
    } catch (const EAbort&) {
        return;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Unknown exception";
    }
    try {
        ExceptionPresenter presenter;
        {
            // Only the copy is made under the lock: a presenter may then call
            // SetExceptionPresenter without deadlocking, and a slow one blocks no other thread.
            std::lock_guard lock(g_mutex);
            presenter = g_presenter;
        }
        if (presenter) {
            presenter(message);
        } else {
            WriteToStandardError(message);
        }
    } catch (...) {
        // A failing presenter must not take the event loop down with it.
        WriteToStandardError(message);
    }
}

}  // namespace zev::platform
