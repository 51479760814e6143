#include "sqlite/LitePageCodec.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/Format.h"

namespace travo {

namespace {

// Serialises every page operation, key change and rekey of all connections; re-entered by the
// page operations a rekey causes.
std::recursive_mutex& CodecLock() {
  static std::recursive_mutex lock;
  return lock;
}

// SQLite's database header takes the first 100 bytes of page 1. It stays plain, so SQLite can
// learn the page size before a page is deciphered.
constexpr uint32_t kHeaderSize = 100;
// Bytes 16..111 of a file enciphered from byte 16 hold the rest of the header; 96 is a whole
// number of blocks for every cipher.
constexpr uint32_t kLegacyPrefix = 96;

// SQLite page sizes are powers of two from 512 to 65536, and a page starts at a multiple of its
// size. 4096 bytes at 8192 pass; 16 bytes at 24 or 4096 bytes at 100 do not.
bool IsPageShape(int amount, sqlite3_int64 offset) {
  return amount >= 512 && amount <= 65536 && (amount & (amount - 1)) == 0 &&
         offset % amount == 0;
}

// The header's fixed payload fractions (bytes 21-23) tell a plain header from an enciphered one.
bool HeaderIsPlain(const uint8_t* page) { return page[21] == 64 && page[22] == 32 && page[23] == 32; }

// What the files of one database share: its codec (installed later by a pragma or a key) and the
// state of a rekey in progress.
struct TCodecSlot {
  // Null until an algorithm is chosen. A key given before that is ignored, and pages pass through
  // as they are.
  std::unique_ptr<TSQLiteCodec> Codec;
  // During a rekey: the pages written under the new key (read back with it).
  bool Rekeying = false;
  // Indexed by SQLite's page number, which starts at 1, so element 0 stays unused.
  std::vector<bool> Rewritten;
  // A key changed: SQLite's cache may hold pages deciphered with the old one. The next read of
  // the change counter reports a change, so SQLite drops its cache.
  bool ResetPending = false;
  // Counts the open WAL files of this database. WAL content is passed through without enciphering,
  // so a non-empty key is refused while the count is above zero.
  int WalOpen = 0;

  // A page past the end of the vector has not been written during this rekey and still needs the
  // old key.
  bool WasRewritten(uint32_t page) const {
    return Rekeying && page < Rewritten.size() && Rewritten[page];
  }
};

// Decides the path in xRead and xWrite: main database pages and journal page images go through the
// codec, while WAL and other files are forwarded untouched.
enum TFileKind : uint8_t { fkMainDb, fkJournal, fkWal, fkOther };

// Holds the C++ members of an open file on the heap, because SQLite hands xOpen raw bytes in which
// no constructor or destructor runs.
struct TFileState {
  TFileKind Kind = fkOther;
  std::shared_ptr<TCodecSlot> Slot;  // main database, its journal and WAL; none for others
  const char* Name = nullptr;        // the main database's registry key
  TBytes Buffer;                     // journal images enciphered for writing
};

// SQLite allocates szOsFile bytes; this record comes first, the wrapped file after it.
struct TCodecFile {
  // Must stay the first member: SQLite sees the whole record as a sqlite3_file and finds the
  // method table through it.
  sqlite3_file Base;
  // Owned here from a successful xOpen until xClose takes it back.
  TFileState* State;
};
// Rounds up to a multiple of 8 to keep the wrapped file aligned: a size of 12 gives (12 + 7) & ~7
// = 16, and 16 stays 16.
constexpr int kWrapperSize = (sizeof(TCodecFile) + 7) & ~7;

// The wrapped file has no allocation of its own. It sits right behind the wrapper in the room that
// CodecVfs reserves through szOsFile.
sqlite3_file* RealFile(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kWrapperSize);
}
// Valid between a successful xOpen and xClose; outside that span State is null.
TFileState& StateOf(sqlite3_file* file) { return *reinterpret_cast<TCodecFile*>(file)->State; }

// Main database files by the name pointer SQLite's pager opened them with: a journal or WAL name
// leads back to that same pointer through sqlite3_filename_database.
std::mutex& RegistryLock() {
  // Guards the registry map alone. A rekey holds CodecLock while its journal is opened, so the
  // order is CodecLock first, then this one; taking CodecLock while holding this one could
  // deadlock.
  static std::mutex lock;
  return lock;
}
// Keys compare by address, not by text, so two pagers that open the same path have separate
// entries and slots. The weak pointers leave the slot's lifetime to the open files.
std::map<const char*, std::weak_ptr<TCodecSlot>>& Registry() {
  static std::map<const char*, std::weak_ptr<TCodecSlot>> registry;
  return registry;
}

// Gives null for an unregistered name and also for a slot whose files are gone, so callers must
// test the result.
std::shared_ptr<TCodecSlot> FindSlot(const char* databaseName) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  auto it = Registry().find(databaseName);
  return it == Registry().end() ? nullptr : it->second.lock();
}

// Carries the key and algorithm of an ATTACH to xOpen, whose signature has no place for them.
// TCodecAttachScope fills it and the next main database opened on the same thread uses it up.
struct TPendingAttach {
  bool Active = false;
  std::string Key;
  uint8_t Algorithm = CodecNoAlgorithm;
};
thread_local TPendingAttach gPendingAttach;

// A negative value turns the injection off. Otherwise it is the number of main database writes
// that still pass before one fails.
std::atomic<int> gFailWriteAfter{-1};

// With 2 stored, successive calls take 2, 1 and 0: the first two return false, the third returns
// true and leaves -1, which ends the injection. A failed exchange reloads the current value into
// left and tries again.
bool InjectedWriteFailure() {
  int left = gFailWriteAfter.load();
  while (left >= 0) {
    if (gFailWriteAfter.compare_exchange_weak(left, left - 1)) return left == 0;
  }
  return false;
}

// CodecVfs keeps the wrapped VFS in pAppData. Forwarded calls must pass this pointer as their
// first argument, not the shim, since the root's methods expect their own object.
sqlite3_vfs* RootVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// ---------------------------------------------------------------------------------------------
// I/O methods

int xClose(sqlite3_file* file) {
  // Taking ownership here frees the state on return, after the registry entry and the WAL count
  // below have been settled.
  std::unique_ptr<TFileState> state(reinterpret_cast<TCodecFile*>(file)->State);
  reinterpret_cast<TCodecFile*>(file)->State = nullptr;
  sqlite3_file* real = RealFile(file);
  // SQLite's convention is that a null method table means the file was not opened, so there is
  // nothing to close.
  const int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  if (state->Kind == fkMainDb && state->Name) {
    std::lock_guard<std::mutex> lock(RegistryLock());
    // The name pointer means something only while SQLite has this file open; its address may later
    // serve another name.
    Registry().erase(state->Name);
  }
  if (state->Kind == fkWal && state->Slot) {
    std::lock_guard<std::recursive_mutex> lock(CodecLock());
    // Balances the increment in xOpen, so a key can be set again once the last WAL is closed.
    --state->Slot->WalOpen;
  }
  return rc;
}

