#include "foundation/MemFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "RecordTestData.h"
#include "foundation/MemCompare.h"
#include "foundation/MemUtils.h"
#include "platform/SysUtils.h"

namespace travo {
namespace {

// A record data whose filter is the one under test.
class TFilterData : public TFieldDefData<TData> {
 public:
  explicit TFilterData(std::vector<FieldDef> defs) : TFieldDefData(std::move(defs)) {}
  ~TFilterData() override {
    try {
      Close();
    } catch (...) {
    }
  }

  void InternalOpen(bool disableInitFields) override {
    if (!disableInitFields) InitFields();
  }
  std::unique_ptr<TDataFilter> CreateFilter() override { return CreateDataFilter(this); }

  TFilter& Cond() { return dynamic_cast<TFilter&>(*Filter); }
};

std::unique_ptr<TFilterData> OpenData(std::vector<FieldDef> defs) {
  auto data = CreateData<TFilterData>(std::move(defs));
  data->Open();
  return data;
}

// The tree as text: op(left,right), fields by name with their function, constants by value.
std::string Dump(const TExpressionNode* n);

std::string ValueText(const Variant& v) {
  switch (VarType(v)) {
    case varNull: return "NULL";
    case varString: return "'" + v.AsString() + "'";
    case varInt64: return std::to_string(v.AsInt64());
    case varInteger: return std::to_string(v.AsInteger()) + "i";
    case varDouble: return FloatToStr(v.AsDouble()) + "d";
    case varBoolean: return v.AsBoolean() ? "TRUE" : "FALSE";
    case varDate: return "NOW";
    default:
      if (VarIsArray(v)) {
        std::string s = "[";
        for (int32_t i = VarArrayLowBound(v, 1); i <= VarArrayHighBound(v, 1); ++i) {
          if (i > 0) s += ",";
          s += ValueText(VarArrayGet(v, {i}));
        }
        return s + "]";
      }
      return "?";
  }
}

const char* KindText(uint8_t kind) {
  switch (kind) {
    case ntEqual: return "=";
    case ntMore: return ">";
    case ntLess: return "<";
    case ntMoreEqual: return ">=";
    case ntLessEqual: return "<=";
    case ntNoEqual: return "<>";
    case ntAnd: return "AND";
    case ntOr: return "OR";
    case ntNot: return "NOT";
    case ntLike: return "LIKE";
    case ntNotLike: return "NOT LIKE";
    case ntIn: return "IN";
    case ntNotIn: return "NOT IN";
    case ntLower: return "LOWER";
    case ntUpper: return "UPPER";
    case ntYear: return "YEAR";
    case ntTrim: return "TRIM";
    case ntTrimRight: return "TRIMRIGHT";
    case ntPlus: return "+";
    case ntMinus: return "-";
    case ntMul: return "*";
    case ntDiv: return "/";
    default: return "?";
  }
}

std::string Dump(const TExpressionNode* n) {
  if (n == nullptr) return "nil";
  std::string s;
  if (n->Kind == ntField || n->Kind == ntValue) {
    s = n->Kind == ntField ? n->FieldDesc->Name : ValueText(n->Value);
    if (n->LeftOperand != nullptr) s = std::string(KindText(n->LeftOperand->Kind)) + "(" + s + ")";
    return s;
  }
  s = std::string(KindText(n->Kind)) + "(" + Dump(n->LeftOperand);
  if (n->Kind != ntNot) s += "," + Dump(n->RightOperand);
  return s + ")";
}

std::vector<FieldDef> ParserFields() {
  return {{"a", dkInteger},        {"b", dkInteger},       {"c", dkInteger},
          {"x", dkInteger},        {"y", dkInteger},       {"d", dkDateTime},
          {"name", dkVarChar, 20}, {"first name", dkVarChar, 20}, {"date", dkInteger},
          {"t.col", dkInteger},    {"calc", dkInteger, 0, fkCalculated}};
}

// ------------------------------------------------------------------------------------------------

TEST(MemFilterParse, Trees) {
  auto data = OpenData(ParserFields());
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"a = 1 AND b = 2 OR c = 3", "OR(AND(=(a,1),=(b,2)),=(c,3))"},
      {"a = 1 OR b = 2 AND c = 3", "OR(=(a,1),AND(=(b,2),=(c,3)))"},
      {"NOT a = 1", "=(NOT(a),1)"},
      {"NOT (a = 1)", "NOT(=(a,1))"},
      {"x BETWEEN 1 AND 5", "AND(>=(x,1),<=(x,5))"},
      {"x NOT BETWEEN 1 AND 5", "OR(<(x,1),>(x,5))"},
      {"x between -1 and 'z'", "AND(>=(x,*(-1i,1)),<=(x,'z'))"},
      {"x IN (1, 2.5, -3, 'a')", "IN(x,[1,2.5d,-3,'a'])"},
      {"x IN (1 2)", "IN(x,[1,2])"},
      {"x not in ('it''s', +4)", "NOT IN(x,['it's',4])"},
      {"x IS NULL", "=(x,NULL)"},
      {"x is not null", "<>(x,NULL)"},
      {"UPPER(name) = 'ABC'", "=(UPPER(name),'ABC')"},
      {"TRIMRIGHT('ab ') <> name", "<>(TRIMRIGHT('ab '),name)"},
      {"d < GETDATE", "<(d,NOW)"},
      {"[first name] = 'x'", "=(first name,'x')"},
      {"[date] > 0", ">(date,0)"},
      {"t.col = 1", "=(t.col,1)"},
      {"-a", "*(-1i,a)"},
      {"-+1 = a", "=(*(-1i,1),a)"},
      {"a - b - c", "-(-(a,b),c)"},
      {"a + b * c / 2", "+(a,/(*(b,c),2))"},
      {"(a + b) * c", "*(+(a,b),c)"},
      {"name = 'it''s'", "=(name,'it's')"},
      {"name = \"dq\"", "=(name,'dq')"},
      {"name LIKE ''", "LIKE(name,'')"},
      {"name NOT LIKE 'a%'", "NOT LIKE(name,'a%')"},
      {"a = TRUE OR b = false", "OR(=(a,TRUE),=(b,FALSE))"},
      {"a = 1.5", "=(a,1.5d)"},
      {"a = 99999999999999999999", "=(a,1E20d)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TFilter filter(data.get(), c.text);
    filter.Parse();
    EXPECT_EQ(Dump(filter.Root), c.tree);
    EXPECT_FALSE(filter.Root->UsesCalcFields);
  }
}

TEST(MemFilterParse, SharedNodesCalcMarkAndEmptyTexts) {
  auto data = OpenData(ParserFields());
  TFilter filter(data.get(), "x BETWEEN 1 AND 5");
  filter.Parse();
  // The tested value is one node, reachable from both comparisons.
  EXPECT_EQ(filter.Root->LeftOperand->LeftOperand, filter.Root->RightOperand->LeftOperand);

  filter.SetText("a = 1 OR calc > 2");
  filter.Parse();
  EXPECT_TRUE(filter.Root->UsesCalcFields);

  for (const char* text : {"", "   ", " \t\r\n "}) {
    filter.SetText(text);
    filter.Parse();
    EXPECT_EQ(filter.Root, nullptr);
    EXPECT_FALSE(filter.HasTree());
  }
}

TEST(MemFilterParse, InListNumbersIgnoreTheDecimalComma) {
  auto data = OpenData(ParserFields());
  TFormatSettings saved = DefaultFormatSettings();
  DefaultFormatSettings().DecimalSeparator = ',';
  try {
    TFilter filter(data.get(), "x IN (1, 2.5, -3) AND a = 1,5");
    filter.Parse();
    EXPECT_EQ(Dump(filter.Root), "AND(IN(x,[1,2,5d,-3]),=(a,1,5d))");
  } catch (...) {
    DefaultFormatSettings() = saved;
    throw;
  }
  DefaultFormatSettings() = saved;
}

TEST(MemFilterParse, ErrorsDropTheTreeAndKeepTheText) {
  auto data = OpenData(ParserFields());
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"a = b = c", "Illegal filter expression"},
      {"x BETWEEN 1 AND y", "Illegal filter expression"},
      {"x BETWEEN 1 OR 5", "Illegal filter expression"},
      {"x NOT BETWEEN y AND 5", "Illegal filter expression"},
      {"x IN ()", "Illegal filter expression"},
      {"x IN 1", "Illegal filter expression"},
      {"x IN (1, 2", "Illegal filter expression"},
      {"x IN (1, a)", "Illegal filter expression"},
      {"x IS 5", "Illegal filter expression"},
      {"x IS NOT 5", "Illegal filter expression"},
      {"x NOT 5", "Illegal filter expression"},
      {"UPPER(TRIM(name)) = 'A'", "Illegal filter expression"},
      {"YEAR(1) = 1", "Illegal filter expression"},
      {"UPPER name", "Illegal filter expression"},
      {"UPPER(name", "Illegal filter expression"},
      {"d < GETDATE()", "Illegal filter expression"},
      {"--1 = a", "Illegal filter expression"},
      {"x = 1 y", "Illegal filter expression"},
      {"(a = 1", "Illegal filter expression"},
      {"a =", "Illegal filter expression"},
      {"AND", "Illegal filter expression"},
      {"nope = 1", "Field nope not found"},
      {"[no such] = 1", "Field no such not found"},
      {"t.nope = 1", "Field t.nope not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TFilter filter(data.get(), "a = 1");
    filter.Parse();
    ASSERT_TRUE(filter.HasTree());
    filter.SetText(c.text);
    try {
      filter.Parse();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, c.message);
    }
    EXPECT_EQ(filter.Root, nullptr);
    EXPECT_EQ(filter.Nodes, nullptr);
    EXPECT_EQ(filter.GetText(), c.text);
  }
}

