// The generator of the virtual engine's differential tests: rows of a table (id, k, f, s, w) and
// random queries and writes over it with their parameters, written for a table named T, so that
// one statement runs over the virtual table and over a native table holding the same rows.
#pragma once

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "tests/virtual/VirtualTestSql.h"

namespace travo::testing {

// Statement text and parameters are built together: each method that writes a "?" appends its
// value to the caller's vector, and the two must stay in the same order. Where joins Terms, Term
// takes its values from Value, and Query and Write wrap Where into whole statements. The random
// engine is the only state, so within one build the same seed and the same calls give the same
// statements.
class TDiffGenerator {
 public:
  explicit TDiffGenerator(uint32_t seed) : FRandom(seed) {}

  // Gives 0 to n - 1. n must be at least 1, since the distribution needs a lower bound not above
  // the upper one.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(FRandom); }
  // Chance(15) holds for the draws 0 to 14 out of 0 to 99.
  bool Chance(int percent) { return Pick(100) < percent; }

  // Many entries differ only in case, in trailing spaces or in non-ASCII letters, where collations
  // and patterns can disagree. "10" and "9" sort differently as text and as numbers, and "B%" and
  // "_x" hold LIKE wildcards as plain data.
  static constexpr const char* kTexts[] = {"",   "a",  "A",   "ab",  "Ab",  "abc", "ABC",
                                           "abc ", "b", "B%", "_x",  "10",  "9",   "2.5",
                                           "é", "É", "Жук", "жук", "z z", "abc  "};

  std::string Text() { return kTexts[Pick(static_cast<int>(std::size(kTexts)))]; }

  // Column values of a new row, as the two tables store them alike.
  std::vector<TParam> Row(long long id) {
    // The braces make a vector of one element holding id, not a vector of id elements. The values
    // that follow must keep the order k, f, s, w.
    std::vector<TParam> row{id};
    // Each else-if draws again, so its percentage applies to what is left: 15% NULL, then 10% of
    // the other 85%, which is 8.5% numeric text.
    if (Chance(15)) row.push_back(nullptr);
    else if (Chance(10)) row.push_back(std::to_string(Pick(21)));  // text that reads as a number
    else if (Chance(10)) row.push_back(static_cast<double>(Pick(21)));
    else row.push_back(static_cast<long long>(Pick(21)));
    // Quarters from -10 to 10 are exact in binary, so a sum over them does not depend on the order
    // in which an engine adds the rows.
    if (Chance(15)) row.push_back(nullptr);
    else if (Chance(10)) row.push_back(static_cast<long long>(Pick(21) - 10));
    else row.push_back((Pick(81) - 40) / 4.0);
    // Runs twice, once for s and once for w, which follow the same distribution.
    for (int c = 0; c < 2; ++c) {
      if (Chance(12)) row.push_back(nullptr);
      else if (Chance(8)) row.push_back(static_cast<long long>(Pick(12)));
      else row.push_back(Text());
    }
    return row;
  }

  // A right-hand value for a column of the kind: mostly of the column's own class, sometimes of
  // another (numbers against text, text against numbers), rarely NULL.
  TParam Value(int column) {
    if (Chance(4)) return nullptr;
    if (Chance(3)) return TBlobParam{Chance(50) ? "abc" : ""};
    // The argument is an index into kColumns: 0 and 1 are id and k, 2 is f, and the rest are the
    // text columns.
    if (column <= 1) {
      int r = Pick(10);
      // Gives -2 to 22, a little wider than the 0 to 20 that new rows hold in k, so comparisons
      // also fall outside the data at both ends.
      if (r < 6) return static_cast<long long>(Pick(25) - 2);
      if (r < 8) return (Pick(46) - 2) / 2.0;
      static const char* texts[] = {"5", "2.5", "abc", "", "12", "1e1"};
      return std::string(texts[Pick(6)]);
    }
    if (column == 2) {
      int r = Pick(10);
      if (r < 6) return (Pick(81) - 40) / 4.0;
      if (r < 8) return static_cast<long long>(Pick(21) - 10);
      static const char* texts[] = {"2.5", "-1", "x", "0"};
      return std::string(texts[Pick(4)]);
    }
    int r = Pick(10);
    if (r < 8) return Text();
    if (r < 9) return static_cast<long long>(Pick(12));
    return 2.5;
  }

