// Direct binding of the entry-point table: fills it with the functions of the SQLite engine the
// module is linked against.
#pragma once

namespace travo {

class TCustomSQLite3API;

// Binds every entry to the linked engine's function of the same name; the key entries, which the
// system's engine lacks, to the page codec's key operations.
void BindStaticAPI(TCustomSQLite3API& api);

// The direct-mode loader of the table: BindStaticAPI, then true.
bool LoadStaticAPI(TCustomSQLite3API& api);

}  // namespace travo