TEST(MemFilterParse, DeepNestingFailsAndLongChainsEvaluate) {
  auto data = OpenData(ParserFields());
  TFilter nested(data.get(), std::string(100000, '(') + "a = 1" + std::string(100000, ')'));
  EXPECT_THROW(nested.Parse(), Exception);
  EXPECT_EQ(nested.Root, nullptr);
  nested.SetText(std::string(50, '(') + "a = 1" + std::string(50, ')'));
  nested.Parse();
  EXPECT_EQ(Dump(nested.Root), "=(a,1)");

  // 100000 terms joined by OR, and by AND: a left-deep tree evaluated without deep recursion.
  std::vector<uint8_t> rec(static_cast<size_t>(data->RecordSize + data->CalcRecordSize), 0);
  data->InitRecord(rec.data());
  data->PutFieldAsVariant(*data->FindField("a"), rec.data(), Variant(7));
  data->FilterRecord = rec.data();
  for (const char* op : {" OR ", " AND "}) {
    std::string text = "a = 0";
    for (int i = 1; i < 100000; ++i) text += std::string(op) + "a <> " + std::to_string(i % 5);
    text += std::string(op) + "a = 7";
    data->SetFilterText(text);
    EXPECT_EQ(EvaluateFilter(*data), std::string(op) == " OR ") << op;
  }
  std::string sum = "a";
  for (int i = 0; i < 1000; ++i) sum += i % 2 ? " + 1" : " - 1";
  data->SetFilterText(sum + " = 7");
  EXPECT_TRUE(EvaluateFilter(*data));
  for (int i = 0; i < 5000; ++i) sum += " * 1";
  EXPECT_THROW(data->SetFilterText(sum + " = 7"), Exception);
  data->FilterRecord = nullptr;
}

