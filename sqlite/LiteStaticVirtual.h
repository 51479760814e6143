// Direct binding of the entry-point table: fills it with the functions of the SQLite engine the
// module is linked against.
#pragma once

namespace travo {

class TCustomSQLite3API;

// Binds every entry to the linked engine's function of the same name. The key entries have no
// engine function (the system's engine has no page codec) and keep their encryption placeholder
// until the page codec supplies them.
void BindStaticAPI(TCustomSQLite3API& api);

// The direct-mode loader of the table: BindStaticAPI, then true.
bool LoadStaticAPI(TCustomSQLite3API& api);

}  // namespace travo