  // Term and Value both rely on this order; moving a column here would pair it with values meant
  // for another.
  static constexpr const char* kColumns[] = {"id", "k", "f", "s", "w"};

  // One WHERE term over alias `p` ("" for none), adding its parameters.
  std::string Term(const std::string& p, std::vector<TParam>& params) {
    int column = Pick(5);
    std::string col = p + kColumns[column];
    bool text = column >= 3;
    static const char* ops[] = {"=", "<", "<=", ">", ">=", "<>", "!=", "IS", "IS NOT"};
    // Cases 7 and default are reached only for text columns, as other columns draw 0 to 6. The
    // counts given to Pick in this method are written by hand and must match the arrays they
    // index.
    switch (Pick(text ? 9 : 7)) {
      case 0: case 1:
        params.push_back(Value(column));
        // All nine operators can occur here, so a NULL parameter also meets IS and IS NOT. The
        // reversed form below draws from the first six only.
        return col + " " + ops[Pick(9)] + " ?";
      case 2:
        params.push_back(Value(column));
        return "? " + std::string(ops[Pick(6)]) + " " + col;
      case 3: {
        static const char* nulls[] = {" IS NULL", " IS NOT NULL", " ISNULL", " NOTNULL"};
        return col + nulls[Pick(4)];
      }
      case 4: {
        int n = 1 + Pick(3);
        std::string list;
        for (int i = 0; i < n; ++i) {
          params.push_back(Value(column));
          list += i ? ", ?" : "?";
        }
        return col + (Chance(20) ? " NOT IN (" : " IN (") + list + ")";
      }
      case 5:
        params.push_back(Value(column));
        params.push_back(Value(column));
        return col + " BETWEEN ? AND ?";
      case 6:
        // The inner term draws its own column and form and may be another NOT. Recursion is one
        // case in seven or nine, so deep nesting is rare.
        return "NOT (" + Term(p, params) + ")";
      case 7: {
        static const char* collations[] = {"NOCASE", "RTRIM", "BINARY"};
        params.push_back(Value(column));
        return col + " " + ops[Pick(6)] + " ? COLLATE " + collations[Pick(3)];
      }
      default: {
        static const char* patterns[] = {"a%", "A_", "%b%", "_", "%", "ab_", "Ж%", "z z", "1%"};
        static const char* globs[] = {"a*", "A?", "*b*", "[aA]*", "*", "ж*", "1*"};
        if (Chance(50)) {
          params.push_back(std::string(patterns[Pick(9)]));
          return col + " LIKE ?";
        }
        params.push_back(std::string(globs[Pick(7)]));
        return col + " GLOB ?";
      }
    }
  }

  std::string Where(const std::string& p, std::vector<TParam>& params) {
    std::string w = Term(p, params);
    // Adds none to two more terms, without parentheses. AND binds tighter than OR, so "a OR b AND
    // c" is read as "a OR (b AND c)".
    int n = Pick(3);
    for (int i = 0; i < n; ++i) w += (Chance(75) ? " AND " : " OR ") + Term(p, params);
    return w;
  }

  // A query over table T (replaced by the table's name) and its parameters.
  std::string Query(std::vector<TParam>& params) {
    switch (Pick(7)) {
      case 0: case 1:
        // The ordering keeps the result from depending on the order in which an engine scans the
        // rows.
        return "SELECT * FROM T WHERE " + Where("", params) + " ORDER BY id";
      case 2:
        return "SELECT k, count(*), sum(f), min(s), max(w) FROM T WHERE " + Where("", params) +
               " GROUP BY k ORDER BY k";
      case 3: {
        // Where runs in its own statement so that its parameters are appended before the one for
        // b.f, whose "?" comes last in the text.
        std::string w = Where("a.", params);
        params.push_back(Value(2));
        return "SELECT a.id, b.id FROM T a JOIN T b ON a.k = b.k WHERE " + w +
               " AND b.f > ? ORDER BY 1, 2";
      }
      case 4:
        return "SELECT id FROM T WHERE k IN (SELECT k FROM T WHERE " + Where("", params) +
               ") ORDER BY id";
      case 5:
        return "SELECT id, s FROM T WHERE " + Where("", params) +
               " ORDER BY s COLLATE NOCASE, id";
      default:
        return "SELECT count(*) FROM T WHERE EXISTS (SELECT 1 FROM T x WHERE x.s = T.s AND "
               "x.id <> T.id AND " + Where("x.", params) + ")";
    }
  }

