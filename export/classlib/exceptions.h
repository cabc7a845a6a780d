// Exception classes of the class-library layer.
#pragma once

#include <exception>
#include <string>

namespace classlib {

// Base of every exception the class library and the code above it raise.
// Carries one message text (bytes in the process code page).
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Misuse of a dataset or database component ("Database name is missing.").
class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace classlib
