#include "platform/Exceptions.h"

#include <cstring>

#include "platform/Format.h"

namespace travo {

namespace {
// The unit's source file name without its folders, as the assertion message shows it.
const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}
}  // namespace

void RaiseAssertion(const char* message, const char* file, int line) {
  const char* text = (message && *message) ? message : "Assertion failed";
  throw EAssertionFailed(Format("%s (%s, line %d)", {text, BaseName(file), line}));
}

void RaiseAbstractError() { throw EAbstractError("Abstract error"); }

void RaiseListIndexError(int64_t index) {
  throw EListError(Format("List index out of bounds (%d)", {index}));
}

}  // namespace travo