// Reads inside the plain database header (the 100-byte header read, the change counter). A file
// enciphered from byte 16 is deciphered here, so that SQLite finds its page size.
int ReadHeader(sqlite3_file* real, TCodecSlot& slot, uint8_t* out, int amount,
               sqlite3_int64 offset) {
  TSQLiteCodec* codec = slot.Codec.get();
  int rc;
  if (codec && codec->HasReadKey()) {
    // 16 + 96 = 112 bytes cover the whole 100-byte header. Deciphering has to begin at byte 16, so
    // the read starts at 0 whatever part was asked for, and the caller guarantees that offset +
    // amount is at most 100.
    uint8_t head[16 + kLegacyPrefix];
    rc = real->pMethods->xRead(real, head, sizeof head, 0);
    // A short read is left alone, since a new or empty file holds nothing enciphered. A header
    // that already looks plain needs no deciphering either.
    if (rc == SQLITE_OK && !HeaderIsPlain(head)) codec->DecodeLegacyPrefix(head + 16, kLegacyPrefix);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    // Reached after a short read too: SQLite's VFS contract has the missing bytes zero-filled, and
    // the short-read code is still returned.
    std::memcpy(out, head + offset, static_cast<size_t>(amount));
  } else {
    rc = real->pMethods->xRead(real, out, amount, offset);
  }
  // The pager compares these 16 bytes with its remembered copy when it begins to read. out[3] is
  // file byte 27, the lowest byte of the change counter. The flip touches the buffer, not the
  // file, and the flag survives a failed read so that the next one still reports the change.
  if (slot.ResetPending && offset == 24 && amount == 16 && rc == SQLITE_OK) {
    out[3] ^= 0xFF;
    slot.ResetPending = false;
  }
  return rc;
}

int ReadMain(sqlite3_file* real, TCodecSlot& slot, void* buffer, int amount,
             sqlite3_int64 offset) {
  auto* out = static_cast<uint8_t*>(buffer);
  std::lock_guard<std::recursive_mutex> lock(CodecLock());
  TSQLiteCodec* codec = slot.Codec.get();
  // Takes the small header reads, such as 100 bytes at 0 or 16 bytes at 24. Even the smallest
  // page, 512 bytes at 0, goes past the limit and continues below.
  if (offset >= 0 && offset + amount <= kHeaderSize)
    return ReadHeader(real, slot, out, amount, offset);
  if (!codec || !codec->Keyed()) return real->pMethods->xRead(real, buffer, amount, offset);
  // A part of a page cannot be deciphered on its own, so a keyed read of another shape fails
  // rather than handing SQLite enciphered bytes.
  if (!IsPageShape(amount, offset)) return SQLITE_IOERR_READ;
  const int rc = real->pMethods->xRead(real, buffer, amount, offset);
  // A short read is zero-filled past the end of the file: nothing was enciphered there.
  if (rc != SQLITE_OK) return rc;
  // Must come before DecodePage, which takes its length and its work buffer from the page size.
  codec->SetPageSize(amount);
  // Page numbers start at 1: offset 8192 with 4096-byte pages is page 3.
  const auto page = static_cast<uint32_t>(offset / amount + 1);
  const bool rewritten = slot.WasRewritten(page);
  // While a rekey runs, either side may be without a key, as when a plain database gets its first
  // key or loses its last. A page belonging to the side without one is returned as read.
  if (rewritten ? codec->HasWriteKey() : codec->HasReadKey())
    codec->DecodePage(out, page, rewritten);
  return SQLITE_OK;
}

int WriteMain(sqlite3_file* real, TCodecSlot& slot, const void* buffer, int amount,
              sqlite3_int64 offset) {
  // Applies to main database writes alone; journal and WAL writes do not count down.
  if (InjectedWriteFailure()) return SQLITE_IOERR_WRITE;
  std::lock_guard<std::recursive_mutex> lock(CodecLock());
  TSQLiteCodec* codec = slot.Codec.get();
  // A rekey takes the full path even if no key is set, because the pages it writes must be
  // recorded for reading back.
  if (!codec || (!codec->Keyed() && !slot.Rekeying))
    return real->pMethods->xWrite(real, buffer, amount, offset);
  if (!IsPageShape(amount, offset)) return SQLITE_IOERR_WRITE;
  codec->SetPageSize(amount);
  const auto page = static_cast<uint32_t>(offset / amount + 1);
  if (slot.Rekeying) {
    // Page 5 needs six elements, since the index is the page number itself.
    if (slot.Rewritten.size() <= page) slot.Rewritten.resize(page + 1);
    slot.Rewritten[page] = true;
  }
  // Page 1 announcing WAL (file format numbers 2): a keyed database never switches to WAL, which
  // would leave a file that no longer opens. Refused here whatever route the pragma took.
  const auto* plain = static_cast<const uint8_t*>(buffer);
  if (page == 1 && codec->Keyed() && (plain[18] == 2 || plain[19] == 2)) return SQLITE_IOERR_WRITE;
  // Pages are enciphered in units of the page size: a copy that changes it (VACUUM after PRAGMA
  // page_size, a backup from a database of another page size) writes pages of the old size
  // holding a header of the new one, a file no key would read again. Refused, so it rolls back.
  if (page == 1 && codec->Keyed()) {
    // The header stores the page size big-endian in bytes 16 and 17: 0x10 0x00 gives 4096. 65536
    // does not fit in two bytes, so SQLite writes it as 1.
    const int headerSize = plain[16] * 256 + plain[17];
    if ((headerSize == 1 ? 65536 : headerSize) != amount) return SQLITE_IOERR_WRITE;
  }
  // The result is either the caller's page or the codec's own buffer, which the next EncodePage
  // overwrites. CodecLock therefore has to stay held until xWrite has returned.
  const uint8_t* data = codec->EncodePage(plain, page);
  return real->pMethods->xWrite(real, data, amount, offset);
}