TEST(MemFilterParse, LexerKeepsDoubledApostrophesAndBracketQuotes) {
  auto parser = TParser::Create<TBoolParser>("'it''s' \"a''b\" [x'y]");
  std::string text;
  EXPECT_EQ(parser->GetNext(text), lxString);
  EXPECT_EQ(text, "it''s");
  EXPECT_EQ(parser->GetNext(text), lxString);
  EXPECT_EQ(text, "a''b");
  EXPECT_EQ(parser->GetNext(text), lxbLeftBracket);
  parser->InBrackets = true;
  EXPECT_EQ(parser->GetNext(text), lxIdentifier);
  EXPECT_EQ(parser->GetNext(text), lxSymbol);
  EXPECT_EQ(text, "'");
  EXPECT_EQ(parser->GetNext(text), lxIdentifier);
  EXPECT_EQ(parser->GetNext(text), lxbRightBracket);
  EXPECT_EQ(parser->GetNext(text), lxEndOfText);

  auto keywords = TParser::Create<TBoolParser>("between >= <> trimLeft");
  EXPECT_EQ(keywords->GetNext(text), lxbBETWEEN);
  EXPECT_EQ(text, "BETWEEN");
  EXPECT_EQ(keywords->GetNext(text), lxbGreaterEqual);
  EXPECT_EQ(keywords->GetNext(text), lxbNotEqual);
  EXPECT_EQ(keywords->GetNext(text), lxbTRIMLEFT);
}

