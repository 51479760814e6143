#include "foundation/CRTypes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace travo {
namespace {

TEST(CRTypesECRError, CarriesCodeAndMessage) {
  try {
    throw ECRError(19, "constraint failed");
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "constraint failed");
    auto* cr = dynamic_cast<const ECRError*>(&e);
    ASSERT_NE(cr, nullptr);
    EXPECT_EQ(cr->ErrorCode, 19);
  }
}

TEST(CRTypesCompareKeys, FoldsASCIIOnly) {
  const std::string eAcuteCapital = "\xC3\x89";  // É
  const std::string eAcuteSmall = "\xC3\xA9";    // é
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"abc", "ABC", 0},
      {"AB", "ABC", -1},            // a prefix is smaller
      {"ABC", "AB", 1},
      {"Z", "_", -1},               // '_' (95) after 'Z' (90)
      {"z", "_", -1},               // 'z' folds to 90
      {"a", "[", -1},               // 'a' folds to 65, below '[' (91)
      {eAcuteCapital, eAcuteSmall, -1},  // non-ASCII letters are not folded
      {"\x7F", "\x80", -1},         // bytes compare unsigned
      {"", "", 0},
  };
  for (const auto& c : cases) {
    int r = CompareKeys(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(CompareKeys("a", "c"), 'A' - 'C');  // the difference of the folded bytes
}

// Counts destructions so that ownership can be checked.
struct Probe {
  explicit Probe(int* counter) : Counter(counter) {}
  ~Probe() { ++*Counter; }
  int* Counter;
};

struct NotifyingList : TCRObjectList<Probe> {
  std::vector<TListNotification> Seen;
  void Notify(Probe*, TListNotification action) override { Seen.push_back(action); }
};

TEST(CRTypesTCRObjectList, OwnsItsItems) {
  int freed = 0;
  {
    TCRObjectList<Probe> list;
    for (int i = 0; i < 4; ++i) list.Add(std::make_unique<Probe>(&freed));
    list.Add(nullptr);  // empty entries are allowed and never freed
    EXPECT_EQ(list.Count(), 5);

    list.Delete(0);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(list.Remove(list[0]), 0);
    EXPECT_EQ(freed, 2);

    std::unique_ptr<Probe> kept = list.Extract(list[0]);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Extract(kept.get()), nullptr);  // no longer held

    list.SetItem(0, std::make_unique<Probe>(&freed));  // replaces (and frees) the old item
    EXPECT_EQ(freed, 3);
    list.SetItem(0, nullptr);
    EXPECT_EQ(freed, 4);
    list.SetItem(0, std::make_unique<Probe>(&freed));  // replacing an empty entry frees nothing
    EXPECT_EQ(freed, 4);

    list.Clear();
    EXPECT_EQ(freed, 5);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_NE(kept, nullptr);  // the extracted object outlives the clear
    list.Add(std::make_unique<Probe>(&freed));
  }
  EXPECT_EQ(freed, 7);  // the list's last item and the extracted one
}

TEST(CRTypesTCRObjectList, NotifiesAndChecksIndexes) {
  int freed = 0;
  NotifyingList list;
  list.Add(std::make_unique<Probe>(&freed));
  list.Add(std::make_unique<Probe>(&freed));
  auto extracted = list.Extract(list[1]);
  list.Delete(0);
  EXPECT_EQ(list.Seen, (std::vector<TListNotification>{lnAdded, lnAdded, lnExtracted, lnDeleted}));
  EXPECT_THROW(list.Delete(0), EListError);
  EXPECT_THROW(list.GetItem(-1), EListError);
  EXPECT_THROW(list.Insert(1, nullptr), EListError);
  EXPECT_EQ(list.Count(), 0);
}

// A list that counts its Changed calls.
struct CountingIntList : TIntValueStringList {
  int Changes = 0;
  void Changed() override { ++Changes; }
};

TEST(CRTypesTIntValueStringList, SortedFindAndAdd) {
  TIntValueStringList list;
  list.Add("d", 2);
  list.Add("B", 1);
  list.Sort();
  ASSERT_TRUE(list.Sorted());
  EXPECT_EQ(list.GetKey(0), "B");

  struct Case {
    const char* key;
    bool found;
    int index;
  } cases[] = {{"b", true, 0}, {"C", false, 1}, {"D", true, 1}, {"A", false, 0}, {"e", false, 2}};
  for (const auto& c : cases) {
    int index = 99;
    EXPECT_EQ(list.Find(c.key, index), c.found) << c.key;
    EXPECT_EQ(index, c.index) << c.key;
  }
  EXPECT_EQ(list.IndexOf("C"), -1);

  try {
    list.Add("D", 5);
    FAIL() << "duplicate accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "String \"D\" is already in the list");
  }
  EXPECT_EQ(list.Count(), 2);

  EXPECT_EQ(list.Add("c", 3), 1);  // ordered insertion
  EXPECT_EQ(list.Add("_x", 4), 3);  // '_' sorts after every letter
  EXPECT_EQ(list.Add("AB", 5), 0);
  EXPECT_EQ(list.Add("ABC", 6), 1);  // after its prefix
  std::vector<std::string> keys;
  for (int i = 0; i < list.Count(); ++i) keys.push_back(list.GetKey(i));
  EXPECT_EQ(keys, (std::vector<std::string>{"AB", "ABC", "B", "c", "d", "_x"}));
}

