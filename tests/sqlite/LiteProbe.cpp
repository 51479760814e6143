// A small C entry point over the SQLite client, loaded into a Python process with ctypes so that a
// test can use Python's own sqlite3 module on the same SQLite library before, during and after
// travo's client has a connection open.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "sqlite/LiteClassesVirtual.h"

namespace {

std::unique_ptr<travo::TSQLiteConnection> probeConnection;
std::string lastError;

// Copies text into the caller's buffer, cut to fit; returns the text's full length.
int CopyOut(const std::string& text, char* out, int room) {
  if (out != nullptr && room > 0) {
    const size_t n = std::min(text.size(), static_cast<size_t>(room - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return static_cast<int>(text.size());
}

int Fail(const std::exception& e) {
  lastError = e.what();
  return -1;
}

}  // namespace

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

// Opens (creating when missing) the database file; 0, or -1 with the error kept.
PROBE_EXPORT int travo_probe_open(const char* path) {
  try {
    auto c = travo::CreateConnection<travo::TSQLiteConnection>();
    c->SetProp(travo::pkDatabase, std::string(path));
    c->SetProp(travo::pkCreateDatabase, true);
    c->Connect("");
    probeConnection = std::move(c);
    return 0;
  } catch (const std::exception& e) {
    return Fail(e);
  }
}

// Runs statements that return no rows; 0, or -1 with the error kept.
PROBE_EXPORT int travo_probe_exec(const char* sql) {
  try {
    probeConnection->ExecSQL(sql);
    return 0;
  } catch (const std::exception& e) {
    return Fail(e);
  }
}

// Runs a query through a record set and writes the first column of its first row as text (""
// without rows, "NULL" for no value); the text's length, or -1 with the error kept.
PROBE_EXPORT int travo_probe_query(const char* sql, char* out, int room) {
  try {
    auto rs = probeConnection->NewRecordSet();
    rs->SetConnection(probeConnection.get());
    rs->SetSQL(sql);
    rs->Open();
    std::string first;
    travo::TDataHelper helper(rs.get());
    helper.AllocBuffer();
    rs->SetToBegin();
    if (helper.NextRecord() && rs->FieldDescs->Count() > 0) {
      const travo::Variant v = helper.GetFieldValue(1);
      first = v.IsNull() ? "NULL" : v.AsString();
    }
    rs->Close();
    return CopyOut(first, out, room);
  } catch (const std::exception& e) {
    return Fail(e);
  }
}

PROBE_EXPORT int travo_probe_error(char* out, int room) { return CopyOut(lastError, out, room); }

PROBE_EXPORT void travo_probe_close() {
  if (probeConnection) probeConnection->Disconnect();
  probeConnection.reset();
}
