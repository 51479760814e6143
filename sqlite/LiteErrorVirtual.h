// The exception through which every SQLite failure is reported.
#pragma once

#include <string>

#include "foundation/CRTypes.h"

namespace travo {

class TSQLite3API;

// A failure reported by the SQLite engine; ErrorCode holds the result code, the extended one
// whenever the database reported it for this failure.
class ESQLiteError : public ECRError {
 public:
  using ECRError::ECRError;
};

// The error code and message of a failing result code of the database behind api: the extended
// code only when it belongs to this failure (its low byte equals code: a code left from an
// earlier failure is not reported), the database's message, or the built-in text of the code
// when the database has none.
void GetSQLiteErrorInfo(const TSQLite3API& api, int code, int& errorCode, std::string& message);

// Raises ESQLiteError for a failing result code (see GetSQLiteErrorInfo).
[[noreturn]] void RaiseSQLiteError(const TSQLite3API& api, int code);

// Raises ESQLiteError unless code is SQLITE_OK, SQLITE_ROW or SQLITE_DONE.
inline void CheckSQLite(const TSQLite3API& api, int code) {
  if (code != 0 && code != 100 && code != 101) RaiseSQLiteError(api, code);
}

}  // namespace travo
