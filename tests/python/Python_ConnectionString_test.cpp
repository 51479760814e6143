/*
 * Checks how the Python binding's builder turns connection text into property settings and back
 * into text. A fake connection object keeps one value per property code, and the builder reads and
 * writes it through two callbacks. A test applies a text with SetConnectionString, then looks at
 * the values left in the fake, the order of the codes it received, the text from
 * GetConnectionString, or the message of the exception raised. The expected orders depend on each
 * key's group and on the order of registration.
 */
#include "python/Python_ConnectionString.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "access/CRAccess.h"
#include "provider/DBFConnectionString.h"

namespace travo {
namespace {

// Stands in for the binding's connection object: it answers the binding's codes, the framework's
// time kind and the DBF keys, and records every code it is given in order.
class Owner {
 public:
  Owner() {
    // These codes start as null but must be present, because SetProp and GetProp refuse a code
    // that has no entry in Values. The builder resets the DBF keys before it applies a text, so it
    // needs them here even when the text does not name them.
    for (int32_t code : {pkDatabase, pkDBFFormat, pkCodePage, pkConnectMode, pkIndexOnReading,
                         pkIgnoreDataErrors, pkIgnoreMetadataErrors, pkIdentifierCase,
                         pkAllFieldsAsNullable, pkIgnoreIndexErrors, pkIgnoreBrokenTables,
                         pkUseFileCodepage})
      Values[code] = Variant::Null();
    // These four start with the defaults the binding registers for the same keys, so a new owner
    // already looks like one that was just reset.
    Values[pkAutocommit] = Variant(true);
    Values[pkDisablePooling] = Variant(false);
    Values[pkPoolId] = Variant(int32_t{0});
    Values[pkTimeKind] = Variant(int32_t{tkLocal});
  }
  // A code without an entry gives false and is not recorded, so Calls lists accepted codes only,
  // with a repeat when a code is set twice.
  bool SetProp(int32_t code, const Variant& value) {
    auto it = Values.find(code);
    if (it == Values.end()) return false;
    it->second = value;
    Calls.push_back(code);
    return true;
  }
  bool GetProp(int32_t code, Variant& value) const {
    auto it = Values.find(code);
    if (it == Values.end()) return false;
    value = it->second;
    return true;
  }
  std::map<int32_t, Variant> Values;
  std::vector<int32_t> Calls;
};

// The owner must be declared before the builder. Members are initialised in declaration order and
// destroyed in reverse, so the callbacks get an object that is already filled and that outlives
// the builder.
struct Fixture {
  Owner owner;
  std::unique_ptr<TPythonTravoConnectionStringBuilder> builder =
      TConnectionStringBuilder::Create<TPythonTravoConnectionStringBuilder>(
          GetPropCallback(owner), SetPropCallback(owner));
};

TEST(PythonConnectionString, RegistersFourKeysAndChainsTheDBFKeys) {
  struct Key {
    std::string name;
    std::vector<std::string> aliases;
    uint8_t group;
    int32_t code;
    TConnectionParamType type;
    Variant defaultValue;
  } keys[] = {
      {"DisablePooling", {"disable_pooling"}, 1, 50003, cpBoolean, Variant(false)},
      {"PoolId", {"pool_id"}, 1, 50004, cpInteger, Variant(int32_t{0})},
      {"Autocommit", {}, 2, 50002, cpBoolean, Variant(true)},
      {"TimeKind", {}, 2, 97, cpEnum, Variant(int32_t{tkLocal})},
  };
  Fixture f;
  ASSERT_EQ(f.builder->ParamCount(), 4);
  for (int i = 0; i < 4; ++i) {
    // The index follows registration order, so a key that moves fails here even if its data is
    // unchanged.
    const TConnectionStringParam& p = *f.builder->Param(i);
    SCOPED_TRACE(keys[i].name);
    EXPECT_EQ(p.Name, keys[i].name);
    EXPECT_EQ(p.Aliases, keys[i].aliases);
    EXPECT_EQ(p.Group, keys[i].group);
    EXPECT_EQ(p.Code, keys[i].code);
    EXPECT_EQ(p.DataType, keys[i].type);
    // The variant type is compared on its own, so the check does not depend on how VarSameValue
    // treats values of different types.
    EXPECT_EQ(p.DefaultValue.VType(), keys[i].defaultValue.VType());
    EXPECT_TRUE(VarSameValue(p.DefaultValue, keys[i].defaultValue));
  }
  // The prefix is optional in text: TimeKind=UTC and TimeKind=tkUTC both give tkUTC in the value
  // cases below.
  EXPECT_EQ(f.builder->FindParam("TimeKind")->EnumPrefix, "tk");
  ASSERT_NE(f.builder->ChainedBuilder(), nullptr);
  // Keys such as Database are not among the four parameters above. The chained builder handles
  // them, which is why ParamCount stays at 4.
  EXPECT_NE(dynamic_cast<TDBFConnectionStringBuilder*>(f.builder->ChainedBuilder()), nullptr);
  EXPECT_TRUE(f.builder->IsAutocommitSupported());
}

TEST(PythonConnectionString, AliasesAndKeysSetTheSameValues) {
  Fixture byAlias, byName;
  byAlias.builder->SetConnectionString("pool_id=3;disable_pooling=True");
  byName.builder->SetConnectionString("PoolId=3;DisablePooling=True");
  for (Fixture* f : {&byAlias, &byName}) {
    EXPECT_EQ(f->owner.Values.at(pkPoolId).AsInteger(), 3);
    EXPECT_TRUE(f->owner.Values.at(pkDisablePooling).AsBoolean());
  }
  // Equal output shows that the builder does not remember which spelling it read.
  EXPECT_EQ(byAlias.builder->GetConnectionString(), byName.builder->GetConnectionString());
}

TEST(PythonConnectionString, ValuesOfEveryKey) {
  struct Case {
    std::string text;
    int32_t code;
    Variant expected;
  } cases[] = {
      {"autocommit=0", pkAutocommit, Variant(false)},
      {"Autocommit=False", pkAutocommit, Variant(false)},
      {"AUTOCOMMIT=true", pkAutocommit, Variant(true)},
      {"TimeKind=UTC", pkTimeKind, Variant(int32_t{tkUTC})},
      {"TimeKind=tkUTC", pkTimeKind, Variant(int32_t{tkUTC})},
      {"timekind=utc", pkTimeKind, Variant(int32_t{tkUTC})},
      {"TimeKind=Local", pkTimeKind, Variant(int32_t{tkLocal})},
      {"PoolId=-7", pkPoolId, Variant(int32_t{-7})},
      {"DisablePooling=1", pkDisablePooling, Variant(true)},
      {"Database=/srv/data", pkDatabase, Variant("/srv/data")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new fixture for each case keeps a value set by one text from passing as the result of the
    // next.
    Fixture f;
    f.builder->SetConnectionString(c.text);
    EXPECT_TRUE(VarSameValue(f.owner.Values.at(c.code), c.expected)) << f.owner.Values.at(c.code);
  }
}

TEST(PythonConnectionString, EmptyGenericKeysAreDroppedOthersRefused) {
  // With an empty value these keys are accepted in any letter case shown, alone or beside a real
  // key. The cases below refuse User, Password and DSN once they carry a value, and refuse Colour
  // even when it is empty.
  for (const char* text : {"User=;Password=", "DSN=;Port=;Database=/x", "user=;PASSWORD=",
                           "Host=;User="}) {
    SCOPED_TRACE(text);
    Fixture f;
    EXPECT_NO_THROW(f.builder->SetConnectionString(text));
  }
  struct Case {
    std::string text, message;
  } refused[] = {
      {"User=admin", "Connection parameter name is unknown: User"},
      {"Password=secret", "Connection parameter name is unknown: Password"},
      {"DSN=x;Database=/a", "Connection parameter name is unknown: DSN"},
      {"Colour=", "Connection parameter name is unknown: Colour"},
      // A name the enumeration does not know is refused, never taken for the default.
      {"TimeKind=GMT",
       "Invalid connection parameter or value: TimeKind=GMT. \"GMT\" is not a value of "
       "TimeKind, which takes Local, UTC."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    Fixture f;
    // The exception is caught by hand because the exact message matters, not just the type.
    // ADD_FAILURE is reached only when the text was accepted.
    try {
      f.builder->SetConnectionString(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(PythonConnectionString, BadIntegerNamesKeyValueAndCause) {
  Fixture f;
  try {
    f.builder->SetConnectionString("PoolId=abc");
    ADD_FAILURE() << "accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid connection parameter or value: PoolId=abc. \"abc\" is an invalid "
              "integer");
  }
  // The failed text leaves the previous settings in place.
  EXPECT_EQ(f.owner.Values.at(pkPoolId).AsInteger(), 0);
}

TEST(PythonConnectionString, OrderOfApplicationResetAndWriting) {
  Fixture f;
  f.builder->SetConnectionString(
      "PoolId=3;Database=/x;TimeKind=UTC;DisablePooling=True;Autocommit=False");
  // Reset: the DBF keys, then DisablePooling, PoolId, Autocommit, TimeKind. Then the binding's
  // group 2 in text order, its group 1 in text order, and the DBF keys.
  std::vector<int32_t> expected = {pkDatabase, pkDBFFormat, pkCodePage, pkConnectMode,
                                   pkIndexOnReading, pkIgnoreDataErrors, pkIgnoreMetadataErrors,
                                   pkIgnoreBrokenTables, pkIgnoreIndexErrors, pkIdentifierCase,
                                   pkAllFieldsAsNullable, pkUseFileCodepage, pkDisablePooling,
                                   pkPoolId, pkAutocommit, pkTimeKind,
                                   pkTimeKind, pkAutocommit, pkPoolId, pkDisablePooling,
                                   pkDatabase};
  // The text names PoolId, Database, TimeKind, DisablePooling, Autocommit. Group 2 picks out
  // TimeKind and Autocommit, group 1 then PoolId and DisablePooling, and Database comes last.
  // After 16 resets these 5 make 21 calls.
  EXPECT_EQ(f.owner.Calls, expected);
  // Writing does not follow the text: within a group the keys come in registration order, so
  // Autocommit precedes TimeKind and DisablePooling precedes PoolId.
  EXPECT_EQ(f.builder->GetConnectionString(),
            "Autocommit=False;TimeKind=UTC;DisablePooling=True;PoolId=3;Database=/x");
}

TEST(PythonConnectionString, DefaultsAreNotWritten) {
  Fixture f;
  // Naming a key is not enough to have it written back; its value must differ from the default.
  f.builder->SetConnectionString("Autocommit=True;TimeKind=Local;PoolId=0;DisablePooling=False");
  EXPECT_EQ(f.builder->GetConnectionString(), "");
}

TEST(PythonConnectionString, QuotedValuesReadBackAsThemselves) {
  Fixture f;
  // The semicolon would otherwise end the value, and the inner quotes could be taken for its
  // closing quote.
  const std::string folder = "/srv/a;b \"c\"";
  f.builder->SetConnectionString("Database=" + f.builder->QuoteValue(folder));
  EXPECT_EQ(f.owner.Values.at(pkDatabase).AsString(), folder);
}

}  // namespace
}  // namespace travo
