// What walks and whole writes found of index files, shared with the other processes of the same
// user: a process that finds an index at a stamp another one knows whole (and the keys of each of
// its tags) takes that knowledge instead of walking the tree again.
//
// The entries live in a small shared memory object of the user's (not in the tables' folder),
// each under its file's name and a stamp that tells any later change (a sealed one, or one older
// than the file system's clock tick): another writer's change gives the file another stamp, which
// no entry names. Entries are offered and taken without waiting on anyone: a torn or half-written
// one is not taken (a check sum), and an entry that cannot be offered leaves the file to be walked.
#pragma once

#include <string>

#include "dbf/DBFDBase.h"

namespace travo {

// Offers `known` (Name, Stamp, Tags, KeyCounts, UnorderedTags) to every process of the user.
void OfferIndexWalk(const TDBFBuiltIndex& known);
// The entry offered for the file `name` at exactly `stamp`; false when none is.
bool FindOfferedIndexWalk(const std::string& name, const TFileStamp& stamp, TDBFBuiltIndex& found);
// Takes back every entry offered for the file `name` (found damaged).
void WithdrawIndexWalks(const std::string& name);

}  // namespace travo
