#include "dbf/DBFRollbackJournal.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"

namespace travo {

namespace {

// The journal file: the magic, then entries. An entry: its payload's length and checksum (32
// bits each), then the payload: kind, file role, six bytes of zeros, a 64-bit value (a
// declared file's old size, an image's offset) and the bytes (a declared file's name without
// its folder, an image's old bytes). An identity entry follows a declared file's: the bytes are
// the inodes (64 bits each) of the file and of its folder, so that its images go back into that
// file only. A folder copied whole (a backup, say) has other inodes throughout: there the files
// under the names are taken for the journal's.
constexpr uint8_t kMagic[8] = {'T', 'R', 'V', 'J', 'R', 'N', 'L', '1'};
constexpr int64_t kEntryHead = 8;
constexpr int64_t kPayloadHead = 16;
constexpr uint8_t kDeclare = 1;
constexpr uint8_t kImage = 2;
constexpr uint8_t kSuper = 3;  // the bytes: the super-journal's name without its folder
constexpr uint8_t kIdentity = 4;

// The super-journal: the magic, then the names of the journals it lists, each ended by '\n'.
constexpr uint8_t kSuperMagic[8] = {'T', 'R', 'V', 'S', 'U', 'P', 'E', 'R'};
constexpr std::string_view kSuperPrefix = ".travo-";
constexpr std::string_view kSuperExtension = ".super-journal";

uint32_t Checksum(const uint8_t* p, int64_t n) {
  uint32_t h = 2166136261u ^ static_cast<uint32_t>(n);
  for (int64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

int64_t KillAt() {
  static const int64_t at = [] {
    const char* v = std::getenv("TRAVO_JOURNAL_KILL_AT");
    return v != nullptr ? std::atoll(v) : 0;
  }();
  return at;
}

std::atomic<int64_t> EntriesWritten{0};

// The inode of the folder a file lies in.
uint64_t FolderIdentityOf(const std::string& fileName) {
  const std::string folder = ExtractFileDir(fileName);
  return FileStampOf(folder.empty() ? std::string(".") : folder).Inode;
}

// The inode of the file a stream has open; 0 when it is no file stream or cannot tell.
uint64_t FileIdentityOf(TStream* stream) {
  auto* file = dynamic_cast<TFileStream*>(stream);
  if (file == nullptr || file->Handle() < 0) return 0;
  const TFileStamp stamp = FileStampOfHandle(file->Handle());
  return stamp.Size >= 0 ? stamp.Inode : 0;
}

}  // namespace

const char* const SJournalInTheWay =
    "The table cannot be changed: the rollback journal %s of a transaction whose process died "
    "is rolled back when the table is next opened while no other connection writes it";

namespace {

const char* const SJournalCannotCreate = "Cannot create the rollback journal %s. %s";

// A file held by a live writer (see the header); false when it is gone.
bool HeldByWriter(const std::string& name) {
  try {
    TFileStream probe(name, fmOpenRead | fmShareDenyNone);
    return IsFileHeldByOthers(probe.Handle());
  } catch (const EStreamError&) {
    return false;
  }
}

const char* const SJournalCannotRecover =
    "The table %s cannot be opened: the rollback journal %s left by a process that died inside a "
    "transaction cannot be rolled back. %s";

}  // namespace

TDBFRollbackJournal::TDBFRollbackJournal(std::string tableFileName)
    : TableFileName_(std::move(tableFileName)), FileName_(NameFor(TableFileName_)) {}

TDBFRollbackJournal::~TDBFRollbackJournal() = default;

void TDBFRollbackJournal::Append(uint8_t kind, TFileRole role, int64_t value, const uint8_t* data,
                                 int64_t count, bool flush) {
  const size_t at = Pending_.size();
  const int64_t payload = kPayloadHead + count;
  Pending_.resize(at + static_cast<size_t>(kEntryHead + payload), 0);
  uint8_t* e = Pending_.data() + at;
  uint8_t* p = e + kEntryHead;
  std::memset(p, 0, static_cast<size_t>(kPayloadHead));
  p[0] = kind;
  p[1] = role;
  StoreLE64(p + 8, static_cast<uint64_t>(value));
  if (count > 0) std::memcpy(p + kPayloadHead, data, static_cast<size_t>(count));
  StoreLE32(e, static_cast<uint32_t>(payload));
  StoreLE32(e + 4, Checksum(p, payload));
  if (flush) Flush();
}

void TDBFRollbackJournal::Flush() {
  if (Pending_.empty()) return;
  // The entries go out in one write; a failure leaves them out of the journal and raises, so
  // that the changes they would undo are not made.
  struct TDrop {
    TBytes& Pending;
    bool* PendingDeclared;
    ~TDrop() {
      Pending.clear();
      if (Pending.capacity() > 65536) TBytes().swap(Pending);
      for (int role = 0; role < jfRoleCount; ++role) PendingDeclared[role] = false;
    }
  } drop{Pending_, PendingDeclared_};
  if (!Stream_) {
    // Denying others writing marks the journal as a live transaction's (see the header). The
    // journal is made under another name and linked into place already held, so that nobody
    // ever finds it unheld and takes it for a dead transaction's. Only the writer that holds
    // the table makes one, so a file left under the other name is a dead writer's.
    const std::string fresh = FileName_ + ".new";
    std::unique_ptr<TFileStream> stream;
    int linked = ENOENT;
    // Another opening of the table that finds the draft between its making and its hold takes
    // it for a dead writer's and deletes it: the link then finds no file, and the draft is made
    // again.
    for (int attempt = 0; attempt < 8 && linked == ENOENT; ++attempt) {
      ::unlink(fresh.c_str());
      stream = std::make_unique<TFileStream>(fresh, fmCreate | fmShareDenyWrite);
      linked = ::link(fresh.c_str(), FileName_.c_str()) == 0 ? 0 : errno;
      ::unlink(fresh.c_str());
    }
    // A journal already there is a dead transaction's that could not be rolled back when the
    // table was opened (another connection had the files): ours over it would make that
    // transaction's changes stay for good.
    if (linked == EEXIST) throw Exception(Format(SJournalInTheWay, {FileName_}));
    if (linked != 0)
      throw Exception(Format(SJournalCannotCreate, {FileName_, SysErrorMessage(linked)}));
    Stream_ = std::move(stream);
    Size_ = 0;
    Pending_.insert(Pending_.begin(), std::begin(kMagic), std::end(kMagic));
  }
  const int64_t size = static_cast<int64_t>(Pending_.size());
  const int64_t n =
      Stream_->Seek(Size_, soBeginning) == Size_ ? Stream_->Write(Pending_.data(), size) : -1;
  if (n != size) {
    if (Size_ == 0) {  // created again, magic first, by the next write
      ::unlink(FileName_.c_str());
      Stream_.reset();
    }
    throw Exception(Format("Cannot write the rollback journal %s: %d of %d bytes written",
                           {FileName_, n, size}));
  }
  Size_ += size;
  for (int role = 0; role < jfRoleCount; ++role) Declared_[role] |= PendingDeclared_[role];
  const int64_t killAt = KillAt();
  if (killAt > 0 && EntriesWritten.fetch_add(1) + 1 == killAt) ::raise(SIGKILL);
}

void TDBFRollbackJournal::DeclareFile(TFileRole role, const std::string& fileName, int64_t size,
                                      bool flush, TStream* file) {
  if (Declared(role)) return;
  const std::string name = ExtractFileName(fileName);
  PendingDeclared_[role] = true;
  // The file the stream has open, whatever its name says now.
  const uint64_t identity = FileIdentityOf(file);
  Append(kDeclare, role, size, reinterpret_cast<const uint8_t*>(name.data()),
         static_cast<int64_t>(name.size()), identity == 0 && flush);
  if (identity == 0) return;
  uint8_t bytes[16];
  StoreLE64(bytes, identity);
  StoreLE64(bytes + 8, FolderIdentityOf(fileName));
  Append(kIdentity, role, 0, bytes, sizeof bytes, flush);
}

void TDBFRollbackJournal::NameSuperJournal(const std::string& superFileName) {
  const std::string name = ExtractFileName(superFileName);
  Append(kSuper, jfTable, 0, reinterpret_cast<const uint8_t*>(name.data()),
         static_cast<int64_t>(name.size()), true);
}

void TDBFRollbackJournal::AddImage(TFileRole role, int64_t offset, const uint8_t* data,
                                   int64_t count, bool flush) {
  if (count > 0) Append(kImage, role, offset, data, count, false);
  if (flush) Flush();
}

bool TDBFRollbackJournal::Remove() {
  for (int role = 0; role < jfRoleCount; ++role) Declared_[role] = PendingDeclared_[role] = false;
  Pending_.clear();
  if (!Stream_) return true;
  // Deleted while our stream still holds it: nobody can open it as a dead transaction's
  // journal in between. (DeleteFile refuses a file a stream holds.)
  const bool removed = ::unlink(FileName_.c_str()) == 0 || errno == ENOENT;
  Stream_.reset();
  return removed;
}

void TDBFRollbackJournal::Close() {
  for (int role = 0; role < jfRoleCount; ++role) Declared_[role] = PendingDeclared_[role] = false;
  Pending_.clear();
  Stream_.reset();
}

// Recovery ---------------------------------------------------------------------------------------

namespace {

// The name a journal is made under (TDBFRollbackJournal::Flush) is held from its creation until
// it goes: a file under it that nobody holds is a dead writer's, made before its journal was in
// place or left beside it, and goes (deleted while held, so no writer making its own meanwhile
// loses it: that one gets "in use", or a fresh file).
void RemoveDeadJournalDraft(const std::string& journalName) {
  const std::string fresh = journalName + ".new";
  if (!FileExists(fresh)) return;
  try {
    TFileStream draft(fresh, fmOpenRead | fmShareExclusive);
    ::unlink(fresh.c_str());
  } catch (const EStreamError&) {
    // A live writer's, or gone meanwhile.
  }
}

}  // namespace

bool RecoverRollbackJournal(const std::string& tableFileName) {
  const std::string name = TDBFRollbackJournal::NameFor(tableFileName);
  RemoveDeadJournalDraft(name);
  if (!FileExists(name)) return false;
  // A live transaction's journal is held by its writer (asked first: a refused open below
  // costs an exception, and the writer itself reopens its files in the middle of it).
  auto held = [&name] {
    return HeldByWriter(name) || !FileExists(name);  // (!: its transaction ended meanwhile)
  };
  if (held()) return false;
  // Whoever holds the journal or the table files now (the writer that is creating its
  // journal, another connection rolling it back, readers of the table) keeps it: the journal
  // stays for the next opening that has the files alone, and the table reads as it stands. A
  // writer never starts its own journal over one that is left (TDBFRollbackJournal::Flush).
  auto inUse = [](const EStreamError& error) {
    return error.Message.find(kSharingViolationMessage) != std::string::npos;
  };
  std::unique_ptr<TFileStream> journal;
  try {
    journal = std::make_unique<TFileStream>(name, fmOpenReadWrite | fmShareExclusive);
  } catch (const EStreamError& error) {
    if (!FileExists(name) || held()) return false;
    if (inUse(error)) return true;
    throw Exception(Format(SJournalCannotRecover, {tableFileName, name, error.Message}));
  }

  TBytes bytes(static_cast<size_t>(std::max<int64_t>(journal->Size(), 0)));
  int64_t size = 0;
  while (size < static_cast<int64_t>(bytes.size())) {
    const int64_t n = journal->Read(bytes.data() + size, static_cast<int64_t>(bytes.size()) - size);
    if (n <= 0) break;
    size += n;
  }

  struct TDeclared {
    std::string FileName;
    int64_t Size = -1;
    uint64_t Identity = 0;  // 0: not known
    uint64_t Folder = 0;    // the inode of the folder the identity was taken in
  };
  struct TImage {
    uint8_t Role;
    int64_t Offset;
    size_t At;
    int64_t Count;
  };
  TDeclared files[TDBFRollbackJournal::jfRoleCount];
  std::vector<TImage> images;
  std::string superName;  // the last super-journal named
  const std::string folder = ExtractFilePath(tableFileName);
  // Entries are trusted up to the first one that is incomplete or damaged: it was being written
  // when the process died, before the change it would undo.
  if (size >= static_cast<int64_t>(sizeof kMagic) &&
      std::memcmp(bytes.data(), kMagic, sizeof kMagic) == 0) {
    int64_t pos = sizeof kMagic;
    while (pos + kEntryHead <= size) {
      const int64_t length = LoadLE32(bytes.data() + pos);
      const uint8_t* p = bytes.data() + pos + kEntryHead;
      if (length < kPayloadHead || length > size - pos - kEntryHead) break;
      if (LoadLE32(bytes.data() + pos + 4) != Checksum(p, length)) break;
      const uint8_t kind = p[0];
      const uint8_t role = p[1];
      const int64_t value = static_cast<int64_t>(LoadLE64(p + 8));
      const int64_t count = length - kPayloadHead;
      if (role >= TDBFRollbackJournal::jfRoleCount || value < 0) break;
      if (kind == kDeclare) {
        const std::string file(reinterpret_cast<const char*>(p + kPayloadHead),
                               static_cast<size_t>(count));
        // Only a file beside the table, named plainly.
        if (file.empty() || file != ExtractFileName(file)) break;
        if (files[role].Size < 0) files[role] = {folder + file, value};
      } else if (kind == kImage) {
        const auto at = static_cast<size_t>(pos + kEntryHead + kPayloadHead);
        images.push_back({role, value, at, count});
      } else if (kind == kIdentity) {
        if (count != 16) break;
        if (files[role].Size >= 0 && files[role].Identity == 0) {
          files[role].Identity = LoadLE64(p + kPayloadHead);
          files[role].Folder = LoadLE64(p + kPayloadHead + 8);
        }
      } else if (kind == kSuper) {
        std::string file(reinterpret_cast<const char*>(p + kPayloadHead),
                         static_cast<size_t>(count));
        if (file.empty() || file != ExtractFileName(file)) break;
        superName = std::move(file);
      } else {
        break;
      }
      pos += kEntryHead + length;
    }
  }

  // Its super-journal gone, the transaction committed: the files hold it already.
  const bool committed = !superName.empty() && !FileExists(folder + superName);
  if (committed) {
    images.clear();
    for (TDeclared& file : files) file.Size = -1;
  }
  try {
    std::unique_ptr<TFileStream> streams[TDBFRollbackJournal::jfRoleCount];
    try {
      for (int role = 0; role < TDBFRollbackJournal::jfRoleCount; ++role)
        if (files[role].Size >= 0 && FileExists(files[role].FileName))
          streams[role] = std::make_unique<TFileStream>(files[role].FileName,
                                                        fmOpenReadWrite | fmShareDenyWrite);
    } catch (const EStreamError& error) {
      if (inUse(error)) return true;
      throw;
    }
    // A file put under the name after the transaction began (a rebuild put in place) never held
    // its changes: the old file's images and size would tear the new one apart.
    const uint64_t folderNow = FolderIdentityOf(tableFileName);
    for (int role = 0; role < TDBFRollbackJournal::jfRoleCount; ++role)
      if (streams[role] && files[role].Identity != 0 && files[role].Folder == folderNow &&
          FileIdentityOf(streams[role].get()) != files[role].Identity)
        streams[role].reset();
    // Newest first: where images overlap, the oldest one is what the file held.
    for (auto it = images.rbegin(); it != images.rend(); ++it) {
      TFileStream* stream = streams[it->Role].get();
      if (stream == nullptr) continue;
      stream->SetPosition(it->Offset);
      stream->WriteBuffer(bytes.data() + it->At, it->Count);
    }
    for (int role = 0; role < TDBFRollbackJournal::jfRoleCount; ++role)
      if (streams[role]) streams[role]->SetSize(files[role].Size);
  } catch (const Exception& error) {
    throw Exception(Format(SJournalCannotRecover, {tableFileName, name, error.Message}));
  }
  // Deleted while held, as Remove does.
  if (::unlink(name.c_str()) != 0 && errno != ENOENT)
    throw Exception(Format(SJournalCannotRecover, {tableFileName, name, SysErrorMessage(errno)}));
  journal.reset();
  // The super-journal of a dead commit goes with the last of its journals.
  try {
    SweepSuperJournals(folder);
  } catch (const Exception&) {
    // Left for the next recovery: it is only ever read through a journal that names it.
  }
  return false;
}

bool IsDeadJournalLeft(const std::string& tableFileName) {
  const std::string name = TDBFRollbackJournal::NameFor(tableFileName);
  return FileExists(name) && !HeldByWriter(name) && FileExists(name);
}

// Super-journals ---------------------------------------------------------------------------------

TDBFSuperJournal::TDBFSuperJournal(const std::string& folder,
                                   const std::vector<std::string>& journalFileNames) {
  std::random_device random;
  const uint32_t tag = random();
  FileName_ = Format("%s%s%d-%s%s", {folder, std::string(kSuperPrefix),
                                     static_cast<int64_t>(::getpid()),
                                     Format("%.8x", {static_cast<int64_t>(tag)}),
                                     std::string(kSuperExtension)});
  // Created new (a name a dead process left is never taken over) and held like a journal.
  Stream_ = std::make_unique<TFileStream>(FileName_, fmCreate | fmExclusive | fmShareDenyWrite);
  TBytes bytes(std::begin(kSuperMagic), std::end(kSuperMagic));
  for (const std::string& journal : journalFileNames) {
    const std::string name = ExtractFileName(journal);
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back('\n');
  }
  const int64_t size = static_cast<int64_t>(bytes.size());
  const int64_t n = Stream_->Write(bytes.data(), size);
  if (n != size) {
    Remove();
    throw Exception(Format("Cannot write the super-journal %s: %d of %d bytes written",
                           {FileName_, n, size}));
  }
}

TDBFSuperJournal::~TDBFSuperJournal() = default;

void TDBFSuperJournal::Remove() {
  if (!Stream_) return;
  // Deleted while held, as a journal is.
  const bool removed = ::unlink(FileName_.c_str()) == 0 || errno == ENOENT;
  const int error = errno;
  Stream_.reset();
  if (!removed)
    throw Exception(
        Format("Cannot delete the super-journal %s. %s", {FileName_, SysErrorMessage(error)}));
}

void SweepSuperJournals(const std::string& folder) {
  for (const std::string& file : ListFiles(folder, kSuperExtension)) {
    if (file.compare(0, kSuperPrefix.size(), kSuperPrefix) != 0) continue;
    const std::string name = folder + file;
    if (HeldByWriter(name)) continue;  // a commit under way
    TBytes bytes;
    try {
      TFileStream stream(name, fmOpenRead | fmShareDenyNone);
      bytes.resize(static_cast<size_t>(std::max<int64_t>(stream.Size(), 0)));
      bytes.resize(static_cast<size_t>(
          std::max<int64_t>(stream.Read(bytes.data(), static_cast<int64_t>(bytes.size())), 0)));
    } catch (const EStreamError&) {
      continue;
    }
    // A journal it lists may still name it: it stays while one of them exists. (One cut short
    // was being written when its process died, before any journal named it.)
    bool listed = false;
    if (bytes.size() >= sizeof kSuperMagic &&
        std::memcmp(bytes.data(), kSuperMagic, sizeof kSuperMagic) == 0) {
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      size_t at = sizeof kSuperMagic;
      for (size_t end = text.find('\n', at); !listed && end != std::string_view::npos;
           at = end + 1, end = text.find('\n', at)) {
        const std::string journal(text.substr(at, end - at));
        listed = !journal.empty() && journal == ExtractFileName(journal) &&
                 FileExists(folder + journal);
      }
    }
    if (!listed) ::unlink(name.c_str());
  }
}

void CommitKillPoint(const char* step, int n) {
  struct TAt {
    std::string Step;
    int N = 0;
  };
  static const TAt at = [] {
    TAt result;
    if (const char* v = std::getenv("TRAVO_COMMIT_KILL_AT")) {
      const std::string text(v);
      const size_t colon = text.find(':');
      result.Step = text.substr(0, colon);
      if (colon != std::string::npos) result.N = std::atoi(text.c_str() + colon + 1);
    }
    return result;
  }();
  if (!at.Step.empty() && at.Step == step && at.N == n) ::raise(SIGKILL);
}

}  // namespace travo