// Page images in a rollback journal follow their 4-byte page number; the journal's headers start
// at sector boundaries, so only page images sit at offsets of 4 modulo 8.
bool IsJournalPage(int amount, sqlite3_int64 offset) {
  // With 512-byte sectors the first record starts at 512 and its image at 516, which is 4 modulo
  // 8. A record of 4096-byte pages takes 4 + 4096 + 4 = 4104 bytes, a multiple of 8, so the next
  // image at 4620 keeps the remainder.
  return amount >= 512 && amount <= 65536 && (amount & (amount - 1)) == 0 && offset % 8 == 4;
}

int xRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  TFileState& state = StateOf(file);
  sqlite3_file* real = RealFile(file);
  if (state.Kind == fkMainDb) return ReadMain(real, *state.Slot, buffer, amount, offset);
  const int rc = real->pMethods->xRead(real, buffer, amount, offset);
  // Journal images are deciphered after a complete read only. The page numbers, checksums and
  // headers around them stay plain and are returned as they are.
  if (state.Kind == fkJournal && state.Slot && rc == SQLITE_OK && IsJournalPage(amount, offset)) {
    std::lock_guard<std::recursive_mutex> lock(CodecLock());
    TSQLiteCodec* codec = state.Slot->Codec.get();
    if (codec && codec->HasReadKey()) codec->DecodeJournalPage(static_cast<uint8_t*>(buffer), amount);
  }
  return rc;
}

int xWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  TFileState& state = StateOf(file);
  sqlite3_file* real = RealFile(file);
  if (state.Kind == fkMainDb) return WriteMain(real, *state.Slot, buffer, amount, offset);
  // The image goes out under the read key. During a rekey that is still the old key, the one that
  // xRead uses when a rollback fetches the image.
  if (state.Kind == fkJournal && state.Slot && IsJournalPage(amount, offset)) {
    std::lock_guard<std::recursive_mutex> lock(CodecLock());
    TSQLiteCodec* codec = state.Slot->Codec.get();
    if (codec && codec->HasReadKey()) {
      // Enciphering needs a buffer of its own, because the page handed in belongs to SQLite and
      // must stay plain.
      state.Buffer.resize(static_cast<size_t>(amount));
      codec->EncodeJournalPage(static_cast<const uint8_t*>(buffer), state.Buffer.data(), amount);
      return real->pMethods->xWrite(real, state.Buffer.data(), amount, offset);
    }
  }
  return real->pMethods->xWrite(real, buffer, amount, offset);
}

// Enciphered pages keep their offset and length, so file sizes and truncation points mean the same
// to the wrapped file and need no conversion.
int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xTruncate(real, size);
}
int xSync(sqlite3_file* file, int flags) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xSync(real, flags);
}
int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xFileSize(real, size);
}
int xLock(sqlite3_file* file, int level) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xLock(real, level);
}
int xUnlock(sqlite3_file* file, int level) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xUnlock(real, level);
}
int xCheckReservedLock(sqlite3_file* file, int* result) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xCheckReservedLock(real, result);
}

// SQLITE_FCNTL_PRAGMA for a pragma that SQLite runs on a database file of the shim outside the
// command (which handles the key pragmas itself, see TCodecCommandScope): the key pragmas act
// here, and WAL is refused for a keyed database.
int FilePragma(TFileState& state, char** args) {
  std::string name = args[1] ? args[1] : "";
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string value = args[2] ? args[2] : "";
  std::lock_guard<std::recursive_mutex> lock(CodecLock());
  TCodecSlot& slot = *state.Slot;
  auto fail = [&](const char* message) {
    // SQLite shows args[0] as the error text and releases it with sqlite3_free, so the message has
    // to come from sqlite3_mprintf.
    args[0] = sqlite3_mprintf("%s", message);
    return SQLITE_ERROR;
  };
  if (name == "journal_mode") {
    std::string mode = value;
    for (char& ch : mode) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (mode == "wal" && slot.Codec && slot.Codec->Keyed()) return fail(SCodecWalRefused);
    return SQLITE_NOTFOUND;
  }
  const bool key = name == "key" || name == "textkey" || name == "hexkey";
  const bool rekey = name == "rekey" || name == "hexrekey";
  if (!key && !rekey && name != "encryption") return SQLITE_NOTFOUND;
  // The rewrite needs the sqlite3 connection for its backup, and a file control has just the file.
  if (rekey)
    return fail("PRAGMA rekey rewrites the whole database and runs through the connection only");
  if (!args[2]) return SQLITE_NOTFOUND;
  if (name == "encryption") {
    const uint8_t algorithm = CodecAlgorithmByName(value);
    // An unknown algorithm name changes nothing and reports no error.
    if (algorithm == CodecNoAlgorithm) return SQLITE_OK;
    if (!slot.Codec) slot.Codec = std::make_unique<TSQLiteCodec>("", "", algorithm);
    slot.Codec->SetReadKey("");
    slot.Codec->SetWriteKey("");
    slot.ResetPending = true;
    return SQLITE_OK;
  }
  std::string text = CodecKeyText(value.data(), -1);
  // For hexkey the decoded bytes replace the literal text; the other two names use the text as
  // typed.
  if (name == "hexkey" && !CodecHexKeyText(value, text)) return fail("invalid hex key");
  if (!slot.Codec) return SQLITE_OK;
  // An empty key is let through even with a WAL open, since it leaves the database plain.
  if (!text.empty() && slot.WalOpen > 0) return fail(SCodecWalRefused);
  // Outside a rekey both keys are the same; they differ only while pages move from one to the
  // other.
  slot.Codec->SetReadKey(text);
  slot.Codec->SetWriteKey(text);
  slot.ResetPending = true;
  return SQLITE_OK;
}

thread_local int gCommandScope = 0;

int xFileControl(sqlite3_file* file, int op, void* arg) {
  TFileState& state = StateOf(file);
  sqlite3_file* real = RealFile(file);
  if (op == SQLITE_FCNTL_PRAGMA && state.Kind == fkMainDb) {
    // SQLite may send this file control while the statement is still being prepared. Acting here
    // as well would apply the key twice, so these names are declined, while journal_mode still
    // reaches FilePragma and its WAL check.
    if (gCommandScope > 0) {
      // The command runs the key pragmas itself when it steps the statement.
      char** args = static_cast<char**>(arg);
      std::string name = args[1] ? args[1] : "";
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "key" || name == "textkey" || name == "hexkey" || name == "rekey" ||
          name == "hexrekey" || name == "encryption")
        return SQLITE_NOTFOUND;
    }
    const int rc = FilePragma(state, static_cast<char**>(arg));
    if (rc != SQLITE_NOTFOUND) return rc;
  }
  return real->pMethods->xFileControl(real, op, arg);
}
int xSectorSize(sqlite3_file* file) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xSectorSize(real);
}
int xDeviceCharacteristics(sqlite3_file* file) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xDeviceCharacteristics(real);
}
int xShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xShmMap(real, page, size, extend, out);
}
int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xShmLock(real, offset, n, flags);
}
void xShmBarrier(sqlite3_file* file) {
  sqlite3_file* real = RealFile(file);
  real->pMethods->xShmBarrier(real);
}
int xShmUnmap(sqlite3_file* file, int deleteFlag) {
  sqlite3_file* real = RealFile(file);
  return real->pMethods->xShmUnmap(real, deleteFlag);
}

