// The application object's default handling of an exception that ends a UI event: the
// silent abort is dropped, any other exception is shown to the user. A toolkit decides how
// to show it (a message box); the default writes the message to standard error.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace zev::platform {

using ExceptionPresenter = std::function<void(const std::string& aMessage)>;

// Replaces how an exception is shown (nullptr restores the default). Any thread.
void SetExceptionPresenter(ExceptionPresenter aPresenter);

// Handles an exception that ended a UI event. Never throws.
void HandleException(const std::exception_ptr& aError) noexcept;

}  // namespace zev::platform
