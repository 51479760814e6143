#include "sqlite/LiteStaticVirtual.h"

#include "sqlite/LiteCallVirtual.h"

namespace travo {

namespace {

template <class F>
void BindEntry(F& entry, F function) {
  entry = function;
}

// The key entries: no engine function to bind.
void BindEntry(TSQLite3KeyProc& entry, std::nullptr_t) {
  entry = &TSQLiteStub<TSQLite3KeyProc>::EncryptionNotSupportedStub;
}
void BindEntry(TSQLite3KeyV2Proc& entry, std::nullptr_t) {
  entry = &TSQLiteStub<TSQLite3KeyV2Proc>::EncryptionNotSupportedStub;
}

}  // namespace

void BindStaticAPI(TCustomSQLite3API& api) {
  // The engine's declarations live in the global namespace; the key names are not declared by
  // the system's header, so they are bound to nothing here.
  constexpr std::nullptr_t sqlite3_key = nullptr;
  constexpr std::nullptr_t sqlite3_key_v2 = nullptr;
  constexpr std::nullptr_t sqlite3_rekey = nullptr;
  constexpr std::nullptr_t sqlite3_rekey_v2 = nullptr;
#define TRAVO_SQLITE3_BIND_ENTRY(name, type) BindEntry(api.name, name);
  TRAVO_SQLITE3_ENTRIES(TRAVO_SQLITE3_BIND_ENTRY)
#undef TRAVO_SQLITE3_BIND_ENTRY
}

bool LoadStaticAPI(TCustomSQLite3API& api) {
  BindStaticAPI(api);
  return true;
}

}  // namespace travo
