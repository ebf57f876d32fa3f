// The error kinds of the platform layer, as exceptions that travel to the
// request front. Each carries its exact message; `KindName` is the name shown
// on the refusal page. Any thread may throw and catch them.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// Base of every error the system raises on purpose.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message)
      : std::runtime_error(message), message_(std::make_shared<const std::string>(message)) {}
  virtual const char* KindName() const noexcept { return "Error"; }
  // The whole message; what() stops at a NUL byte that a path may carry.
  const std::string& Message() const noexcept { return *message_; }

 private:
  std::shared_ptr<const std::string> message_;  // shared: copying an error never throws
};

// A text that does not convert to a number or a date.
class ConversionError : public Error {
 public:
  using Error::Error;
  const char* KindName() const noexcept override { return "ConversionError"; }
};

// Memory refused: "Out of memory".
class OutOfMemoryError : public Error {
 public:
  OutOfMemoryError() : Error("Out of memory") {}
  const char* KindName() const noexcept override { return "OutOfMemoryError"; }
};

// A failed folder operation; the message is "I/O error %d" with the Windows
// error number.
class IoError : public Error {
 public:
  explicit IoError(int win_error);
  int code() const noexcept { return code_; }
  const char* KindName() const noexcept override { return "IoError"; }

 private:
  int code_;
};

// "Cannot open file "<path>". <system text>"
class FileOpenError : public Error {
 public:
  FileOpenError(std::string_view win_path, int win_error);
  int code() const noexcept { return code_; }
  const char* KindName() const noexcept override { return "FileOpenError"; }

 private:
  int code_;
};

// "Cannot create file "<path>". <system text>"
class FileCreateError : public Error {
 public:
  FileCreateError(std::string_view win_path, int win_error);
  int code() const noexcept { return code_; }
  const char* KindName() const noexcept override { return "FileCreateError"; }

 private:
  int code_;
};

}  // namespace platform
