#pragma once
// The platform's general exception: a message and nothing else.
#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Raised when a block of memory cannot be had.
class EOutOfMemory : public Exception {
 public:
  using Exception::Exception;
};

// The message of any exception, for reports: ours carry one, others say what they are.
std::string ExceptionMessage(const std::exception_ptr& error);
