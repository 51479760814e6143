// The framework's exception and the common containers: the owning object list and the two keyed
// lists (text key with an integer value, text key with a text value).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"

namespace travo {

// The framework's exception: a message plus the provider's error code.
class ECRError : public Exception {
 public:
  ECRError(int32_t errorCode, std::string msg) : Exception(std::move(msg)), ErrorCode(errorCode) {}
  int32_t ErrorCode;
};

// Compares two keys byte by byte after folding "a".."z" to "A".."Z" (no other byte is folded, so
// the bytes of UTF-8 sequences compare as unsigned values). Returns the difference of the first
// differing folded bytes; when one key is a prefix of the other the shorter one is smaller.
int CompareKeys(std::string_view a, std::string_view b);

// What an owning list reports to its Notify hook.
enum TListNotification : uint8_t { lnAdded, lnExtracted, lnDeleted };

// A list that owns its items. Every item the list reports as deleted (Delete, Remove, Clear,
// replacement of a non-empty entry) is destroyed right after the notification; Extract hands the
// item back without destroying it. Empty entries (nullptr) are allowed and never destroyed.
template <class T>
class TCRObjectList {
 public:
  TCRObjectList() = default;
  TCRObjectList(const TCRObjectList&) = delete;
  TCRObjectList& operator=(const TCRObjectList&) = delete;
  // Frees the items. No Notify: a descendant's hook cannot run while the list is destroyed.
  virtual ~TCRObjectList() = default;

  int GetCount() const { return static_cast<int>(FItems.size()); }
  int Count() const { return GetCount(); }

  T* GetItem(int index) const {
    CheckIndex(index, GetCount());
    return FItems[static_cast<size_t>(index)].get();
  }
  T* operator[](int index) const { return GetItem(index); }
  T* First() const { return GetItem(0); }
  T* Last() const { return GetItem(GetCount() - 1); }

  int IndexOf(const T* item) const {
    for (size_t i = 0; i < FItems.size(); ++i)
      if (FItems[i].get() == item) return static_cast<int>(i);
    return -1;
  }

  // Appends the item and returns its position.
  int Add(std::unique_ptr<T> item) {
    Insert(GetCount(), std::move(item));
    return GetCount() - 1;
  }

  void Insert(int index, std::unique_ptr<T> item) {
    CheckIndex(index, GetCount() + 1);
    T* raw = item.get();
    FItems.insert(FItems.begin() + index, std::move(item));
    if (raw) Notify(raw, lnAdded);
  }

  void Delete(int index) {
    CheckIndex(index, GetCount());
    std::unique_ptr<T> old = std::move(FItems[static_cast<size_t>(index)]);
    FItems.erase(FItems.begin() + index);
    if (old) Notify(old.get(), lnDeleted);
  }

  // Deletes the first entry holding the item; returns its former position, or -1.
  int Remove(const T* item) {
    int index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
  }

  // Takes the item out of the list without destroying it; nullptr when the list does not hold it.
  std::unique_ptr<T> Extract(const T* item) {
    int index = IndexOf(item);
    if (index < 0) return nullptr;
    std::unique_ptr<T> result = std::move(FItems[static_cast<size_t>(index)]);
    FItems.erase(FItems.begin() + index);
    if (result) Notify(result.get(), lnExtracted);
    return result;
  }

  // Replaces entry `index`; the old object (when there is one) is destroyed.
  void SetItem(int index, std::unique_ptr<T> item) {
    CheckIndex(index, GetCount());
    auto& slot = FItems[static_cast<size_t>(index)];
    if (slot.get() == item.get()) {
      (void)item.release();  // the same object again: keep it, own it once
      return;
    }
    std::unique_ptr<T> old = std::exchange(slot, std::move(item));
    if (slot) Notify(slot.get(), lnAdded);
    if (old) Notify(old.get(), lnDeleted);
  }

  // Deletes every entry, last first.
  void Clear() {
    while (!FItems.empty()) Delete(GetCount() - 1);
  }

  void Exchange(int index1, int index2) {
    CheckIndex(index1, GetCount());
    CheckIndex(index2, GetCount());
    std::swap(FItems[static_cast<size_t>(index1)], FItems[static_cast<size_t>(index2)]);
  }

