#include "dbf/DBFTableOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "access/CRConnectionString.h"
#include "provider/DBFConnection.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {

struct TDBFDirectCommandTestPeer {
  static std::unique_ptr<TDBFData> NewWorkData(TDBFDirectCommand& command, TDBFFormat format,
                                               const std::string& fileName) {
    return command.NewWorkData(format, format, fileName);
  }
};

namespace {

using testing::DbfBuilder;
using testing::TempFolder;

TEST(DBFTableOptions, CasedNameFollowsIdentifierCase) {
  TDBFTableOptions o;
  EXPECT_EQ(o.CasedName("NaMe_1"), "NaMe_1");
  o.IdentifierCase = icLower;
  EXPECT_EQ(o.CasedName("NaMe_1"), "name_1");
  o.IdentifierCase = icUpper;
  EXPECT_EQ(o.CasedName("NaMe_1"), "NAME_1");
  EXPECT_EQ(o.CasedName("\xC3\xA9t\xC3\xA9"), "\xC3\xA9T\xC3\xA9");  // ASCII letters only
}

// Process-wide: set back whatever a check does.
struct IgnoreIndexErrorsOff {
  ~IgnoreIndexErrorsOff() {
    auto c = CreateConnection<TDBFConnection>();
    c->SetProp(pkIgnoreIndexErrors, false);
  }
};

// Each option a connection gives its tables, set through its connection-string key to a value
// other than its default, arrives in the data source of a table, in its table object before and
// after it opens, and in the work source of a maintenance statement, which keeps the
// connection's value or reads every byte as it is (the options' defaults). The whole value is
// compared: a key that reaches no option, or another one, fails too.
TEST(DBFTableOptions, EveryKeyReachesEveryTablePath) {
  struct Key {
    const char* entry;
    std::function<void(TDBFTableOptions&)> set;
    bool toWorkSource;
  } keys[] = {
      {"CodePage=CyrillicANSI", [](TDBFTableOptions& o) { o.CodePage = dpCyrillicANSI; }, true},
      {"ConnectMode=Exclusive", [](TDBFTableOptions& o) { o.ConnectMode = cmExclusive; }, false},
      {"ConnectMode=Unsafe", [](TDBFTableOptions& o) { o.ConnectMode = cmUnsafe; }, false},
      {"IndexOnReading=Local", [](TDBFTableOptions& o) { o.IndexOnReading = ikLocal; }, false},
      {"IgnoreDataErrors=True", [](TDBFTableOptions& o) { o.IgnoreDataErrors = true; }, false},
      {"IgnoreMetadataErrors=True", [](TDBFTableOptions& o) { o.IgnoreMetadataErrors = true; },
       false},
      {"IgnoreBrokenTables=True", [](TDBFTableOptions& o) { o.IgnoreBrokenTables = true; },
       false},
      {"IgnoreIndexErrors=True", [](TDBFTableOptions& o) { o.IgnoreIndexErrors = true; }, false},
      {"IdentifierCase=Upper", [](TDBFTableOptions& o) { o.IdentifierCase = icUpper; }, true},
      {"IdentifierCase=Lower", [](TDBFTableOptions& o) { o.IdentifierCase = icLower; }, true},
      {"AllFieldsAsNullable=True", [](TDBFTableOptions& o) { o.AllFieldsAsNullable = true; },
       true},
      {"UseFileCodepage=False", [](TDBFTableOptions& o) { o.UseFileCodepage = false; }, true},
  };
  TempFolder dir;
  DbfBuilder(0x03).Field("NAME", 'C', 5).Record({"alpha"}).Write(dir.File("t.dbf"));
  IgnoreIndexErrorsOff restore;
  for (const Key& key : keys) {
    SCOPED_TRACE(key.entry);
    TDBFTableOptions expected;
    key.set(expected);
    ASSERT_FALSE(expected == TDBFTableOptions());
    auto c = CreateConnection<TDBFConnection>();
    c->SetProp(pkDBFDirect, true);
    auto builder = TConnectionStringBuilder::Create<TDBFConnectionStringBuilder>(
        GetPropCallback(*c), SetPropCallback(*c));
    builder->SetConnectionString("Database=" + dir.Path() + ";DBFFormat=Auto;" + key.entry);
    c->Connect("");
    EXPECT_TRUE(c->TableOptions() == expected);

    TDBFTable* table = c->GetDatabase()->FindOrAddTable("T");
    ASSERT_NE(table, nullptr);
    TDBFData* data = TDBFDatabase::DataOf(*table);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->Options == expected);
    EXPECT_TRUE(data->Table->TableOptions() == expected);
    data->Open();
    EXPECT_TRUE(data->Table->TableOptions() == expected);

    // As a maintenance statement does: the registered source lets the files go first.
    const TDBFFormat format = data->Table->GetClassFormat();
    const std::string fileName = table->FileName;
    c->GetDatabase()->DropTable("T");
    auto command = c->GetCommandClass().NewCommand();
    command->SetConnection(c.get());
    auto work = TDBFDirectCommandTestPeer::NewWorkData(static_cast<TDBFDirectCommand&>(*command),
                                                       format, fileName);
    const TDBFTableOptions workExpected = key.toWorkSource ? expected : TDBFTableOptions();
    EXPECT_TRUE(work->Options == workExpected);
    EXPECT_TRUE(work->Table->TableOptions() == workExpected);
    work.reset();
    c->Disconnect();
    c->SetProp(pkIgnoreIndexErrors, false);
  }
}

}  // namespace
}  // namespace travo