// ------------------------------------------------------------------------------------------------

TEST(MemFilterLike, Table) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"abc", "abc", true},        {"abc", "a_c", true},         {"ABC", "a_c", false},
      {"abc", "a%", true},         {"abc", "%c", true},          {"abc", "%b%", true},
      {"abc", "a*c", true},        {"abc", "%", true},           {"", "%", true},
      {"", "", true},              {"a", "", false},             {"", "_", false},
      {"abc", "ab", false},        {"ab", "abc", false},         {"abc", "a%d", false},
      {"a%", "a\\%", true},        {"abc", "a\\%", false},       {"a_", "a\\_", true},
      {"ab", "a\\_", false},       {"a\\b", "a\\b", true},       {"a\\", "a\\\\", true},
      {"a*", "a\\*", true},        {"caf\xC3\xA9", "caf_", true},  // one UTF-8 character
      {"caf\xC3\xA9", "caf__", false},  {"\xC3\xA9t\xC3\xA9", "_t_", true},
      {"xaaab", "%a%b", true},     {"mississippi", "%iss%pi", true},
      {"mississippi", "%iss%px", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesLike(c.text, c.pattern), c.match) << c.text << " LIKE " << c.pattern;
}

// ------------------------------------------------------------------------------------------------

// Rows of a small table and the filters over them.
class MemFilterEval : public ::testing::Test {
 protected:
  struct Row {
    Variant Name, Price, Qty, Born, Flag, Code, WName, Stamp;
  };

  void SetUp() override {
    Data = OpenData({{"Name", dkVarChar, 20},
                     {"Price", dkFloat},
                     {"Qty", dkInteger},
                     {"Born", dkDate},
                     {"Flag", dkBoolean},
                     {"Code", dkExtVarChar, 10},
                     {"WName", dkWVarChar, 20},
                     {"Stamp", dkDateTime}});
    const Variant null = Variant::Null();
    auto s = [](const char* t) { return Variant(std::string(t)); };
    auto date = [](int y, int m, int d) { return Variant::FromDate(EncodeDate(y, m, d)); };
    const Variant stamp = Variant::FromDate(EncodeDateTime(2001, 2, 3, 10, 20, 30, 0));
    Rows = {
        {s("Apple"), Variant(10.0), Variant(3), date(2001, 2, 3), Variant(true), s("A1"),
         Variant::FromOleStr(u"  \u00dcber "), stamp},
        {s("apricot"), null, Variant(0), null, Variant(false), s("B"), null, null},
        {s("A%"), Variant(25.5), Variant(5), date(1999, 12, 31), null, s("C"), null, null},
        {null, Variant(5.0), Variant(2), date(2001, 2, 3), Variant(true), s(""), null, null},
        {s("caf\xC3\xA9"), Variant(0.0), Variant(0), null, Variant(false), null, null, null},
    };
    for (const Row& row : Rows) {
      auto rec = std::make_unique<Rec>(*Data);
      const Variant* values[] = {&row.Name, &row.Price, &row.Qty,   &row.Born,
                                 &row.Flag, &row.Code,  &row.WName, &row.Stamp};
      for (int i = 0; i < 8; ++i)
        if (!values[i]->IsNull())
          Data->PutFieldAsVariant(*Data->FieldDescs->Items(i), rec->P, *values[i]);
      Recs.push_back(std::move(rec));
    }
  }

  // The rows the filter keeps.
  std::vector<int> Matches(const std::string& text) {
    Data->SetFilterText(text);
    std::vector<int> result;
    for (size_t i = 0; i < Recs.size(); ++i) {
      Data->FilterRecord = Recs[i]->P;
      if (EvaluateFilter(*Data)) result.push_back(static_cast<int>(i));
    }
    Data->FilterRecord = nullptr;
    return result;
  }