  // A write over table T. `failing` writes set the required id to NULL on some row.
  std::string Write(std::vector<TParam>& params, long long& nextId) {
    switch (Pick(9)) {
      case 0: case 1: {
        int n = 1 + Pick(3);
        std::string sql = "INSERT INTO T(id, k, f, s, w) VALUES ";
        for (int i = 0; i < n; ++i) {
          // The counter belongs to the caller and moves on for each row, so an id is used up even
          // if the statement later fails.
          auto row = Row(nextId++);
          params.insert(params.end(), row.begin(), row.end());
          sql += i ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
        }
        return sql;
      }
      case 2: {
        std::string w = Where("", params);
        // The "?" of SET stands before those of WHERE, so its value goes to the front. This needs
        // params to be empty on entry; otherwise the text would land before older values.
        params.insert(params.begin(), TParam(Text()));
        return "UPDATE T SET k = k + 1, s = ? WHERE " + w;
      }
      case 3:
        return "UPDATE T SET f = f * 2, w = s WHERE " + Where("", params);
      case 4:
        return "DELETE FROM T WHERE " + Where("", params);
      // If no row matches, the CASE keeps each id and the statement sets k to 100 in the whole
      // table.
      case 5:
        // Fails on a matching row after changing earlier rows: nothing may stay changed.
        return "UPDATE T SET k = 100, id = CASE WHEN " + Where("", params) +
               " THEN NULL ELSE id END";
      case 6: {
        // The first row is complete and the NULL id comes second, so the failure arises after a
        // good row has been handled.
        std::string sql = "INSERT INTO T(id, k, f, s, w) VALUES (?, 1, 1.0, 'x', 'y'), "
                          "(NULL, 2, 2.0, 'x', 'y')";
        params.push_back(static_cast<long long>(nextId++));
        return sql;
      }
      case 7:
        // Copies get ids far from their sources: row 5 gives 1000005, and copying that one later
        // gives 2000005.
        return "INSERT INTO T(id, k, f, s, w) SELECT id + 1000000, k, f, s, w FROM T WHERE " +
               Where("", params);
      default:
        // Without the inner ORDER BY, each engine could choose three different rows and the tables
        // would drift apart.
        return "DELETE FROM T WHERE id IN (SELECT id FROM T WHERE " + Where("", params) +
               " ORDER BY id LIMIT 3)";
    }
  }

 private:
  // Every draw advances this engine, so adding or removing one changes all statements that follow
  // for a given seed.
  std::mt19937 FRandom;
};

// Replaces each T that has no letter or digit beside it: "T.s" and "T(id" change, while the T in
// "NOT" or "COUNT" stays.
inline std::string WithTable(std::string sql, const std::string& table) {
  for (size_t p = 0; (p = sql.find('T', p)) != std::string::npos;) {
    bool word = (p == 0 || !std::isalnum(static_cast<unsigned char>(sql[p - 1]))) &&
                (p + 1 == sql.size() || !std::isalnum(static_cast<unsigned char>(sql[p + 1])));
    if (word) {
      sql.replace(p, 1, table);
      // Continues after the inserted name, so a table name that itself contains a lone T is not
      // replaced again without end.
      p += table.size();
    } else {
      ++p;
    }
  }
  return sql;
}

// Renders a statement with its values for messages, keeping the classes apart: 2 is an integer,
// 2.000000r a real, '2' a text and X'2' a blob with its bytes written raw, not as hex. The result
// is not meant to be run as SQL, as quotes inside values are not doubled.
inline std::string Describe(const std::string& sql, const std::vector<TParam>& params) {
  std::string text = sql + "  [";
  for (const TParam& p : params) {
    if (std::holds_alternative<std::nullptr_t>(p)) text += "NULL";
    else if (auto* i = std::get_if<long long>(&p)) text += std::to_string(*i);
    else if (auto* d = std::get_if<double>(&p)) text += std::to_string(*d) + "r";
    else if (auto* s = std::get_if<std::string>(&p)) text += "'" + *s + "'";
    else text += "X'" + std::get<TBlobParam>(p).Bytes + "'";
    text += ", ";
  }
  return text + "]";
}

}  // namespace travo::testing