// Version 2: no xFetch, so SQLite never maps the file and every page passes through xRead.
const sqlite3_io_methods kMethodsWithShm = {
    2,       xClose,      xRead,      xWrite,       xTruncate,   xSync,
    xFileSize, xLock,     xUnlock,    xCheckReservedLock, xFileControl, xSectorSize,
    xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier, xShmUnmap, nullptr, nullptr};
// Version 1 tells SQLite that the file has no shared-memory methods. xOpen picks this table when
// the wrapped file offers none to forward to.
const sqlite3_io_methods kMethodsPlain = {
    1,       xClose,      xRead,      xWrite,       xTruncate,   xSync,
    xFileSize, xLock,     xUnlock,    xCheckReservedLock, xFileControl, xSectorSize,
    xDeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The address of the method table proves that a file was opened by xOpen here. Without that test,
// casting another VFS's file to TCodecFile would read foreign memory.
bool IsShimFile(const sqlite3_file* file) {
  return file && (file->pMethods == &kMethodsWithShm || file->pMethods == &kMethodsPlain);
}

// The key a database file opened for ATTACH takes: a URI key parameter, else the KEY clause.
std::string OpenKey(const char* name) {
  if (name) {
    // The first parameter present wins, even an empty one, which then hides the KEY clause. A
    // hexkey that does not decode falls through to the pending key.
    if (const char* key = sqlite3_uri_parameter(name, "key")) return CodecKeyText(key, -1);
    if (const char* key = sqlite3_uri_parameter(name, "textkey")) return CodecKeyText(key, -1);
    if (const char* hex = sqlite3_uri_parameter(name, "hexkey")) {
      std::string key;
      if (CodecHexKeyText(hex, key)) return key;
    }
  }
  return gPendingAttach.Active ? gPendingAttach.Key : std::string();
}

int xOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* wrapper = reinterpret_cast<TCodecFile*>(file);
  // SQLite calls xClose after a failed open if the method table is set, so it stays null until
  // everything has succeeded.
  wrapper->Base.pMethods = nullptr;
  wrapper->State = nullptr;
  sqlite3_file* real = RealFile(file);
  sqlite3_vfs* root = RootVfs(vfs);
  try {
    auto state = std::make_unique<TFileState>();
    if (flags & SQLITE_OPEN_MAIN_DB) {
      state->Kind = fkMainDb;
      state->Slot = std::make_shared<TCodecSlot>();
      const uint8_t algorithm = gPendingAttach.Active ? gPendingAttach.Algorithm : CodecNoAlgorithm;
      const std::string key = OpenKey(name);
      // Used up by the first main database, after its algorithm and key have been read, so that a
      // later open on this thread does not inherit them.
      gPendingAttach.Active = false;
      // Both parts are required: a URI key without a pending algorithm creates no codec.
      if (algorithm != CodecNoAlgorithm && !key.empty())
        state->Slot->Codec = std::make_unique<TSQLiteCodec>(key, key, algorithm);
    } else if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) && name) {
      state->Kind = (flags & SQLITE_OPEN_WAL) ? fkWal : fkJournal;
      // sqlite3_filename_database accepts only names that SQLite itself passed to xOpen. For a
      // journal or WAL it returns the pointer under which the database was registered.
      state->Slot = FindSlot(sqlite3_filename_database(name));
      if (state->Kind == fkWal && state->Slot) {
        std::lock_guard<std::recursive_mutex> lock(CodecLock());
        // Comes before the count is raised, so this refusal has nothing to undo.
        if (state->Slot->Codec && state->Slot->Codec->Keyed()) return SQLITE_CANTOPEN;
        ++state->Slot->WalOpen;
      }
    }
    // A temporary database without a name is not registered.
    if (state->Kind == fkMainDb && name) {
      state->Name = name;
      std::lock_guard<std::mutex> lock(RegistryLock());
      Registry()[name] = state->Slot;
    }
    const int rc = root->xOpen(root, name, real, flags, outFlags);
    if (rc != SQLITE_OK) {
      // The state never reaches xClose when the open fails, so the WAL count and the registry
      // entry are taken back here.
      if (state->Kind == fkWal && state->Slot) {
        std::lock_guard<std::recursive_mutex> lock(CodecLock());
        --state->Slot->WalOpen;
      }
      if (state->Name) {
        std::lock_guard<std::mutex> lock(RegistryLock());
        Registry().erase(state->Name);
      }
      return rc;
    }
    // The shared-memory table is chosen only if the wrapped file can serve it; its forwarders call
    // those methods without checking.
    wrapper->Base.pMethods =
        real->pMethods && real->pMethods->iVersion >= 2 && real->pMethods->xShmMap
            ? &kMethodsWithShm
            : &kMethodsPlain;
    // Ownership passes to the raw pointer, and xClose deletes the state.
    wrapper->State = state.release();
    return SQLITE_OK;
  } catch (...) {
    // No C++ exception may travel through SQLite's C frames, so one raised while building the
    // state becomes an error code.
    return SQLITE_NOMEM;
  }
}

int xDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return RootVfs(vfs)->xDelete(RootVfs(vfs), name, syncDir);
}
int xAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return RootVfs(vfs)->xAccess(RootVfs(vfs), name, flags, result);
}
int xFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return RootVfs(vfs)->xFullPathname(RootVfs(vfs), name, size, out);
}
void* xDlOpen(sqlite3_vfs* vfs, const char* name) { return RootVfs(vfs)->xDlOpen(RootVfs(vfs), name); }
void xDlError(sqlite3_vfs* vfs, int size, char* out) { RootVfs(vfs)->xDlError(RootVfs(vfs), size, out); }
void (*xDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return RootVfs(vfs)->xDlSym(RootVfs(vfs), handle, symbol);
}
void xDlClose(sqlite3_vfs* vfs, void* handle) { RootVfs(vfs)->xDlClose(RootVfs(vfs), handle); }
int xRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return RootVfs(vfs)->xRandomness(RootVfs(vfs), size, out);
}
int xSleep(sqlite3_vfs* vfs, int micro) { return RootVfs(vfs)->xSleep(RootVfs(vfs), micro); }
int xCurrentTime(sqlite3_vfs* vfs, double* out) {
  return RootVfs(vfs)->xCurrentTime(RootVfs(vfs), out);
}
int xGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  // The method may be missing from the root, in which case 0 is returned and out is left alone.
  return RootVfs(vfs)->xGetLastError ? RootVfs(vfs)->xGetLastError(RootVfs(vfs), size, out) : 0;
}
int xCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* root = RootVfs(vfs);
  if (root->iVersion >= 2 && root->xCurrentTimeInt64) return root->xCurrentTimeInt64(root, out);
  // SQLite wants the Julian day in milliseconds. An older root gives days as a double, and a day
  // has 86400000 ms: 2440587.5, the Unix epoch, becomes 210866760000000.
  double now = 0;
  const int rc = root->xCurrentTime(root, &now);
  *out = static_cast<sqlite3_int64>(now * 86400000.0);
  return rc;
}

// The database file of a schema when it is a file of the shim (state null otherwise: an in-memory
// or temporary database). SQLITE_ERROR for a name that matches no database.
int FindFile(sqlite3* db, const char* dbName, TFileState*& state, std::string& error) {
  state = nullptr;
  if (!dbName) dbName = "main";
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, dbName, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) {
    error = Format(SCodecUnknownDatabase, {std::string(dbName)});
    return SQLITE_ERROR;
  }
  // The pointer is borrowed from the open file and is valid only while that database stays
  // attached.
  if (IsShimFile(file)) state = reinterpret_cast<TCodecFile*>(file)->State;
  return SQLITE_OK;
}

// Doubles embedded quotes so that any schema name forms a single identifier: a"b becomes "a""b".
std::string QuoteName(const char* name) {
  std::string quoted = "\"";
  for (const char* p = name; *p; ++p) {
    quoted += *p;
    if (*p == '"') quoted += '"';
  }
  return quoted + '"';
}

// A pragma's value for a database, lower case ("delete", "wal", "4096", ...).
std::string PragmaValue(sqlite3* db, const char* dbName, const char* pragma) {
  // Stays empty if the statement cannot be prepared, returns no row or gives NULL.
  std::string mode;
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "PRAGMA " + QuoteName(dbName) + "." + pragma;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    if (const unsigned char* text = sqlite3_column_text(stmt, 0))
      mode = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(stmt);
  for (char& ch : mode) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return mode;
}

// Copies every page of `from` into `to` with SQLite's backup: one write transaction on `to`.
int CopyDatabase(sqlite3* to, const char* toName, sqlite3* from, const char* fromName,
                 sqlite3_backup*& backup) {
  // The backup object comes back through the reference, and the caller must finish it even after
  // an error. Success is SQLITE_DONE, not SQLITE_OK; -1 asks for all remaining pages in one step.
  // If no object could be created, SQLite leaves the reason on the destination connection.
  backup = sqlite3_backup_init(to, toName, from, fromName);
  if (!backup) return sqlite3_extended_errcode(to);
  return sqlite3_backup_step(backup, -1);
}

