// The SQLite client's classes: what a user function, a collation or the value converter needs of
// its connection, the per-connection value converter between Variants and SQLite's storage
// classes, and the provider of the data-access framework over SQLite: connection, transaction,
// command, record set, SQL dialect, metadata with the table-definition parser, and bulk loader.
#pragma once

#include "sqlite/LiteCommand.h"  // keep: the umbrella of the SQLite client's units
#include "sqlite/LiteConnection.h"  // keep: the umbrella of the SQLite client's units
#include "sqlite/LiteMetaData.h"  // keep: the umbrella of the SQLite client's units
#include "sqlite/LiteRecordSet.h"  // keep: the umbrella of the SQLite client's units
