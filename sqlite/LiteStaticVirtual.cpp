#include "sqlite/LiteStaticVirtual.h"

#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LitePageCodec.h"

namespace travo {

namespace {

template <class F>
void BindEntry(F& entry, F function) {
  entry = function;
}

}  // namespace

void BindStaticAPI(TCustomSQLite3API& api) {
  // The system's engine has no key functions: the key entries are the page codec's, which
  // works through its own VFS.
  constexpr TSQLite3KeyProc sqlite3_key = &CodecKey;
  constexpr TSQLite3KeyV2Proc sqlite3_key_v2 = &CodecKeyV2;
  constexpr TSQLite3KeyProc sqlite3_rekey = &CodecRekey;
  constexpr TSQLite3KeyV2Proc sqlite3_rekey_v2 = &CodecRekeyV2;
#define TRAVO_SQLITE3_BIND_ENTRY(name, type) BindEntry(api.name, name);
  TRAVO_SQLITE3_ENTRIES(TRAVO_SQLITE3_BIND_ENTRY)
#undef TRAVO_SQLITE3_BIND_ENTRY
}

bool LoadStaticAPI(TCustomSQLite3API& api) {
  BindStaticAPI(api);
  return true;
}

}  // namespace travo