TEST(CRTypesTIntValueStringList, UnsortedKeepsDuplicatesAndNonASCIICase) {
  TIntValueStringList list;
  list.Add("key", 1);
  list.Add("KEY", 2);
  list.Add("\xC3\xA9", 3);  // é
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.IndexOf("Key"), 0);  // the first of the equal keys
  EXPECT_EQ(list.IndexOf("\xC3\x89"), -1);  // É is another key
  int index = 7;
  EXPECT_FALSE(list.Find("none", index));
  EXPECT_EQ(index, -1);

  list.Sort();
  EXPECT_THROW(list.Add("\xC3\xA9", 4), Exception);
  EXPECT_NO_THROW(list.Add("\xC3\x89", 4));
}

TEST(CRTypesTIntValueStringList, ChangedAndAssign) {
  CountingIntList list;
  list.Add("a", 1);
  list.Insert(0, "b", 2);
  list.Delete(1);
  list.Sort();
  list.Clear();
  list.Clear();  // also on an empty list
  EXPECT_EQ(list.Changes, 6);

  TIntValueStringList source;
  source.Add("y", 1);
  source.Add("x", 2);
  source.Add("y", 3);
  // The sorted target keeps its order and refuses the repeated key.
  EXPECT_THROW(list.Assign(source), Exception);
  EXPECT_EQ(list.Count(), 2);

  TIntValueStringList unsorted;
  unsorted.Assign(source);  // an unsorted target copies as is
  EXPECT_EQ(unsorted.Count(), 3);
  EXPECT_EQ(unsorted.GetKey(0), "y");
  unsorted.Assign(unsorted);  // assigning a list to itself keeps its items
  EXPECT_EQ(unsorted.Count(), 3);

  TIntValueStringList sorted;
  sorted.Sort();
  source.Delete(2);
  sorted.Assign(source);  // a sorted target keeps its order
  EXPECT_TRUE(sorted.Sorted());
  EXPECT_EQ(sorted.GetKey(0), "x");
  EXPECT_THROW(sorted.GetValue(2), EListError);
  EXPECT_THROW(sorted.Insert(3, "z", 0), EListError);
}

TEST(CRTypesTStrValueStringList, ChangeNotification) {
  TStrValueStringList list;
  int fired = 0;
  list.OnChange = [&](TStrValueStringList* sender) {
    EXPECT_EQ(sender, &list);
    ++fired;
  };

  list.BeginUpdate();
  list.BeginUpdate();
  list.SetValueByKey("a", "1");
  list.SetValueByKey("b", "2");
  list.SetValueByKey("A", "3");  // replaces the value of "a"
  list.EndUpdate();
  EXPECT_EQ(fired, 0);
  list.EndUpdate();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetValue(0), "3");

  struct Step {
    const char* what;
    std::function<void()> run;
    int fires;
  } steps[] = {
      {"Add", [&] { list.Add("a", "dup"); }, 1},
      {"Insert", [&] { list.Insert(0, "z", "0"); }, 1},
      {"Delete", [&] { list.Delete(0); }, 1},
      {"GetValueByKey missing", [&] { EXPECT_EQ(list.GetValueByKey("none"), ""); }, 0},
      {"SetValueByKey missing", [&] { list.SetValueByKey("c", "4"); }, 1},
      {"Begin/EndUpdate, no change", [&] { list.BeginUpdate(), list.EndUpdate(); }, 1},
      {"EndUpdate unbalanced", [&] { list.EndUpdate(); }, 1},
      {"Clear", [&] { list.Clear(); }, 1},
  };
  for (const auto& s : steps) {
    fired = 0;
    s.run();
    EXPECT_EQ(fired, s.fires) << s.what;
  }
  // An unbalanced EndUpdate does not silence later notifications.
  fired = 0;
  list.Add("k", "v");
  EXPECT_EQ(fired, 1);
}

TEST(CRTypesTStrValueStringList, LookupAndAssign) {
  TStrValueStringList list;
  EXPECT_EQ(list.Add("Database", "/tmp/a"), 0);
  EXPECT_EQ(list.Add("database", "/tmp/b"), 1);  // no duplicate check
  list.SetValueByKey("New", "x");
  EXPECT_EQ(list.GetKey(2), "New");  // appended at the end
  EXPECT_EQ(list.IndexOf("DATABASE"), 0);
  EXPECT_EQ(list.GetValueByKey("DataBase"), "/tmp/a");
  EXPECT_EQ(list.IndexOf("missing"), -1);
  EXPECT_EQ(list.GetValueByKey("missing"), "");
  EXPECT_EQ(list.Count(), 3);

  TStrValueStringList dest;
  dest.Add("old", "1");
  int fired = 0;
  dest.OnChange = [&](TStrValueStringList*) { ++fired; };
  dest.Assign(list);
  EXPECT_EQ(fired, 1);
  ASSERT_EQ(dest.Count(), 3);
  EXPECT_EQ(dest.GetKey(1), "database");
  EXPECT_EQ(dest.GetValue(1), "/tmp/b");
  EXPECT_EQ(dest.GetUpdateCount(), 0);

  dest.Assign(dest);
  EXPECT_EQ(dest.Count(), 3);
  EXPECT_THROW(dest.GetKey(3), EListError);
  EXPECT_THROW(dest.Insert(-1, "k", "v"), EListError);
}

// BeforeInsert runs before the item is stored; a failure there leaves the nesting balanced.
struct RefusingList : TStrValueStringList {
  void BeforeInsert(std::string_view key, std::string_view) override {
    if (key == "bad") throw Exception("refused");
  }
};

TEST(CRTypesTStrValueStringList, AssignToEndsUpdateOnFailure) {
  TStrValueStringList source;
  source.Add("good", "1");
  source.Add("bad", "2");
  RefusingList dest;
  int fired = 0;
  dest.OnChange = [&](TStrValueStringList*) { ++fired; };
  EXPECT_THROW(dest.Assign(source), Exception);
  EXPECT_EQ(dest.GetUpdateCount(), 0);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dest.Count(), 1);
}

}  // namespace
}  // namespace travo