// Closes the in-memory copy on each way out of the rekey. Its backups have to be finished before
// that, and they are.
struct TMemoryDatabase {
  sqlite3* Db = nullptr;
  ~TMemoryDatabase() { sqlite3_close(Db); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TSQLiteCodec

TSQLiteCodec::TSQLiteCodec(const std::string& readKey, const std::string& writeKey,
                           uint8_t algorithm)
    : Algorithm(algorithm) {
  // The setters create the encryptors from Algorithm, which must already be initialized. After
  // construction both encryptors exist, even with empty keys.
  SetReadKey(readKey);
  SetWriteKey(writeKey);
}

TSQLiteCodec::~TSQLiteCodec() = default;

void TSQLiteCodec::SetReadKey(const std::string& key) {
  if (!ReadEncryptor) {
    ReadEncryptor = std::make_unique<TCREncryptor>();
    // A page has no room for extra bytes, so no header may be added to the enciphered data.
    ReadEncryptor->DataHeader = ehNone;
    ReadEncryptor->SetEncryptionAlgorithm(static_cast<TCREncryptionAlgorithm>(Algorithm));
  }
  // Merely stored here; the encryptor takes it over as its password at the next operation that
  // uses it.
  ReadKey = key;
}

// Has an encryptor of its own, so that during a rekey the old and the new password can stay loaded
// side by side.
void TSQLiteCodec::SetWriteKey(const std::string& key) {
  if (!WriteEncryptor) {
    WriteEncryptor = std::make_unique<TCREncryptor>();
    WriteEncryptor->DataHeader = ehNone;
    WriteEncryptor->SetEncryptionAlgorithm(static_cast<TCREncryptionAlgorithm>(Algorithm));
  }
  WriteKey = key;
}

// Must run before DecodePage and EncodePage, which size their work by it. Calling it for each page
// costs little, as an unchanged size returns at once.
void TSQLiteCodec::SetPageSize(int32_t size) {
  if (size == PageSize) return;
  PageSize = size;
  ReadBuffer.resize(static_cast<size_t>(size));
  WriteBuffer.resize(static_cast<size_t>(size));
}

void TSQLiteCodec::Decipher(TCREncryptor& encryptor, const std::string& key, uint8_t* data,
                            uint32_t size) {
  // The password is set again only when it differs, which spares repeated key setup from page to
  // page.
  if (encryptor.GetPassword() != key) encryptor.SetPassword(key);
  uint8_t status = 0;
  encryptor.DecryptValue(data, dkBytes, size, status);
}

void TSQLiteCodec::DecodePage(uint8_t* page, uint32_t pageNumber, bool useWriteKey) {
  TCREncryptor& encryptor = useWriteKey ? *WriteEncryptor : *ReadEncryptor;
  const std::string& key = useWriteKey ? WriteKey : ReadKey;
  const auto size = static_cast<uint32_t>(PageSize);
  // Only page 1 carries the plain header; other pages are enciphered whole and can be deciphered
  // in place.
  if (pageNumber != 1) {
    Decipher(encryptor, key, page, size);
    return;
  }
  // Works on a copy, because the second attempt below needs the enciphered bytes again.
  std::memcpy(ReadBuffer.data(), page, size);
  // First try assumes the plain 100-byte header: of a 4096-byte page, 3996 bytes are deciphered.
  // The header bytes stay as they were on disk, which is what the test below examines.
  Decipher(encryptor, key, ReadBuffer.data() + kHeaderSize, size - kHeaderSize);
  if (!HeaderIsPlain(ReadBuffer.data())) {
    // Written by an older version: enciphered from byte 16 on.
    std::memcpy(ReadBuffer.data(), page, size);
    Decipher(encryptor, key, ReadBuffer.data() + 16, size - 16);
  }
  std::memcpy(page, ReadBuffer.data(), size);
}

// Returns the input pointer itself when there is no write key, otherwise WriteBuffer, which stays
// valid until the next call. The caller's page is never changed.
const uint8_t* TSQLiteCodec::EncodePage(const uint8_t* page, uint32_t pageNumber) {
  if (WriteKey.empty()) return page;
  if (WriteEncryptor->GetPassword() != WriteKey) WriteEncryptor->SetPassword(WriteKey);
  // On page 1 the first 100 bytes are copied plain and enciphering starts behind them. On other
  // pages the offset is 0 and the copy moves nothing.
  const uint32_t offset = pageNumber == 1 ? kHeaderSize : 0;
  uint32_t length = static_cast<uint32_t>(PageSize) - offset;
  std::memcpy(WriteBuffer.data(), page, offset);
  WriteEncryptor->EncryptData(FSealed, page + offset, length);
  std::memcpy(WriteBuffer.data() + offset, FSealed.data(), length);
  return WriteBuffer.data();
}

// Enciphers the whole image, page 1's header included, since SQLite finds its way through the
// journal by the plain record fields around it. The size comes from the caller, so SetPageSize is
// not needed first.
void TSQLiteCodec::EncodeJournalPage(const uint8_t* page, uint8_t* out, int32_t size) {
  if (ReadEncryptor->GetPassword() != ReadKey) ReadEncryptor->SetPassword(ReadKey);
  auto length = static_cast<uint32_t>(size);
  ReadEncryptor->EncryptData(FSealed, page, length);
  std::memcpy(out, FSealed.data(), length);
}

void TSQLiteCodec::DecodeJournalPage(uint8_t* page, int32_t size) {
  Decipher(*ReadEncryptor, ReadKey, page, static_cast<uint32_t>(size));
}

// Relies on a run of whole blocks from the start deciphering to the same bytes as it would within
// the full page.
void TSQLiteCodec::DecodeLegacyPrefix(uint8_t* bytes, uint32_t size) {
  Decipher(*ReadEncryptor, ReadKey, bytes, size);
}

// ---------------------------------------------------------------------------------------------
// The shim

sqlite3_vfs* CodecVfs() {
  // Built once, at the first call, around whatever VFS is the default at that moment. Static
  // storage is required because SQLite keeps the pointer after registration.
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* root = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v{};
    v.iVersion = 2;
    // SQLite allocates this many bytes for each file: the wrapper first, then the room RealFile
    // points to.
    v.szOsFile = kWrapperSize + root->szOsFile;
    v.mxPathname = root->mxPathname;
    v.zName = CodecVfsName;
    v.pAppData = root;
    v.xOpen = xOpen;
    v.xDelete = xDelete;
    v.xAccess = xAccess;
    v.xFullPathname = xFullPathname;
    v.xDlOpen = xDlOpen;
    v.xDlError = xDlError;
    v.xDlSym = xDlSym;
    v.xDlClose = xDlClose;
    v.xRandomness = xRandomness;
    v.xSleep = xSleep;
    v.xCurrentTime = xCurrentTime;
    v.xGetLastError = xGetLastError;
    v.xCurrentTimeInt64 = xCurrentTimeInt64;
    return v;
  }();
  static std::once_flag registered;
  // The 0 keeps the shim from becoming the default VFS, so a connection uses it only when it asks
  // for it by name.
  std::call_once(registered, [] { sqlite3_vfs_register(&vfs, 0); });
  return &vfs;
}

// ---------------------------------------------------------------------------------------------
// Keys

std::string CodecKeyText(const void* key, int keyLength) {
  if (!key) return {};
  const char* text = static_cast<const char*>(key);
  // Stops at the first zero byte even within a given length: "ab", a zero and "c" with length 4
  // give "ab". A negative length means that the text is zero-terminated.
  size_t n = 0;
  while ((keyLength < 0 || n < static_cast<size_t>(keyLength)) && text[n] != 0) ++n;
  return std::string(text, n);
}

bool CodecHexKeyText(std::string_view hex, std::string& key) {
  auto digit = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  // Each byte takes two digits. Every failure returns before key is assigned, so the caller's
  // value survives a malformed text.
  if (hex.size() % 2 != 0) return false;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  // The same cut at a zero byte applies here: 414200 decodes to 65, 66, 0 and gives the key AB.
  key = CodecKeyText(bytes.data(), static_cast<int>(bytes.size()));
  return true;
}

uint8_t CodecAlgorithmByName(std::string_view name) {
  // The position in this list is the algorithm number that the codec casts to
  // TCREncryptionAlgorithm, so the order must match that enumeration: "aes256" in any letter case
  // gives 4.
  static constexpr const char* kNames[] = {"TRIPLEDES", "BLOWFISH", "AES128", "AES192",
                                           "AES256",    "CAST128",  "RC4"};
  std::string upper(name);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (uint8_t i = 0; i < std::size(kNames); ++i)
    if (upper == kNames[i]) return i;
  return CodecNoAlgorithm;
}

// Only stores the key and does not test it against the file. An empty key makes the pages pass as
// plain.
int CodecSetKeyForDb(sqlite3* db, const char* dbName, const std::string& key, std::string& error) {
  std::lock_guard<std::recursive_mutex> lock(CodecLock());
  TFileState* state = nullptr;
  if (const int rc = FindFile(db, dbName, state, error)) return rc;
  // A database without a codec has no algorithm: the key is ignored.
  if (!state || !state->Slot->Codec) return SQLITE_OK;
  TCodecSlot& slot = *state->Slot;
  if (!key.empty() && slot.WalOpen > 0) {
    error = SCodecWalRefused;
    return SQLITE_ERROR;
  }
  slot.Codec->SetReadKey(key);
  slot.Codec->SetWriteKey(key);
  slot.ResetPending = true;
  return SQLITE_OK;
}

// False means an unknown name or a database that is not a file of the shim. The keys are cleared,
// so the key has to be set after this call.
bool CodecSetAlgorithm(sqlite3* db, const char* dbName, uint8_t algorithm) {
  std::lock_guard<std::recursive_mutex> lock(CodecLock());
  TFileState* state = nullptr;
  std::string error;
  if (FindFile(db, dbName, state, error) != SQLITE_OK || !state) return false;
  if (algorithm == CodecNoAlgorithm) return true;
  TCodecSlot& slot = *state->Slot;
  if (!slot.Codec) slot.Codec = std::make_unique<TSQLiteCodec>("", "", algorithm);
  slot.Codec->SetReadKey("");
  slot.Codec->SetWriteKey("");
  slot.ResetPending = true;
  return true;
}

// An unknown name or a database outside the shim counts as not keyed; the error text is dropped.
bool CodecIsKeyed(sqlite3* db, const char* dbName) {
  std::lock_guard<std::recursive_mutex> lock(CodecLock());
  TFileState* state = nullptr;
  std::string error;
  return FindFile(db, dbName, state, error) == SQLITE_OK && state && state->Slot->Codec &&
         state->Slot->Codec->Keyed();
}

uint8_t CodecAlgorithmOf(sqlite3* db, const char* dbName) {
  std::lock_guard<std::recursive_mutex> lock(CodecLock());
  TFileState* state = nullptr;
  std::string error;
  if (FindFile(db, dbName, state, error) != SQLITE_OK || !state || !state->Slot->Codec)
    return CodecNoAlgorithm;
  return state->Slot->Codec->Algorithm;
}

// Works in two passes: the database is copied into memory under the old key, then copied back
// under the new one. The lock is held for both, so page operations of other threads wait, while
// those of this thread re-enter it. The plain copy needs memory for the whole database.
int CodecRewriteDatabase(sqlite3* db, const char* dbName, const std::string& newKey,
                         std::string& error) {
  if (!dbName) dbName = "main";
  std::lock_guard<std::recursive_mutex> lock(CodecLock());
  TFileState* state = nullptr;
  if (const int rc = FindFile(db, dbName, state, error)) return rc;
  // Unlike setting a key, which is silently ignored without a codec, a rekey reports the missing
  // algorithm.
  if (!state || !state->Slot->Codec) {
    error = SCodecRekeyNoCodec;
    return SQLITE_ERROR;
  }
  // The old pages come back from the rollback journal if the rewrite fails; without one (or
  // with WAL, whose frames would outlive the key) there is no safe way back.
  const std::string mode = PragmaValue(db, dbName, "journal_mode");
  if (mode == "wal" || mode == "off") {
    error = SCodecRekeyWal;
    return SQLITE_ERROR;
  }
  TCodecSlot& slot = *state->Slot;
  TSQLiteCodec& codec = *slot.Codec;
  // The plain pages are copied into memory only, never into a file.
  TMemoryDatabase copy;
  int rc = sqlite3_open_v2(":memory:", &copy.Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can return a handle even when opening fails. It holds the message, and the destructor
    // of copy closes it.
    error = copy.Db ? sqlite3_errmsg(copy.Db) : "out of memory";
    return rc;
  }
  sqlite3_backup* backup = nullptr;
  rc = CopyDatabase(copy.Db, "main", db, dbName, backup);
  // Finishing releases the backup and can itself report an error, so both results are checked. If
  // none was created, the code from CopyDatabase stands.
  const int finish = backup ? sqlite3_backup_finish(backup) : rc;
  if (rc != SQLITE_DONE || finish != SQLITE_OK) {
    error = sqlite3_errmsg(copy.Db);
    return sqlite3_extended_errcode(copy.Db) ? sqlite3_extended_errcode(copy.Db) : SQLITE_ERROR;
  }

  // Every page is rewritten through SQLite's pager in one write transaction: the journal keeps
  // the old pages under the old (read) key, the file gets them under the new key.
  const std::string oldWriteKey = codec.WriteKey;
  // Only the write key changes for now: pages not yet rewritten, and the journal images, still
  // depend on the old read key.
  codec.SetWriteKey(newKey);
  slot.Rekeying = true;
  slot.Rewritten.clear();
  rc = CopyDatabase(db, dbName, copy.Db, "main", backup);
  if (rc != SQLITE_DONE) {
    // The rollback writes the journal's old pages back: under the old key.
    codec.SetWriteKey(oldWriteKey);
    slot.Rekeying = false;
    slot.Rewritten.clear();
    if (backup) sqlite3_backup_finish(backup);
    error = sqlite3_errmsg(db);
    const int code = sqlite3_extended_errcode(db);
    // Falls back step by step so that a failed rekey never returns SQLITE_OK.
    return code != SQLITE_OK ? code : (rc != SQLITE_OK ? rc : SQLITE_ERROR);
  }
  sqlite3_backup_finish(backup);
  // The whole file is now under the new key, so reads and later journal images switch to it before
  // the record of rewritten pages is dropped.
  codec.SetReadKey(newKey);
  slot.Rekeying = false;
  slot.Rewritten.clear();
  return SQLITE_OK;
}

int CodecKey(sqlite3* db, const void* key, int keyLength) {
  return CodecKeyV2(db, "main", key, keyLength);
}

// Turns any exception into SQLITE_ERROR, so callers see result codes only; the error text is not
// passed on.
int CodecKeyV2(sqlite3* db, const char* dbName, const void* key, int keyLength) {
  std::string error;
  try {
    return CodecSetKeyForDb(db, dbName, CodecKeyText(key, keyLength), error);
  } catch (...) {
    return SQLITE_ERROR;
  }
}

int CodecRekey(sqlite3* db, const void* key, int keyLength) {
  return CodecRekeyV2(db, "main", key, keyLength);
}

// A null or empty key leaves the write key empty, and EncodePage then writes plain pages: the
// database is stored without encryption.
int CodecRekeyV2(sqlite3* db, const char* dbName, const void* key, int keyLength) {
  std::string error;
  try {
    return CodecRewriteDatabase(db, dbName, CodecKeyText(key, keyLength), error);
  } catch (...) {
    return SQLITE_ERROR;
  }
}

// The database must be opened on this same thread while the scope lives, because the values are
// kept per thread.
TCodecAttachScope::TCodecAttachScope(const std::string& key, uint8_t algorithm) {
  gPendingAttach.Active = true;
  gPendingAttach.Key = key;
  gPendingAttach.Algorithm = algorithm;
}

// Withdraws the key even if no database was opened, so that a failed ATTACH does not hand it to a
// later one.
TCodecAttachScope::~TCodecAttachScope() {
  gPendingAttach.Active = false;
  gPendingAttach.Key.clear();
}

// ---------------------------------------------------------------------------------------------
// Statements the command runs through the codec

namespace {

struct TToken {
  enum TType : uint8_t { ttWord, ttString, ttPunct, ttOther };
  TType Type;
  std::string Text;  // words and strings unquoted; lower-cased copy in Lower for words
  std::string Lower;
  // Byte offsets into the statement, End being one past the token and quotes included. They let
  // the parser cut out raw text.
  size_t Start, End;
};

std::vector<TToken> Tokenize(std::string_view sql) {
  std::vector<TToken> tokens;
  size_t i = 0;
  const size_t n = sql.size();
  auto isWord = [](char ch) {
    // Bytes from 0x80 up count as letters, as in SQLite, so UTF-8 names stay in one piece.
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$' ||
           static_cast<unsigned char>(ch) >= 0x80;
  };
  while (i < n) {
    const char ch = sql[i];
    if (std::isspace(static_cast<unsigned char>(ch))) {
      ++i;
    } else if (ch == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (ch == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (ch == '\'' || ch == '"' || ch == '`' || ch == '[') {
      const char close = ch == '[' ? ']' : ch;
      // Single quotes give a string; double quotes, backticks and brackets enclose identifiers and
      // give a word.
      TToken t{ch == '\'' ? TToken::ttString : TToken::ttWord, "", "", i, i};
      size_t j = i + 1;
      for (; j < n; ++j) {
        if (sql[j] != close) {
          t.Text += sql[j];
        } else if (close != ']' && j + 1 < n && sql[j + 1] == close) {
          // A doubled quote stands for one: 'it''s' yields it's. Brackets have no such escape and
          // end at the first closing one.
          t.Text += close;
          ++j;
        } else {
          break;
        }
      }
      // With an unterminated quote j equals n, and the limit keeps End inside the text.
      i = std::min(j + 1, n);
      t.End = i;
      tokens.push_back(std::move(t));
    } else if (isWord(ch)) {
      size_t j = i;
      while (j < n && isWord(sql[j])) ++j;
      TToken t{TToken::ttWord, std::string(sql.substr(i, j - i)), "", i, j};
      tokens.push_back(std::move(t));
      i = j;
    } else {
      // Each remaining character is a token of its own, so -2000 becomes a minus sign and the word
      // 2000.
      tokens.push_back(TToken{TToken::ttPunct, std::string(1, ch), "", i, i + 1});
      ++i;
    }
  }
  for (TToken& t : tokens) {
    t.Lower = t.Text;
    for (char& c : t.Lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // A closing semicolon belongs to no clause.
  while (!tokens.empty() && tokens.back().Type == TToken::ttPunct && tokens.back().Text == ";")
    tokens.pop_back();
  return tokens;
}

bool IsPunct(const TToken& t, char ch) { return t.Type == TToken::ttPunct && t.Text[0] == ch; }

// The statement's first word is PRAGMA or ATTACH (checked before anything is allocated: every
// statement the command runs passes here).
bool StartsAsCodecStatement(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  auto is = [&](const char* word) {
    for (size_t k = 0; word[k]; ++k) {
      if (i + k >= sql.size() ||
          std::tolower(static_cast<unsigned char>(sql[i + k])) != word[k])
        return false;
    }
    return true;
  };
  return is("pragma") || is("attach");
}

}  // namespace

TCodecStatement CodecParseStatement(std::string_view sql) {
  TCodecStatement s;
  if (!StartsAsCodecStatement(sql)) return s;
  const std::vector<TToken> t = Tokenize(sql);
  if (t.size() < 2 || t[0].Type != TToken::ttWord) return s;
  if (t[0].Lower == "pragma") {
    size_t i = 1;
    if (t[i].Type != TToken::ttWord) return s;
    std::string schema = "main", name = t[i].Lower;
    if (i + 2 < t.size() && IsPunct(t[i + 1], '.') && t[i + 2].Type == TToken::ttWord) {
      schema = t[i].Text;
      s.SchemaNamed = true;
      name = t[i + 2].Lower;
      i += 2;
    }
    static constexpr const char* kNames[] = {"key",      "hexkey",     "textkey",     "rekey",
                                             "hexrekey", "encryption", "journal_mode",
                                             "page_size"};
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) return s;
    ++i;
    s.Kind = TCodecStatement::ckPragma;
    s.Schema = schema;
    s.Name = name;
    if (i == t.size()) return s;
    size_t valueEnd = t.size();
    if (IsPunct(t[i], '(')) {
      // A malformed tail returns a fresh statement, which discards the kind and name already
      // filled in.
      if (!IsPunct(t.back(), ')')) return TCodecStatement{};
      --valueEnd;
    } else if (!IsPunct(t[i], '=')) {
      return TCodecStatement{};
    }
    ++i;
    if (i >= valueEnd) return TCodecStatement{};
    s.HasValue = true;
    // One token (a quoted text or a word), or the raw text of a signed number.
    s.Value = valueEnd - i == 1 ? t[i].Text
                                : std::string(sql.substr(t[i].Start, t[valueEnd - 1].End - t[i].Start));
    return s;
  }
  if (t[0].Lower == "attach") {
    // Counts parentheses so that an AS inside the file expression, as in CAST(x AS TEXT), is not
    // taken for the one before the schema name.
    int depth = 0;
    for (size_t i = 1; i + 1 < t.size(); ++i) {
      if (IsPunct(t[i], '(')) ++depth;
      if (IsPunct(t[i], ')')) --depth;
      if (depth != 0 || t[i].Type != TToken::ttWord || t[i].Lower != "as") continue;
      s.Kind = TCodecStatement::ckAttach;
      // In ATTACH 'f' AS x KEY 'k' the tokens run from 0 to 5: AS is 2, the name 3, KEY 4 and the
      // key 5.
      if (i + 3 < t.size() && t[i + 2].Type == TToken::ttWord && t[i + 2].Lower == "key") {
        s.HasKey = true;
        const size_t first = i + 3;
        // Literal means one single-quoted string that ends the statement. Anything else, such as a
        // parameter or a concatenation, is kept as raw SQL text for evaluation.
        s.KeyIsLiteral = first + 1 == t.size() && t[first].Type == TToken::ttString;
        s.KeyExpression = s.KeyIsLiteral ? t[first].Text
                                         : std::string(sql.substr(t[first].Start,
                                                                  t.back().End - t[first].Start));
      }
      return s;
    }
  }
  return s;
}

// A counter rather than a flag, so that an inner scope ending does not cut short the outer one. It
// must be destroyed on the thread that created it.
TCodecCommandScope::TCodecCommandScope() { ++gCommandScope; }
TCodecCommandScope::~TCodecCommandScope() { --gCommandScope; }

// 0 makes the next main database write fail, 2 lets two pass first, and a negative number switches
// the injection off.
void CodecFailWriteAfter(int after) { gFailWriteAfter.store(after); }

}  // namespace travo
