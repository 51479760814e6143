// Type-cast rules: addtypecast on a connection or a cursor becomes a mapping rule that the record
// set applies when it describes its fields, so that the chosen columns (by database type code or
// by column name) are delivered in another data kind and reach Python as its type.
#pragma once

#include <cstdint>
#include <string>

#include "python/Python_Classes.h"
#include "typemap/CRDataTypeMap.h"

namespace travo {

class TPythonModule;

// A rule by database type code: every length and scale, IgnoreErrors on, no format.
void AddTypeCastRule(TCRMapRules& rules, int32_t dbType, uint16_t dataKind, int32_t length);
// A rule by column name, for any database type.
void AddTypeCastRule(TCRMapRules& rules, const std::string& fieldName, uint16_t dataKind,
                     int32_t length);
// A connection's rules keep the rules its connection had when it was opened (the last
// baseRuleCount) behind every user rule: the rule added last is moved right before them.
void PlaceConnectionTypeCast(TCRMapRules& rules, int32_t baseRuleCount);

// Parses the arguments of addtypecast and adds each rule to target: (columns[, target type]),
// where columns is a type code, a column name, a description entry, a tuple or list of these,
// a dbtype object, or a dict mapping each of these to its own target; the target is a Python
// type or an int (a string of that length). Stops at the first failing item.
void AddTypeCastFromArgs(TPythonDbObject& target, const TPythonModule& module, PyObject* args);

}  // namespace travo