  // Moves the entry at curIndex so that it stands at newIndex.
  void Move(int curIndex, int newIndex) {
    CheckIndex(curIndex, GetCount());
    CheckIndex(newIndex, GetCount());
    if (curIndex == newIndex) return;
    std::unique_ptr<T> item = std::move(FItems[static_cast<size_t>(curIndex)]);
    FItems.erase(FItems.begin() + curIndex);
    FItems.insert(FItems.begin() + newIndex, std::move(item));
  }

  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 protected:
  // Called after an item entered or left the list; a deleted item is destroyed after the call.
  virtual void Notify(T* /*item*/, TListNotification /*action*/) {}

 private:
  static void CheckIndex(int index, int limit) {
    if (index < 0 || index >= limit) RaiseListIndexError(index);
  }

  std::vector<std::unique_ptr<T>> FItems;
};

// One item of TIntValueStringList.
struct TIntValueItem {
  std::string Key;
  int32_t Value = 0;
};

// Text keys with integer values. Unsorted it appends and searches linearly; after Sort it keeps
// the order on Add (refusing duplicates) and searches by halves. Keys compare with CompareKeys.
class TIntValueStringList {
 public:
  TIntValueStringList() = default;
  TIntValueStringList(const TIntValueStringList&) = delete;
  TIntValueStringList& operator=(const TIntValueStringList&) = delete;
  virtual ~TIntValueStringList() = default;

  int GetCount() const { return static_cast<int>(FItems.size()); }
  int Count() const { return GetCount(); }
  const std::string& GetKey(int index) const;
  int32_t GetValue(int index) const;
  bool Sorted() const { return FSorted; }

  // Sorted: the position of a matching item, or the insertion position when there is none.
  // Unsorted: the first matching position, or -1.
  bool Find(std::string_view key, int& index) const;
  int IndexOf(std::string_view key) const;
  // Appends (unsorted) or inserts in order (sorted; a duplicate raises "String "%s" is already in
  // the list"). Returns the position of the new item.
  int Add(std::string_view key, int32_t value);
  // Inserts at index (0..Count) without any order or duplicate check.
  void Insert(int index, std::string_view key, int32_t value);
  void Delete(int index);
  void Clear();
  // Orders the items by key and switches the list to sorted mode.
  void Sort();
  // Clear, then Add of every item of source in its order; this list's Sorted flag stays.
  void Assign(const TIntValueStringList& source);

 protected:
  // Called after every change of the item set.
  virtual void Changed() {}

 private:
  std::vector<TIntValueItem> FItems;
  bool FSorted = false;
};

// One item of TStrValueStringList.
struct TStrValueItem {
  std::string Key;
  std::string Value;
};

// Text keys with text values, in insertion order (never sorted; a key may occur several times),
// with change notification through OnChange, held back while BeginUpdate is in force.
class TStrValueStringList {
 public:
  using TNotifyEvent = std::function<void(TStrValueStringList* sender)>;

  TStrValueStringList() = default;
  TStrValueStringList(const TStrValueStringList&) = delete;
  TStrValueStringList& operator=(const TStrValueStringList&) = delete;
  // No notification fires while the list is destroyed.
  virtual ~TStrValueStringList() = default;

  int GetCount() const { return static_cast<int>(FItems.size()); }
  int Count() const { return GetCount(); }
  const std::string& GetKey(int index) const;
  const std::string& GetValue(int index) const;

  bool Find(std::string_view key, int& index) const;
  int IndexOf(std::string_view key) const;
  int Add(std::string_view key, std::string_view value);
  void Insert(int index, std::string_view key, std::string_view value);
  void Delete(int index);
  void Clear();

  virtual std::string GetValueByKey(std::string_view key) const;
  virtual void SetValueByKey(std::string_view key, std::string_view value);

  void BeginUpdate() { ++UpdateCount; }
  void EndUpdate();
  int32_t GetUpdateCount() const { return UpdateCount; }

  // Copies the items into dest (Clear, then Add of each) under one BeginUpdate/EndUpdate of dest.
  virtual void AssignTo(TStrValueStringList& dest) const;
  void Assign(const TStrValueStringList& source) { source.AssignTo(*this); }

  TNotifyEvent OnChange;

 protected:
  virtual void BeforeInsert(std::string_view /*key*/, std::string_view /*value*/) {}
  virtual void DoChange();
  void Changed();

  int32_t UpdateCount = 0;

 private:
  std::vector<TStrValueItem> FItems;
};

}  // namespace travo
