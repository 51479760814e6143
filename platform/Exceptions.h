// The exception classes that every unit raises: the runtime's general exception and its
// specialised descendants, plus the assertion macro for internal consistency checks.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace travo {

// The general exception: carries the message text shown to the user.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  ~Exception() override = default;
  const char* what() const noexcept override { return Message.c_str(); }

  std::string Message;
};

// Conversions of text, numbers, dates and times.
class EConvertError : public Exception {
  using Exception::Exception;
};

// Variant type casts and variant operations; Code is the system error code when one applies.
class EVariantError : public Exception {
 public:
  explicit EVariantError(std::string message, uint32_t code = 0)
      : Exception(std::move(message)), Code(code) {}
  uint32_t Code;
};

// A broken internal invariant (message "%s (%s, line %d)").
class EAssertionFailed : public Exception {
  using Exception::Exception;
};

// An operation that a descendant must supply and does not.
class EAbstractError : public Exception {
  using Exception::Exception;
};

// An index outside a list.
class EListError : public Exception {
  using Exception::Exception;
};

// An assignment between classes that cannot be assigned.
class EConvertAssignError : public EConvertError {
  using EConvertError::EConvertError;
};

// Text that cannot be converted between encodings.
class EEncodingError : public Exception {
  using Exception::Exception;
};

// A failed operating-system call; ErrorCode is errno or the converter's own status.
class EOSError : public Exception {
 public:
  EOSError(std::string message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
  int ErrorCode;
};

// Streams: opening, creating, reading and writing files and memory.
class EStreamError : public Exception {
  using Exception::Exception;
};
class EFOpenError : public EStreamError {
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
  using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
  using EStreamError::EStreamError;
};

// Memory that could not be allocated.
class EOutOfMemory : public Exception {
  using Exception::Exception;
};

// Integer or floating-point overflow and division by zero in value arithmetic.
// A change refused before anything was written because it would break a declared constraint
// (a key a unique index already holds): the statement may go on without it.
class EConstraintError : public Exception {
  using Exception::Exception;
};

class EOverflow : public Exception {
  using Exception::Exception;
};
class EZeroDivide : public Exception {
  using Exception::Exception;
};

// Raises EAssertionFailed with "<message> (<file>, line <line>)"; an empty message reads
// "Assertion failed".
[[noreturn]] void RaiseAssertion(const char* message, const char* file, int line);

// Raises EAbstractError ("Abstract error"): the body of an operation a descendant must override.
[[noreturn]] void RaiseAbstractError();

// Raises EListError for an index outside 0..count-1 ("List index out of bounds (%d)").
[[noreturn]] void RaiseListIndexError(int64_t index);

}  // namespace travo

#define TRAVO_ASSERT(cond) \
  ((cond) ? (void)0 : ::travo::RaiseAssertion("", __FILE__, __LINE__))
#define TRAVO_ASSERT_MSG(cond, message) \
  ((cond) ? (void)0 : ::travo::RaiseAssertion((message), __FILE__, __LINE__))