  // The value of the filter's tree over one row.
  Variant Value(const std::string& text, size_t row) {
    Data->SetFilterText(text);
    Data->FilterRecord = Recs[row]->P;
    bool usesCalc = false;
    Variant result;
    Evaluate(*Data, result, Data->Cond().Root, usesCalc);
    Data->FilterRecord = nullptr;
    return result;
  }

  struct Rec {
    explicit Rec(TData& data) : Data(data), P(data.AllocRecBuf()) {
      data.InitRecord(P);
      data.CreateComplexFields(P, true);
    }
    ~Rec() {
      Data.FreeComplexFields(P, true);
      TData::FreeRecBuf(P);
    }
    TData& Data;
    uint8_t* P;
  };

  void TearDown() override {
    Recs.clear();
    Data.reset();
  }

  std::unique_ptr<TFilterData> Data;
  std::vector<Row> Rows;
  std::vector<std::unique_ptr<Rec>> Recs;
};

TEST_F(MemFilterEval, Table) {
  using V = std::vector<int>;
  struct Case {
    const char* filter;
    V rows;
  } cases[] = {
      // = and <> between texts match as patterns.
      {"Name = 'A%'", V{0, 2}},
      {"Name = 'A\\%'", V{2}},
      {"Name <> 'A%'", V{1, 3, 4}},
      {"Name LIKE 'a_ple'", V{}},
      {"Name LIKE 'A_ple'", V{0}},
      {"Name LIKE 'caf_'", V{4}},
      {"Name NOT LIKE 'a%'", V{0, 2, 3, 4}},
      {"NOT Name LIKE 'a%'", V{0, 2, 3, 4}},
      {"NOT UPPER(Name) LIKE 'A%'", V{3, 4}},
      {"Price > 10", V{2}},
      {"Price <= 10", V{0, 3, 4}},
      {"Price IS NULL", V{1}},
      {"Price IS NOT NULL", V{0, 2, 3, 4}},
      // A null or empty text matches the empty pattern.
      {"Name IS NULL", V{3}},
      {"Code IS NULL", V{3, 4}},
      {"Code IN ('A%', 'B')", V{0, 1}},
      {"Code NOT IN ('A%', 'B')", V{2, 3, 4}},
      {"Qty IN (0, 5)", V{1, 2, 4}},
      {"Qty BETWEEN 2 AND 3", V{0, 3}},
      {"Qty NOT BETWEEN 2 AND 3", V{1, 2, 4}},
      {"Born = '2001-02-03'", V{0, 3}},
      {"Born = '2/3/2001'", V{0, 3}},
      {"Born < '2000-01-01'", V{2}},
      {"Stamp = '2001-02-03 10:20:30'", V{0}},
      {"Stamp = '2001-02-03 10:20:31'", V{}},
      {"Flag = TRUE", V{0, 3}},
      {"Flag = FALSE", V{1, 4}},
      {"Flag <> TRUE", V{1, 2, 4}},
      {"Qty = 0 OR Price > 20 AND Qty = 5", V{1, 2, 4}},
      {"(Qty = 0 OR Price > 20) AND Qty = 5", V{2}},
      {"NOT (Qty = 0)", V{0, 2, 3}},
      {"UPPER(Name) = 'APPLE'", V{0}},
      {"LOWER(Name) LIKE 'ap%'", V{0, 1}},
      {"UPPER(Name) = 'CAF\xC3\x89'", V{4}},
      {"TRIM(WName) = '\xC3\x9C" "ber'", V{0}},
      {"TRIMLEFT(WName) = '\xC3\x9C" "ber '", V{0}},
      {"TRIMRIGHT(WName) = '  \xC3\x9C" "ber'", V{0}},
      {"YEAR(Born) = 2001", V{0, 3}},
      {"MONTH(Born) = 12 AND DAY(Born) = 31", V{2}},
      {"HOUR(Stamp) = 10 AND MINUTE(Stamp) = 20 AND SECOND(Stamp) = 30", V{0}},
      {"YEAR('12/31/1999') = 1999", V{0, 1, 2, 3, 4}},
      {"DATE(Born) = '2001-02-03'", V{0, 3}},
      {"Price * Qty > 20", V{0, 2}},
      {"Price - Qty >= 3", V{0, 2, 3}},
      // A null operand of arithmetic fails the comparison rather than counting as 0.
      {"Price + 1 <= 10", V{3, 4}},
      {"-Qty < -2", V{0, 2}},
      {"Born < GETDATE", V{0, 2, 3}},
      {"Flag", V{0, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(Matches(c.filter), c.rows) << c.filter;
}

TEST_F(MemFilterEval, DivisionByZeroAndNullResults) {
  const Variant inf = Value("Price / Qty", 1);  // null price: Null, which turns False
  EXPECT_FALSE(inf.AsBoolean());
  Data->PutFieldAsVariant(*Data->FindField("Qty"), Recs[4]->P, Variant(0));
  EXPECT_TRUE(std::isnan(Value("Price / Qty", 4).AsDouble()));  // 0 / 0
  EXPECT_EQ(Value("Qty / 0", 0).AsDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Value("-Qty / 0", 0).AsDouble(), -std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(Value("Price / 4", 0).AsDouble(), 2.5);
}

TEST_F(MemFilterEval, TextThatIsNoDateRaises) {
  Data->SetFilterText("Born = 'hello'");
  Data->FilterRecord = Recs[0]->P;
  EXPECT_THROW(EvaluateFilter(*Data), EVariantError);
  Data->FilterRecord = nullptr;
}

TEST_F(MemFilterEval, FilterTextOnTheData) {
  EXPECT_FALSE(Data->IsFiltered());
  Data->SetFilterText("Qty > 2");
  EXPECT_EQ(Data->GetFilterText(), "Qty > 2");
  EXPECT_TRUE(Data->IsFiltered());
  EXPECT_THROW(Data->SetFilterText("Qty >"), Exception);
  EXPECT_EQ(Data->GetFilterText(), "Qty >");
  EXPECT_FALSE(Data->IsFiltered());
  Data->SetFilterText("");
  EXPECT_FALSE(Data->IsFiltered());
  Data->FilterRecord = Recs[0]->P;
  EXPECT_TRUE(EvaluateFilter(*Data));  // no tree: everything passes
  Data->FilterRecord = nullptr;
}

TEST(MemFilterCalc, CalculatedFieldsMarkTheEvaluationAndKeepTheirNulls) {
  auto data = OpenData({{"Qty", dkInteger}, {"Name", dkVarChar, 10}, {"Calc", dkInteger, 0, fkCalculated}});
  const size_t size = static_cast<size_t>(data->RecordSize + data->CalcRecordSize);
  std::vector<uint8_t> rec(size, 0);
  data->InitRecord(rec.data());
  TFieldDesc& calc = *data->FindField("Calc");
  data->SetNull(calc, rec.data(), true);
  data->FilterRecord = rec.data();
  auto value = [&](const char* text, bool& usesCalc) {
    data->SetFilterText(text);
    Variant result;
    usesCalc = false;
    Evaluate(*data, result, data->Cond().Root, usesCalc);
    return result;
  };
  bool usesCalc = false;
  // Nulls of calculated fields and of fields under a function survive; others become False.
  EXPECT_TRUE(VarIsNull(value("Calc + 1", usesCalc)));
  EXPECT_TRUE(usesCalc);
  EXPECT_TRUE(VarIsNull(value("Calc", usesCalc)));
  EXPECT_TRUE(VarIsNull(value("UPPER(Name)", usesCalc)));
  EXPECT_FALSE(usesCalc);
  EXPECT_EQ(VarType(value("Qty + 1", usesCalc)), varBoolean);
  EXPECT_EQ(VarType(value("Qty", usesCalc)), varBoolean);

  data->PutFieldAsVariant(calc, rec.data(), Variant(5));
  EXPECT_TRUE(value("Calc > 2", usesCalc).AsBoolean());
  EXPECT_TRUE(usesCalc);
  EXPECT_TRUE(data->Cond().Root->UsesCalcFields);
  EXPECT_FALSE(value("Qty > 2", usesCalc).AsBoolean());
  EXPECT_FALSE(usesCalc);
  data->FilterRecord = nullptr;
}

}  // namespace
}  // namespace travo
