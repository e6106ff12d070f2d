#pragma once
// The one exception hierarchy of the system. The message is the user-facing text,
// exactly as worded; the HTTP layer maps each kind to its status code.
#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexlo {

// Root of every failure the system raises on purpose.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  // HTTP status this failure answers with.
  virtual int status() const noexcept { return 500; }
};

// A "value error": the input is wrong (HTTP 400). Script errors derive from it.
class InvalidInputError : public Error {
 public:
  using Error::Error;
  int status() const noexcept override { return 400; }
};

class UnauthorizedError : public Error {
 public:
  using Error::Error;
  int status() const noexcept override { return 401; }
};

class ForbiddenError : public Error {
 public:
  using Error::Error;
  int status() const noexcept override { return 403; }
};

class NotFoundError : public Error {
 public:
  using Error::Error;
  int status() const noexcept override { return 404; }
};

class ConflictError : public Error {
 public:
  using Error::Error;
  int status() const noexcept override { return 409; }
};

class RangeNotSatisfiableError : public Error {
 public:
  using Error::Error;
  int status() const noexcept override { return 416; }
};

class BusyError : public Error {
 public:
  using Error::Error;
  int status() const noexcept override { return 429; }
};

class UnavailableError : public Error {
 public:
  using Error::Error;
  int status() const noexcept override { return 503; }
};

// A write the storage had no room for: a full disk, a full quota or a file
// size limit. Every writer leaves the data as it was before the write, so the
// message can promise that; the caller may retry once space is freed.
inline constexpr std::string_view STORAGE_FULL_MESSAGE =
    "There is not enough disk space to save this; free some space and try again. Nothing was saved and "
    "existing data was kept.";

class StorageFullError : public UnavailableError {
 public:
  StorageFullError() : UnavailableError(std::string(STORAGE_FULL_MESSAGE)) {}
};

// The error numbers of a write, sync, rename or folder creation that mean the
// storage has no room (EFBIG is what a file size limit gives).
inline bool is_storage_full(int error) noexcept { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// A plain runtime failure that is not the caller's fault (HTTP 500).
class RuntimeFailure : public Error {
 public:
  using Error::Error;
};

// A value of a kind an operation cannot take at all (a "type error"), e.g. a
// colour handed to the canonical digest. Kept apart from invalid input because
// some callers let value errors through and stop type errors, or the reverse.
class TypeMismatchError : public Error {
 public:
  using Error::Error;
  int status() const noexcept override { return 400; }
};

}  // namespace vexlo
