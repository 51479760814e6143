// ---------------------------------------------------------------------------------------------
// Maintenance: PACK, ZAP, REINDEX, CREATE INDEX, DROP INDEX and column changes
//
// Nothing is changed in place. The new table file, and the new memo and index files it needs,
// are written in a work folder of the operation's own beside the table,
// ".<table>.~<pid>-<start>-<n>" (the process's id and start time), locked while the process
// lives, under the names of the files they replace (some formats keep their own file name inside
// the file), and synced. A folder is never one of the folder's tables, whatever name a table is
// given. The new files are then put in place in steps that a kill at any moment leaves
// recoverable:
//   1. every file to be replaced or deleted gets a second name in the work folder (a hard link,
//      or a copy), for a failure in the process to give the old files back;
//   2. the plan (what goes where, and the header bytes written with it) is written to "~plan" in
//      the work folder, synced, under a temporary name renamed into place: from here on the
//      operation is done, whatever happens;
//   3. the new files are renamed over the old ones, the files that go are deleted, the header
//      bytes are written, and the table's folder is synced;
//   4. the plan is deleted, then the work folder.
// Opening the folder (RecoverMaintenance) finishes the work folders of processes that are gone
// (and that hold no lock on them): without a plan no file of the table was touched yet, and the
// work folder goes; with one, step 3 is done again (a new file still in the work folder is not
// in place yet; deleting a file gone and writing the same bytes again change nothing), then
// step 4, unless a file the plan names is one another program has put there since, when the
// folder is left as that program left it. A table is thus found as it was
// or as the operation left it, never with the memo or index file of the other. A failure in the
// process undoes step 3, each new file moved back into the work folder before its old file gets
// its name back, and only then deletes the plan; what cannot be undone is finished at the next
// opening instead.

#include "dbf/DBFDBase.h"

// The folder sync, the hard links and the work folders.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dbf/DBFDBaseInternal.h"
#include "dbf/DBFDBaseMaintenanceInternal.h"
#include "dbf/DBFDescriptor.h"
#include "dbf/DBFFolderLock.h"
#include "dbf/DBFFieldTypes.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/Threads.h"

namespace travo {

using namespace dbf_internal;

namespace {

constexpr const char* SErrorRead = "error: read %d";
constexpr const char* SCannotRename = "Cannot rename file, error \"%s\"";
constexpr const char* SCannotCreateFile = "Cannot create file \"%s\". %s";
constexpr const char* SCannotFinish = "The interrupted rebuild in %s cannot be finished: %s";
constexpr const char* SCreateIndexNotSupported = "CREAETE INDEX is not supported";
constexpr const char* SNoProductionIndex = "%s: the %s format has no production index";
constexpr const char* SIndexSeveralExpressions =
    "An index over several expressions (%s) is not supported: create one index per field";
constexpr const char* SPendingChanges = "%s cannot run inside a transaction on %s";

constexpr const char* SLinkOutside =
    "The file %s is a symbolic link to %s, outside the folder of its table: it cannot be rebuilt "
    "there";

// Room an index file may hold beyond what its tags need before CREATE INDEX lays every tag
// out again (where that gives the room back).
constexpr int64_t kSpareIndexBytes = 256 * 1024;

// The records PACK keeps are written in pieces of about this size.
constexpr int64_t kPackWriteBytes = 256 * 1024;
// How far a file being built grows between two starts of its write-back (TGrowingWriteBack).
constexpr int64_t kWriteBackStepBytes = 4 * 1024 * 1024;

void (*MaintenanceFaultHook)(const char*) = nullptr;

// The seam of the kill tests: TRAVO_MAINTENANCE_KILL_AT=<step>[:<n>] kills the process at the
// n-th time (the first by default) the named step is reached.
void KillPoint(const char* step) {
  static const char* const wanted = std::getenv("TRAVO_MAINTENANCE_KILL_AT");
  if (wanted == nullptr) return;
  static std::atomic<int> reached{0};
  const std::string_view text(wanted);
  const size_t colon = text.find(':');
  if (text.substr(0, colon) != step) return;
  int nth = 1;
  if (colon != std::string_view::npos)
    std::from_chars(text.data() + colon + 1, text.data() + text.size(), nth);
  if (reached.fetch_add(1) + 1 == nth) ::kill(::getpid(), SIGKILL);
}

std::atomic<uint32_t> maintenanceCounter{0};

void SyncFolderOf(const std::string& fileName) {
  const std::string folder = ExtractFileDir(fileName);
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // the renames already happened; this only makes them durable sooner
  ::close(fd);
}

}  // namespace

namespace dbf_internal {

void MaintenanceStep(const char* step) {
  KillPoint(step);
  if (MaintenanceFaultHook != nullptr) MaintenanceFaultHook(step);
}

void CopyFileContents(const std::string& source, const std::string& target, TCopyUse use) {
  TFileStream in(source, fmOpenRead | fmShareDenyNone);
  TFileStream out(target, fmCreate | fmExclusive | fmShareExclusive);
  constexpr int64_t kRead = int64_t{256} << 10;
  const int64_t kWrite = use == TCopyUse::Kept ? 4096 : kRead;
  const int64_t size = in.Size();
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(std::max<int64_t>(size, 1), kRead)));
  for (int64_t done = 0; done < size;) {
    const int64_t n = std::min(size - done, kRead);
    in.ReadBuffer(buffer.data(), n);
    for (int64_t at = 0; at < n; at += kWrite)
      out.WriteBuffer(buffer.data() + at, std::min(kWrite, n - at));
    done += n;
  }
  if (use == TCopyUse::Kept) out.Flush();
}

TBytes ReadLeadingBytes(TStream& stream, int64_t size) {
  TBytes bytes(static_cast<size_t>(std::max<int64_t>(size, 0)));
  if (stream.Seek(0, soBeginning) != 0) throw Exception(SSeekError);
  const int64_t n = bytes.empty() ? 0 : stream.Read(bytes.data(), size);
  if (n != size) {
    const auto* file = dynamic_cast<const TFileStream*>(&stream);
    const std::string name = file ? file->FileName() : std::string("a stream");
    throw Exception(Msg(SErrorRead, {n}) + travo::Format(SReadExpected, {size, int64_t{0}, name}));
  }
  return bytes;
}

void WriteChecked(TStream& stream, const uint8_t* data, int64_t size) {
  if (size <= 0) return;
  const int64_t n = stream.Write(data, size);
  if (n != size) throw Exception(Msg(SWritten, {n, size}));
}

}  // namespace dbf_internal

namespace {

// Every `from` in `text` written as `to`.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Work folders ---------------------------------------------------------------------------------

constexpr const char* kPlanFile = "~plan";
constexpr std::string_view kPlanMagic = "rebuild plan 1\n";

// When a process started (clock ticks since boot, from /proc), 0 when that cannot be read: with
// its id, it tells a process from a later one that was given the same id.
uint64_t ProcessStartTime(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string_view stat(text, static_cast<size_t>(n));
  // The fields after the command's name, which ends at the last ')': the start time is the
  // 20th of them (field 22 of the line).
  size_t at = stat.rfind(')');
  if (at == std::string_view::npos) return 0;
  for (int field = 0; field < 20; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string_view::npos) return 0;
  }
  uint64_t start = 0;
  std::from_chars(stat.data() + at + 1, stat.data() + stat.size(), start);
  return start;
}

// The work folder of a maintenance operation on a table: ".<table>.~<pid>-<start>-<n>", the
// process's id and start time and a count. The table's name is there for people to read, cut
// short enough for any name to fit.
// What the names of a table's work folders begin with: ".<table>.~".
std::string WorkFolderPrefix(const std::string& tableFileName) {
  std::string stem = ExtractFileNameWithoutExt(tableFileName);
  size_t cut = std::min<size_t>(stem.size(), 160);
  while (cut > 0 && cut < stem.size() && (static_cast<uint8_t>(stem[cut]) & 0xC0) == 0x80) --cut;
  stem.resize(cut);
  return "." + stem + ".~";
}

std::string WorkFolderName(const std::string& tableFileName, uint32_t n) {
  const pid_t pid = ::getpid();  // read each time: a forked child is another process
  const uint64_t started = ProcessStartTime(pid);
  return ExtractFilePath(tableFileName) + WorkFolderPrefix(tableFileName) +
         std::to_string(static_cast<long>(pid)) + "-" + std::to_string(started) + "-" +
         std::to_string(n);
}

// Whether a name is that of a work folder whose process is gone: its id free, or another
// process's. A process that may still be at work keeps its folder.
bool IsWorkFolderOfGoneProcess(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  const size_t mark = name.rfind(".~");
  if (mark == std::string_view::npos || mark == 0) return false;
  std::string_view tail = name.substr(mark + 2);
  uint64_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? tail.find('-') : tail.size();
    if (end == 0 || end == std::string_view::npos || end > 20) return false;
    const auto [stop, ec] = std::from_chars(tail.data(), tail.data() + end, parts[i]);
    if (ec != std::errc() || stop != tail.data() + end) return false;
    tail.remove_prefix(i < 2 ? end + 1 : end);
  }
  if (parts[0] == 0 || parts[0] > static_cast<uint64_t>(std::numeric_limits<pid_t>::max()))
    return false;
  const pid_t pid = static_cast<pid_t>(parts[0]);
  // EPERM: a process of another user has the id.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const uint64_t started = ProcessStartTime(pid);
  return started != 0 && parts[1] != 0 && started != parts[1];
}

// A work folder nobody works in any more: its process is gone, or it holds a plan (made only
// once its process holds the folder's flock) and nobody holds the flock. A killed process lets
// go of its locks as it dies but answers to its id until it is reaped: its plan must be put in
// place before anyone writes the old files, which the plan would replace.
bool IsAbandonedWorkFolder(const std::string& work, std::string_view name) {
  if (IsWorkFolderOfGoneProcess(name)) return true;
  if (!FileExists(work + "/" + kPlanFile)) return false;
  const int fd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // lets go of the probe's lock
  return free;
}

// A plain file name: nothing a plan names leaves the table's folder or the work folder.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// What step 3 does, as the plan file keeps it: the files by their names in the table's folder
// and in the work folder.
// Each file is named with the files (inodes) it may be: the one it was when the plan was made (0
// for none), the copy of it an undo puts back where the system makes no hard links, and the new
// file. When another program has put a file of its own in the place of one since, the folder is
// left as that program left it.
struct TRebuildPlan {
  struct Move {
    std::string Temp;    // in the work folder; empty: the target is deleted
    std::string Target;  // in the table's folder
    uint64_t Was = 0;
    uint64_t Kept = 0;
    uint64_t New = 0;
  };
  struct Patch {
    std::string Target;
    uint64_t Was = 0;
    int64_t Offset = 0;
    TBytes Bytes;
  };
  std::vector<Move> Moves;
  std::vector<Patch> Patches;

  // 'M' temp target was kept new | 'P' target was offset bytes, each field "<length>:<bytes>",
  // then 'E'.
  TBytes Encode() const {
    std::string text(kPlanMagic);
    auto field = [&](std::string_view value) {
      text += std::to_string(value.size());
      text += ':';
      text += value;
    };
    for (const Move& m : Moves) {
      text += 'M';
      field(m.Temp);
      field(m.Target);
      field(std::to_string(m.Was));
      field(std::to_string(m.Kept));
      field(std::to_string(m.New));
    }
    for (const Patch& p : Patches) {
      text += 'P';
      field(p.Target);
      field(std::to_string(p.Was));
      field(std::to_string(p.Offset));
      field(std::string_view(reinterpret_cast<const char*>(p.Bytes.data()), p.Bytes.size()));
    }
    text += 'E';
    return TBytes(text.begin(), text.end());
  }

  // False when the bytes are not a whole plan.
  bool Decode(const TBytes& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!text.starts_with(kPlanMagic)) return false;
    size_t at = kPlanMagic.size();
    auto number = [](const std::string& digits, auto& value) {
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      return ec == std::errc() && end == digits.data() + digits.size() && value >= 0;
    };
    auto field = [&](std::string& value) {
      const size_t colon = text.find(':', at);
      if (colon == std::string_view::npos) return false;
      size_t length = 0;
      const auto [end, ec] = std::from_chars(text.data() + at, text.data() + colon, length);
      if (ec != std::errc() || end != text.data() + colon || length > text.size() - colon - 1)
        return false;
      value.assign(text.substr(colon + 1, length));
      at = colon + 1 + length;
      return true;
    };
    while (at < text.size()) {
      const char kind = text[at++];
      if (kind == 'E') return at == text.size();
      if (kind == 'M') {
        Move m;
        std::string was, kept, made;
        if (!field(m.Temp) || !field(m.Target) || !field(was) || !field(kept) || !field(made) ||
            !number(was, m.Was) || !number(kept, m.Kept) || !number(made, m.New) ||
            !IsPlainFileName(m.Target) || !(m.Temp.empty() || IsPlainFileName(m.Temp)))
          return false;
        Moves.push_back(std::move(m));
      } else if (kind == 'P') {
        Patch p;
        std::string was, offset, data;
        if (!field(p.Target) || !field(was) || !field(offset) || !field(data) ||
            !number(was, p.Was) || !number(offset, p.Offset) || !IsPlainFileName(p.Target))
          return false;
        p.Bytes.assign(data.begin(), data.end());
        Patches.push_back(std::move(p));
      } else {
        return false;
      }
    }
    return false;
  }
};

// The inode of a file, 0 when there is none.
uint64_t FileIdentity(const std::string& fileName) {
  struct stat st {};
  return ::stat(fileName.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Writes the bytes of a patch into its file, through the stream given or one of its own.
void WritePatch(TStream* open, const std::string& fileName, int64_t offset, const TBytes& bytes) {
  std::unique_ptr<TFileStream> own;
  if (open == nullptr) {
    own = std::make_unique<TFileStream>(fileName, fmOpenReadWrite | fmShareDenyNone);
    open = own.get();
  }
  if (open->Seek(offset, soBeginning) != offset) throw Exception(SSeekError);
  WriteChecked(*open, bytes.data(), static_cast<int64_t>(bytes.size()));
  if (auto* file = dynamic_cast<TFileStream*>(open)) file->Flush();
}

// Descriptors of files whose names are gone, closed on a thread of their own. The last close of
// a removed file frees its cached pages and its blocks, which takes as long as the file is large
// (a PACK's old memo file: tens of milliseconds), and nothing needs to wait for it: the names
// are gone already, and the space comes back moments later. A descriptor is closed under the
// lock that a fork waits for, so that no child is left holding one the parent closes.
class TReleasedFiles {
 public:
  static void Close(std::vector<int> fds) {
    if (fds.empty()) return;
    TState& state = State();
    std::lock_guard<std::mutex> lock(state.Mutex);
    state.Pending.insert(state.Pending.end(), fds.begin(), fds.end());
    if (state.Running) return;
    try {
      std::thread([&state] { Drain(state); }).detach();
      state.Running = true;
    } catch (const std::system_error&) {
      CloseAll(state);  // no thread: the caller waits, as it did before
    }
  }

 private:
  struct TState {
    std::mutex Mutex;
    std::vector<int> Pending;
    bool Running = false;
    // A child gets copies of the pending descriptors and no thread to close them.
    TForkHandler Handler{[this] { Mutex.lock(); }, [this] { Mutex.unlock(); },
                         [this] {
                           CloseAll(*this);
                           Running = false;
                           Mutex.unlock();
                         }};
  };
  static TState& State() {
    static TNoDestructor<TState> state;
    return *state.get();
  }
  static void CloseAll(TState& state) {
    for (const int fd : state.Pending) ::close(fd);
    state.Pending.clear();
  }
  static void Drain(TState& state) {
    std::lock_guard<std::mutex> lock(state.Mutex);
    CloseAll(state);
    state.Running = false;
  }
};

// Descriptors of the work folder's large files, opened so that their removal leaves the freeing
// of their pages to the last close.
std::vector<int> OpenLargeFiles(const std::string& work) {
  constexpr uintmax_t kLarge = uintmax_t{1} << 20;
  std::vector<int> fds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeError;
    if (!it->is_regular_file(sizeError) || it->file_size(sizeError) < kLarge || sizeError)
      continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) fds.push_back(fd);
  }
  return fds;
}

void RemoveWorkFolder(const std::string& work) {
  std::vector<int> held = OpenLargeFiles(work);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);  // what stays is removed by the next opening
  TReleasedFiles::Close(std::move(held));
}

// Step 3 again, then step 4, for the work folder of a process that is gone.
void FinishWorkFolder(const std::string& work) {
  // One connection at a time finishes it; another at it already is left to it.
  struct Lock {
    int fd;
    ~Lock() {
      if (fd >= 0) ::close(fd);
    }
  } lock{::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return;
  const std::string folder = ExtractFilePath(work);
  const std::string planName = work + "/" + kPlanFile;
  if (FileExists(planName)) {
    // A new table put in place meanwhile is not mistaken for a file of the plan's.
    TFolderLock folderLock(ExtractFileDir(work));
    auto fail = [&](const std::string& why) { throw Exception(Msg(SCannotFinish, {work, why})); };
    TRebuildPlan plan;
    TBytes bytes;
    {
      TFileStream in(planName, fmOpenRead | fmShareDenyNone);
      bytes = ReadLeadingBytes(in, in.Size());
    }
    if (!plan.Decode(bytes)) fail("its plan " + planName + " does not read");
    bool ours = true;
    for (const TRebuildPlan::Move& m : plan.Moves) {
      const uint64_t is = FileIdentity(folder + m.Target);
      ours = ours && (is == 0 || is == m.Was || is == m.Kept || is == m.New);
    }
    for (const TRebuildPlan::Patch& p : plan.Patches)
      ours = ours && FileIdentity(folder + p.Target) == p.Was;
    if (!ours) plan = TRebuildPlan();
    for (const TRebuildPlan::Move& m : plan.Moves) {
      const std::string target = folder + m.Target;
      if (m.Temp.empty()) {
        if (::unlink(target.c_str()) != 0 && errno != ENOENT)
          fail(target + ": " + SysErrorMessage(errno));
        continue;
      }
      const std::string temp = work + "/" + m.Temp;
      if (FileExists(temp) && ::rename(temp.c_str(), target.c_str()) != 0)
        fail(target + ": " + SysErrorMessage(errno));
    }
    for (const TRebuildPlan::Patch& p : plan.Patches) {
      try {
        WritePatch(nullptr, folder + p.Target, p.Offset, p.Bytes);
      } catch (const Exception& e) {
        fail(e.Message);
      }
    }
    SyncFolderOf(work);
    if (::unlink(planName.c_str()) != 0 && errno != ENOENT)
      fail(planName + ": " + SysErrorMessage(errno));
  }
  RemoveWorkFolder(work);
}

}  // namespace

TFileSwap::TFileSwap(const std::string& tableFileName) {
  for (int attempt = 0;; ++attempt) {
    Work_ = WorkFolderName(tableFileName, maintenanceCounter.fetch_add(1));
    if (::mkdir(Work_.c_str(), 0777) == 0) break;
    // A name left by an earlier process of the same id: the next one is free.
    const int error = errno;
    if (error != EEXIST || attempt >= 100)
      throw EFCreateError(Msg(SCannotCreateFile, {Work_, SysErrorMessage(error)}));
  }
  // Held while the process lives: a connection whose system does not see this process (another
  // process id namespace) leaves the folder alone all the same.
  LockFd_ = ::open(Work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (LockFd_ >= 0) ::flock(LockFd_, LOCK_EX | LOCK_NB);
  std::string name = ExtractFileName(tableFileName);
  if (ExtractFileExt(name).empty()) name += ".dbf";
  TableName_ = Work_ + "/" + name;
}

TFileSwap::~TFileSwap() {
  // A plan left in place (an undo that failed) finishes the operation at the next opening.
  if (!Planned_) RemoveWorkFolder(Work_);
  if (LockFd_ >= 0) ::close(LockFd_);
}

void TFileSwap::Commit(TFileStream* held, const std::function<void()>& whileHeld) {
  for (size_t i = 0; i < Entries_.size(); ++i) {
    Entry& e = Entries_[i];
    if (!FileExists(e.Target)) continue;
    e.Backup = Work_ + "/~old" + std::to_string(i);
    if (::link(e.Target.c_str(), e.Backup.c_str()) != 0) {
      // A file system without hard links: a copy serves as well.
      const int error = errno;
      try {
        CopyFileContents(e.Target, e.Backup);
      } catch (const Exception&) {
        throw Exception(Msg(SCannotRename, {SysErrorMessage(error)}));
      }
    }
  }
  for (PatchEntry& p : Patches_) {
    std::unique_ptr<TFileStream> own;
    TStream* stream = p.Open;
    if (stream == nullptr) {
      own = std::make_unique<TFileStream>(p.Target, fmOpenRead | fmShareDenyNone);
      stream = own.get();
    }
    p.Old.resize(p.Bytes.size());
    if (stream->Seek(p.Offset, soBeginning) != p.Offset) throw Exception(SSeekError);
    const int64_t n = stream->Read(p.Old.data(), static_cast<int64_t>(p.Old.size()));
    if (n != static_cast<int64_t>(p.Old.size())) throw Exception(Msg(SErrorRead, {n}));
  }
  MaintenanceStep("backup");
  WritePlan();
  size_t placed = 0;   // the entries [0, placed) are in place
  size_t patched = 0;  // the patches [0, patched) are written
  uint64_t heldFile = 0;
  // The new file that takes the held file's place is held alone as well until every file is
  // in place: a reader that finds it under the table's name before the companions are in
  // place waits, rather than read it with the old memo or index. Both are held alone only
  // for the renames, so that readers wait no longer.
  std::unique_ptr<TFileStream> heldNew;
  try {
    MaintenanceStep("plan");
    if (held != nullptr) {
      if (const int rc = held->HoldAlone(); rc != 0)
        throw Exception(Msg(SCannotRename, {SysErrorMessage(rc)}));
      heldFile = FileStampOfHandle(held->Handle()).Inode;
      for (const Entry& e : Entries_)
        if (!e.Temp.empty() && FileIdentity(e.Target) == heldFile)
          heldNew = std::make_unique<TFileStream>(e.Temp, fmOpenRead | fmShareExclusive);
    }
    for (; placed < Entries_.size(); ++placed) {
      if (placed > 0) MaintenanceStep("commit");
      const Entry& e = Entries_[placed];
      int error = 0;
      if (!e.Temp.empty()) {
        const bool replaced =
            e.New ? RenameFile(e.Temp, e.Target, &error)
            : heldNew && FileIdentity(e.Target) == heldFile
                ? ReplaceHeldFile(e.Temp, e.Target, held->Handle(), &error)
                : ReplaceFile(e.Temp, e.Target, &error);
        if (!replaced) throw Exception(Msg(SCannotRename, {SysErrorMessage(error)}));
      } else if (!DeleteFile(e.Target, &error) && error != ENOENT) {
        throw Exception(Msg(SCannotDelete, {SysErrorMessage(error)}));
      }
    }
    if (!Patches_.empty()) MaintenanceStep("patch");
    for (; patched < Patches_.size(); ++patched) {
      const PatchEntry& p = Patches_[patched];
      WritePatch(p.Open, p.Target, p.Offset, p.Bytes);
    }
    if (heldNew && whileHeld) whileHeld();
    heldNew.reset();
    MaintenanceStep("placed");
  } catch (...) {
    // A patch that failed may have been written in part: its old bytes go back too.
    const size_t written = placed < Entries_.size() ? 0 : std::min(patched + 1, Patches_.size());
    if (Undo(placed, written)) DropPlan();
    throw;
  }
  SyncFolderOf(Work_);
  DropPlan();
  MaintenanceStep("done");
}

std::string TFileSwap::PlaceOf(const std::string& target) const {
  std::string place = ResolveFileLinks(target);
  if (place != target && !IsInSameFolder(place, Work_))
    throw Exception(Msg(SLinkOutside, {target, place}));
  return place;
}

void TFileSwap::WritePlan() {
  TRebuildPlan plan;
  for (const Entry& e : Entries_)
    plan.Moves.push_back({e.Temp.empty() ? std::string() : ExtractFileName(e.Temp),
                          ExtractFileName(e.Target), FileIdentity(e.Target),
                          e.Backup.empty() ? 0 : FileIdentity(e.Backup),
                          e.Temp.empty() ? 0 : FileIdentity(e.Temp)});
  for (const PatchEntry& p : Patches_)
    plan.Patches.push_back({ExtractFileName(p.Target), FileIdentity(p.Target), p.Offset,
                            p.Bytes});
  const TBytes bytes = plan.Encode();
  SyncFolderOf(Work_);  // the work folder itself outlasts a power cut before its plan does
  WriteFileAtomically(Work_ + "/" + kPlanFile, bytes);
  Planned_ = true;
}

void TFileSwap::DropPlan() {
  if (::unlink((Work_ + "/" + kPlanFile).c_str()) == 0 || errno == ENOENT) Planned_ = false;
  SyncFolderOf(Work_ + "/" + kPlanFile);
}

bool TFileSwap::Undo(size_t placed, size_t patched) noexcept {
  bool undone = true;
  for (size_t i = patched; i-- > 0;) {
    const PatchEntry& p = Patches_[i];
    try {
      WritePatch(p.Open, p.Target, p.Offset, p.Old);
    } catch (...) {
      undone = false;
    }
  }
  for (size_t i = placed; i-- > 0;) {
    const Entry& e = Entries_[i];
    // The new file back in the work folder first: the plan can always put it in place again.
    // Where it had an old file, a second name for it there lets the old one take the name
    // back in one rename: a connection opening the table meanwhile never finds it missing.
    if (!e.Temp.empty() && !e.Backup.empty() && ::link(e.Target.c_str(), e.Temp.c_str()) == 0) {
      if (::rename(e.Backup.c_str(), e.Target.c_str()) != 0) undone = false;
      continue;
    }
    if (!e.Temp.empty() && ::rename(e.Target.c_str(), e.Temp.c_str()) != 0) {
      undone = false;
      continue;
    }
    if (!e.Backup.empty() && ::rename(e.Backup.c_str(), e.Target.c_str()) != 0) undone = false;
  }
  return undone;
}

// TDBFNewTableFiles ------------------------------------------------------------------------------

TDBFNewTableFiles::TDBFNewTableFiles(const std::string& tableFileName)
    : Swap_(std::make_unique<TFileSwap>(tableFileName)) {}

TDBFNewTableFiles::~TDBFNewTableFiles() = default;

std::string TDBFNewTableFiles::Folder() const { return ExtractFileDir(Swap_->TableName()); }

bool TDBFNewTableFiles::Publish(const std::string& madeFileName) {
  const std::string work = Folder();
  const std::string folder = ExtractFileDir(work);
  const std::string name = ExtractFileName(madeFileName);
  const std::string target = IncludeTrailingPathDelimiter(folder) + name;
  MaintenanceStep("build");
  TFolderLock lock(folder);
  if (!FindFileIgnoringCase(folder, name).empty()) return false;
  // With no table of the name, a journal or a memo or index file left beside it belongs to none:
  // the journal goes, the new companions replace the others.
  const std::string journal = TDBFRollbackJournal::NameFor(target);
  if (FileExists(journal)) Swap_->Remove(journal);
  for (const std::string& file : ListFiles(work, "")) {
    if (file == name) continue;
    Swap_->Replace(work + "/" + file, CompanionFileName(target, ExtractFileExt(file)));
  }
  // The table file last: a table is seen with all its files or not at all.
  Swap_->Place(madeFileName, target);
  try {
    Swap_->Commit();
  } catch (const Exception&) {
    // A table file another program put there meanwhile: the new files went back.
    if (FindFileIgnoringCase(folder, name).empty()) throw;
    return false;
  }
  return true;
}

namespace {

// A new, empty memo file with the header of an open one: block size and every other header
// byte are kept, only the next free block starts over.
std::unique_ptr<TDBFMemoFile> NewEmptyMemoLike(TDBFMemoFile& old, const std::string& fileName,
                                               const TDBFMemoSettings& settings) {
  TStream* source = old.Stream();
  TRAVO_ASSERT(source != nullptr);
  const int64_t size =
      std::min<int64_t>(source->Size(), std::max<int64_t>(512, old.BlockSize()));
  TBytes head = ReadLeadingBytes(*source, size);
  auto stream = std::make_unique<TFileStream>(fileName, fmCreate | fmExclusive | fmShareExclusive);
  WriteChecked(*stream, head.data(), static_cast<int64_t>(head.size()));
  auto memo = TDBFMemoFile::CreateOnStream(old.MemoFormat(), settings, std::move(stream),
                                           fileName, false);
  memo->OpenFile();
  memo->Clear();
  return memo;
}

}  // namespace

namespace dbf_internal {

bool MemoReferenceOf(TDBFDBase& table, int field, int32_t& block, int32_t& length) {
  length = -1;
  try {
    block = table.GetMemoBlock(field, length);
  } catch (const Exception&) {
    if (!table.IgnoreDataErrors) throw;
    block = 0;
  }
  return block > 0;
}

}  // namespace dbf_internal

namespace {

// CREATE INDEX beside tags that stay as they are: every tag of the open index is usable and
// none was found out of order (a rebuild of every tag makes such a one right).
bool OldTagsStay(TDBFIndexFile& original, const std::vector<int32_t>& unorderedTags) {
  if (!unorderedTags.empty()) return false;
  for (int32_t t = 0; t < original.GetTagCount(); ++t)
    if (!original.IsTagUsable(t)) return false;
  return true;
}

// The tags of `index` (an open copy of `original` with tags added, opened without a walk) that
// `original` lacks, in `fresh`; the others take the key counts `original` knows (-1: unknown),
// `counted` saying whether every one was known. False when every tag is to be built again: one
// is not usable, or the file holds far more than its tags need (pages of dropped tags) and a
// rebuild would give that room back.
bool OnlyNewTagsToBuild(TDBFIndexFile& original, TDBFIndexFile& index, int64_t records,
                        std::vector<bool>& fresh, bool& counted) {
  const int32_t tags = index.GetTagCount();
  if (static_cast<int32_t>(index.Expressions.size()) < tags) return false;
  const bool known = original.TagKeyCounts.size() == static_cast<size_t>(original.GetTagCount());
  counted = true;
  fresh.assign(static_cast<size_t>(tags), false);
  index.TagKeyCounts.assign(static_cast<size_t>(tags), -1);
  for (int32_t t = 0; t < tags; ++t) {
    if (!index.IsTagUsable(t) || !index.Expressions[static_cast<size_t>(t)]) return false;
    const int32_t old = original.IndexOfTag(index.GetTagName(t));
    fresh[static_cast<size_t>(t)] = old < 0;
    if (old < 0) continue;
    const int64_t keys = known ? original.TagKeyCounts[static_cast<size_t>(old)] : -1;
    index.TagKeyCounts[static_cast<size_t>(t)] = keys;
    counted = counted && keys >= 0;
  }
  if (!index.EmptyingCompacts() || !index.Stream) return true;
  // What the tags' entries take (a key and a 4-byte pointer each, one per record where the
  // count is not known); trees built whole fill their pages, those grown key by key about two
  // thirds of them.
  int64_t needed = 0;
  for (int32_t t = 0; t < tags; ++t) {
    const int64_t keys = index.TagKeyCounts[static_cast<size_t>(t)];
    needed += (keys >= 0 ? keys : records) * (index.GetTagKeyLength(t) + 4);
  }
  return index.Stream->Size() <= 3 * needed + kSpareIndexBytes;
}

// Has the system write a file being built as it grows, a step at a time: the disk works while
// the build goes on, and the Flush that makes the file durable waits for little. Without it
// the writes of a large file would all start at its end, and the build wait for them.
class TGrowingWriteBack {
 public:
  explicit TGrowingWriteBack(TStream* stream) : File_(dynamic_cast<TFileStream*>(stream)) {}
  void Grew(int64_t size) {
    if (File_ == nullptr || size - Started_ < kWriteBackStepBytes) return;
    File_->StartWriteBack();
    Started_ = size;
  }

 private:
  TFileStream* File_;
  int64_t Started_ = 0;
};

// Makes a file the operation wrote, and closed, durable.
void SyncFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyNone);
  file.Flush();
}

// The refusal of an index for a format without one, the format as the DBFFormat key spells it.
std::string NoProductionIndexMessage(TDBFFormat format) {
  return Msg(SNoProductionIndex, {SCreateIndexNotSupported, DBFFormatKeyName(format)});
}

}  // namespace

void TDBFDBase::ReopenRebuilt() {
  try {
    if (Stream)
      OpenIndexChecked();
    else
      OpenFile(false, false);
  } catch (const Exception&) {
    CloseFiles();  // opened afresh, every file, by the next use
  }
}

TFileStream* TDBFDBase::KeepOnlyTableFile() {
  Parked.reset();
  WritePendingHeader();
  IndexFile.reset();
  MemoFile.reset();
  return dynamic_cast<TFileStream*>(Stream.get());
}

void TDBFDBase::SetMaintenanceFaultHook(void (*hook)(const char* step)) {
  MaintenanceFaultHook = hook;
}

void TDBFDBase::RecoverMaintenance(const std::string& folder) {
  const std::string base = folder.empty() ? std::string(".") : folder;
  std::vector<std::string> works;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code typeError;
    if (!entry.is_directory(typeError) || entry.is_symlink(typeError)) continue;
    const std::string work = IncludeTrailingPathDelimiter(base) + name;
    if (IsAbandonedWorkFolder(work, name)) works.push_back(work);
  }
  for (const std::string& work : works) FinishWorkFolder(work);
}

namespace {

// Tables whose folder held no work folder of theirs when it was last listed, with the folder's
// stamp from before that listing: a work folder made since changes the folder's stamp, so while
// the stamp stays, the listing is not repeated (a writer asks before each statement). A stamp too
// recent to tell a later change within its tick is not kept.
struct TQuietTable {
  std::string TableFileName;
  TFileStamp Folder;
};
constexpr size_t kMaxQuietTables = 64;
std::mutex QuietTablesLock;
std::vector<TQuietTable> QuietTables;

bool IsQuietTable(const std::string& tableFileName, const TFileStamp& folder) {
  std::lock_guard<std::mutex> lock(QuietTablesLock);
  return std::any_of(QuietTables.begin(), QuietTables.end(), [&](const TQuietTable& q) {
    return q.TableFileName == tableFileName && q.Folder == folder;
  });
}

void NoteQuietTable(const std::string& tableFileName, const TFileStamp& folder) {
  std::lock_guard<std::mutex> lock(QuietTablesLock);
  std::erase_if(QuietTables,
                [&](const TQuietTable& q) { return q.TableFileName == tableFileName; });
  if (QuietTables.size() >= kMaxQuietTables) QuietTables.erase(QuietTables.begin());
  QuietTables.push_back({tableFileName, folder});
}

}  // namespace

bool TDBFDBase::RecoverMaintenanceOf(const std::string& tableFileName, bool* planPending) {
  if (planPending) *planPending = false;
  const std::string dir = ExtractFileDir(tableFileName);
  const std::string base = dir.empty() ? std::string(".") : dir;
  const TFileStamp folder = FileStampOf(base);
  if (folder.Size >= 0 && IsQuietTable(tableFileName, folder)) return false;
  const std::string stem = WorkFolderPrefix(tableFileName);
  std::vector<std::string> works;
  bool anyWorkFolder = false;  // of a live process too
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, stem.size(), stem) != 0) continue;
    std::error_code typeError;
    if (!entry.is_directory(typeError) || entry.is_symlink(typeError)) continue;
    anyWorkFolder = true;
    const std::string work = IncludeTrailingPathDelimiter(base) + name;
    if (IsAbandonedWorkFolder(work, name)) {
      works.push_back(work);
    } else if (planPending && FileExists(work + "/" + kPlanFile)) {
      *planPending = true;  // its process still puts the files in place
    }
  }
  if (!ec && !anyWorkFolder && folder.Size >= 0 && !IsFileStampRacy(folder))
    NoteQuietTable(tableFileName, folder);
  for (const std::string& work : works) {
    FinishWorkFolder(work);
    // Left to another connection that is finishing it now.
    if (planPending && FileExists(work + "/" + kPlanFile)) *planPending = true;
  }
  return !works.empty();
}

void TDBFDBase::CheckNoPendingChanges(const char* statement) {
  if (!UndoLog.empty() || UndoFileSize >= 0)
    throw Exception(Msg(SPendingChanges, {statement, FileName}));
  WritePendingHeader();  // the files as they stand are the ones rebuilt
}

void TDBFDBase::MarkIndexedField(uint8_t* descriptor, uint8_t constraintKind) {
  // A field that is a key already stays one: a further tag over it takes no mark away.
  TBytes marked(descriptor, descriptor + DescriptorSize);
  SetIndexFlag(marked.data(), constraintKind);
  for (int32_t i = 0; i < DescriptorSize; ++i) descriptor[i] = static_cast<uint8_t>(descriptor[i] | marked[i]);
}

TDBFFormat TDBFDBase::GetClassFormat() const {
  return Format == dfFoxPro2 && !DeletedFlagByte ? dfCodebase : Format;
}

std::string TDBFDBase::FormatKeyName() const {
  // A dBase IV table runs as dBase V and a Codebase one as FoxPro 2; the header format is the
  // one the connection asked for (or found in the file).
  return DBFFormatKeyName(HeaderFormat != dfAuto ? HeaderFormat : GetClassFormat());
}

std::unique_ptr<TDBFDBase> TDBFDBase::CreateShadowTable(const std::string& fileName) {
  std::unique_ptr<TDBFDBase> table = GetDBFClass(GetClassFormat())(
      ExtractFileDir(fileName), ExtractFileName(fileName), HeaderFormat);
  table->SetTableOptions(TableOptions());
  table->ConnectMode = cmExclusive;
  table->WorkCopy = true;
  table->IgnoreIndexErrors = false;  // the new index must be built, never skipped
  table->LongFieldNames = LongFieldNames;
  table->ContainerFileName = ContainerFileName;
  table->Alias = Alias;
  return table;
}

void TDBFDBase::BuildRecordIndexKey(TBytes& key, int tag) {
  key.clear();
  // One key per record, built from the whole record (field -1: every field the expression
  // names is read from the record buffer), as the record layer's upkeep builds it.
  TVirtualValue none;
  BuildIndexKey(key, none, -1, tag);
}

void TDBFDBase::RebuildIndex() {
  TRAVO_ASSERT(IndexFile != nullptr);
  IndexFile->CheckTagsRebuildable();
  IndexFile->CreateFile();
  IndexFile->ForgetRebuildableReasons();
  if (RebuildIndexInBulk()) return;
  const int32_t tags = std::min<int32_t>(IndexFile->GetTagCount(),
                                         static_cast<int32_t>(IndexFile->Expressions.size()));
  TBytes key;
  std::vector<bool> firstOnly(static_cast<size_t>(std::max(tags, 0)));
  for (int32_t t = 0; t < tags; ++t) firstOnly[t] = IndexFile->KeepsFirstOfKey(t);
  // Deleted records have their keys too, as record upkeep gives them (until PACK removes the
  // records); a tag's condition still decides. Records come in order: a tag that keeps the first
  // record of each key takes no key it holds already.
  for (First(); !Eof() && ReadRecord(); Next()) {
    for (int32_t t = 0; t < tags; ++t) {
      if (!IndexFile->IsRecordInTag(t)) continue;
      BuildRecordIndexKey(key, t);
      if (key.empty()) continue;
      if (firstOnly[t]) {
        bool found = false;
        IndexFile->SeekKey(t, key, found);
        if (found) continue;
      }
      try {
        IndexFile->InsertKey(t, static_cast<int32_t>(RecIndex + 1), key);
      } catch (const Exception& e) {
        // The refusal names the record the buffer holds: its value is there twice.
        if (!IsDuplicateKeyMessage(e.Message)) throw;
        throw Exception(DuplicateKeyMessage(*IndexFile, t, &RecordBuffer));
      }
    }
  }
  RecIndex = -1;
}

void TDBFDBase::DropTable() {
  // The table, memo and index files go together or not at all: each is kept under a second
  // name until the last is gone, and a failure gives the ones already deleted back. The table
  // file goes first: another connection then finds the table whole or not at all, never a table
  // file whose memo is gone.
  std::vector<std::string> files{ResolveFileNameIgnoringCase(FileName),
                                 CompanionFileName(FileName, GetMemoFileExt())};
  const std::string indexExt = GetIndexFileExt();
  if (!indexExt.empty()) files.push_back(CompanionFileName(FileName, indexExt));
  // An open stream of our own would hold the files.
  CloseFiles();
  HasMemo = false;
  NativeIndexKind = niNone;
  TFileSwap swap(FileName);
  for (const std::string& file : files)
    if (FileExists(file)) swap.Remove(file);
  swap.Commit();
  // A dead transaction's journal has nothing left to undo (a live one's is held: it stays).
  DeleteFile(TDBFRollbackJournal::NameFor(FileName));
  // The link that named the table names nothing now.
  if (!LinkName.empty()) ::unlink(LinkName.c_str());
}

void TDBFDBase::Reindex() {
  // The tags are built from the table and their definitions alone: a tree damaged below the
  // tag headers (a dead writer's, say) must not stop the statement that repairs it. The index
  // is opened that way only here, and the files are rebuilt from what they hold.
  struct TRebuildOpen {
    bool& Flag;
    explicit TRebuildOpen(bool& flag) : Flag(flag) { Flag = true; }
    ~TRebuildOpen() { Flag = false; }
  };
  std::optional<TRebuildOpen> rebuildOpen(std::in_place, OpeningIndexToRebuild);
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  if (!IndexFile || NativeIndexKind == niNone) return;
  TDBFIndexFileClass indexClass = GetIndexFileClass();
  if (indexClass == nullptr) return;
  IndexFile->CheckTagsRebuildable();
  ReadHeader();
  TFileSwap swap(FileName);
  const std::string indexName = IndexFile->FileName;
  const std::string temp = swap.CompanionName(GetIndexFileExt());
  CopyFileContents(indexName, temp, TCopyUse::Rebuilt);
  // The copy is rebuilt in the table's place, then takes the file's place.
  std::unique_ptr<TDBFIndexFile> original = std::move(IndexFile);
  try {
    IndexFile = indexClass(*this, temp, false);
    RebuildIndex();
    if (IndexFile->Stream)
      IndexFile->Stream->Flush();
    else
      SyncFile(temp);
    IndexFile.reset();
  } catch (...) {
    // The index opened for its definitions only is read again, checked, on the next use.
    original.reset();
    CloseFiles();
    throw;
  }
  rebuildOpen.reset();  // the rebuilt file is opened as any other
  original.reset();  // our own stream would hold the file
  swap.Replace(temp, indexName);
  try {
    swap.Commit();
  } catch (...) {
    ReopenRebuilt();
    throw;
  }
  ReopenRebuilt();
}

void TDBFDBase::Zap() {
  CheckNoPendingChanges("ZAP");
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  ReadHeader();
  TFileSwap swap(FileName);

  // The header area with no records; every format but Visual FoxPro ends the data with 0x1A.
  TBytes image = ReadLeadingBytes(*Stream, GetHeaderSize());
  StoreLE32(image.data() + 4, 0);
  if (EndsDataWithMarker()) image.push_back(DBFEndOfData);
  const std::string tempTable = swap.TableName();
  {
    TFileStream out(tempTable, fmCreate | fmExclusive | fmShareExclusive);
    WriteChecked(out, image.data(), static_cast<int64_t>(image.size()));
    out.Flush();
  }
  swap.Replace(tempTable, FileName);

  if (MemoFile) {
    TDBFMemoSettings settings = MemoFile->Settings();
    const std::string tempMemo = swap.CompanionName(GetMemoFileExt());
    std::unique_ptr<TDBFMemoFile> memo = NewEmptyMemoLike(*MemoFile, tempMemo, settings);
    memo->Flush();
    memo.reset();
    swap.Replace(tempMemo, MemoFile->FileName());
  }
  TDBFIndexFileClass indexClass = GetIndexFileClass();
  if (IndexFile && NativeIndexKind != niNone && indexClass != nullptr) {
    const std::string tempIndex = swap.CompanionName(GetIndexFileExt());
    CopyFileContents(IndexFile->FileName, tempIndex);
    std::unique_ptr<TDBFIndexFile> index = indexClass(*this, tempIndex, false);
    index->CreateFile();
    if (index->Stream) index->Stream->Flush();
    index.reset();
    swap.Replace(tempIndex, IndexFile->FileName);
  }
  MaintenanceStep("build");

  try {
    swap.Commit(KeepOnlyTableFile());
  } catch (...) {
    CloseFiles();
    ReopenRebuilt();
    throw;
  }
  CloseFiles();
  ReopenRebuilt();
  RecIndex = -1;
}

void TDBFDBase::Pack(bool memo, bool records) {
  if (!memo && !records) memo = records = true;
  CheckNoPendingChanges("PACK");
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  ReadHeader();
  TFileSwap swap(FileName);
  const bool compact = memo && MemoFile != nullptr;
  const bool indexOpen = IndexFile && NativeIndexKind != niNone &&
                         GetIndexFileClass() != nullptr;
  if (records && indexOpen) IndexFile->CheckTagsRebuildable();

  // The memo file of the packed table: only the values its records refer to, each copied byte
  // for byte (with its FoxPro type word), so that no reference is left dangling. The records of
  // a memo-only PACK keep their deleted records, and those keep their values too.
  std::unique_ptr<TDBFMemoFile> newMemo;
  std::string tempMemo;
  if (compact) {
    tempMemo = swap.CompanionName(GetMemoFileExt());
    newMemo = NewEmptyMemoLike(*MemoFile, tempMemo, MemoFile->Settings());
    // The copy is this statement's alone: its values go out together, in large writes, and its
    // header once at the end.
    newMemo->BeginHeldWrites();
  }
  auto* oldFox = dynamic_cast<TDBFFoxProMemo*>(MemoFile.get());
  auto* newFox = dynamic_cast<TDBFFoxProMemo*>(newMemo.get());
  TGrowingWriteBack memoWriteBack(newMemo ? newMemo->Stream() : nullptr);
  std::string stored;  // one value's stored bytes, the buffer kept for the next

  TBytes area = ReadLeadingBytes(*Stream, GetHeaderSize());
  const std::string tempTable = swap.TableName();
  auto outFile = std::make_unique<TFileStream>(tempTable, fmCreate | fmExclusive | fmShareExclusive);
  TFileStream& out = *outFile;
  WriteChecked(out, area.data(), static_cast<int64_t>(area.size()));
  int64_t count = 0;
  const int64_t recordSize = static_cast<int64_t>(RecordBuffer.size());
  // The records kept go out together, in writes of about kPackWriteBytes.
  TBytes kept;
  kept.reserve(static_cast<size_t>(kPackWriteBytes + recordSize));
  std::vector<int> memoFields;  // the fields whose values are copied, looked up once
  for (int f = 0; compact && f < FieldCount; ++f)
    if (IsMemoReference(f)) memoFields.push_back(f);
  for (First(); !Eof() && ReadRecord(); Next()) {
    if (records && IsDeleted()) continue;
    if (compact) {
      for (const int f : memoFields) {
        int32_t block = 0, length = -1;
        if (!MemoReferenceOf(*this, f, block, length)) continue;
        MemoFile->ReadStoredBytes(stored, block, length);
        if (oldFox != nullptr && newFox != nullptr) newFox->SetNextTypeWord(oldFox->LastTypeWord());
        int32_t newBlock = 0;
        const int32_t written = newMemo->WriteStoredValue(
            {reinterpret_cast<const uint8_t*>(stored.data()), stored.size()}, newBlock);
        // Only the copy's record changes: the table file is not written.
        SetMemoBlock(f, newBlock, written);
      }
      memoWriteBack.Grew(newMemo->CurrentFileSize());
    }
    kept.insert(kept.end(), RecordBuffer.begin(), RecordBuffer.end());
    if (static_cast<int64_t>(kept.size()) >= kPackWriteBytes) {
      WriteChecked(out, kept.data(), static_cast<int64_t>(kept.size()));
      kept.clear();
    }
    ++count;
    if (count == 1) MaintenanceStep("build");
  }
  RecIndex = -1;
  kept.push_back(DBFEndOfData);
  WriteChecked(out, kept.data(), static_cast<int64_t>(kept.size()));
  // The header counts the records kept.
  StoreLE32(area.data() + 4, static_cast<uint32_t>(count));
  if (out.Seek(0, soBeginning) != 0) throw Exception(SSeekError);
  WriteChecked(out, area.data(), std::min<int64_t>(HeaderLength, static_cast<int64_t>(area.size())));
  // The new files are made durable once the index is built too: the system writes them out
  // meanwhile.
  out.StartWriteBack();
  outFile.reset();
  swap.Replace(tempTable, FileName);
  if (newMemo) {
    newMemo->EndHeldWrites();
    if (auto* file = dynamic_cast<TFileStream*>(newMemo->Stream())) file->StartWriteBack();
    newMemo.reset();
    swap.Replace(tempMemo, MemoFile->FileName());
  }

  // Records moved: the index is rebuilt over the packed table.
  TDBFBuiltIndex built;
  std::string indexName;
  if (records && indexOpen) {
    const std::string tempIndex = swap.CompanionName(GetIndexFileExt());
    CopyFileContents(IndexFile->FileName, tempIndex, TCopyUse::Rebuilt);
    // Keys come from indexable fields: the table object that rebuilds the index needs no memo
    // file, and without a new one its header must not claim one until the end.
    auto writeHeader = [&](bool memoMark) {
      const std::array<uint8_t, DBFHeaderSizeMax> saved = Header;
      std::memcpy(Header.data(), area.data(), static_cast<size_t>(HeaderLength));
      if (!memoMark) SetHasMemo(false);
      TFileStream table(tempTable, fmOpenReadWrite | fmShareExclusive);
      WriteChecked(table, Header.data(), HeaderLength);
      table.Flush();
      Header = saved;
    };
    const bool hideMemo = !compact && HasMemo;
    if (hideMemo) writeHeader(false);
    std::unique_ptr<TDBFDBase> packed = CreateShadowTable(tempTable);
    packed->Open();
    // The copy's trees are built again from the packed records: only its tag definitions are
    // read, as REINDEX reads them.
    packed->OpeningIndexToRebuild = true;
    bool indexSynced = false;
    try {
      packed->OpenFile(false, false);
      if (packed->IndexFile) {
        packed->RebuildIndex();
        if (packed->IndexFile->Stream) {
          packed->IndexFile->Stream->Flush();
          indexSynced = true;
        }
        if (BuildTagsInBulk && packed->IndexFile->BuildsTagsInBulk())
          built = packed->DescribeBuiltIndex();
      }
    } catch (...) {
      packed->OpeningIndexToRebuild = false;
      throw;
    }
    packed->OpeningIndexToRebuild = false;
    packed.reset();
    if (!indexSynced) SyncFile(tempIndex);  // the copy, not rebuilt, stands as it is
    if (hideMemo) writeHeader(true);
    swap.Replace(tempIndex, IndexFile->FileName);
    indexName = IndexFile->FileName;
  }
  SyncFile(tempTable);
  if (compact) SyncFile(tempMemo);

  // The new index was just written whole: its next opening need not walk it again. It is sealed
  // before the new table is let go: a writer let in first would add keys the build's counts
  // lack, and the seal, taken after its change, would have those counts stand for the file.
  auto seal = [&] {
    if (!indexName.empty()) SealBuiltIndex(std::move(built), indexName);
  };
  try {
    swap.Commit(KeepOnlyTableFile(), seal);
  } catch (...) {
    CloseFiles();
    ReopenRebuilt();
    throw;
  }
  CloseFiles();
  ReopenRebuilt();
}

void TDBFDBase::CreateIndex(TTableMembers& members) {
  if (members.Columns.size() > 1) {
    std::string all;
    for (const TColumnInfo& c : members.Columns) all += (all.empty() ? "" : ", ") + c.Name;
    throw Exception(Msg(SIndexSeveralExpressions, {all}));
  }
  const std::string name = members.Columns.empty() ? std::string() : members.Columns[0].Name;
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  int field = IndexOfField(name);
  if (field < 0) field = IndexOfField(TDBFExpressionParserExt::UnqualifiedName(name, Alias));
  if (field < 0) throw Exception(Msg(SFieldNotFound, {name}));
  CheckNoPendingChanges("CREATE INDEX");
  ReadHeader();

  TBytes descriptor(ReadFieldDescriptor(field).begin(), ReadFieldDescriptor(field).end());
  TIndexFieldArray tags;
  // Every constraint names the statement's one column, whatever position it carries (the
  // statement gives the field's place in the table); one without positions still names it.
  for (const TConstraintInfo& constraint : members.Constraints) {
    MarkIndexedField(descriptor.data(), constraint.Kind);
    AddTagField(tags, field, constraint.Name);
  }
  if (tags.empty()) return;

  TDBFIndexFileClass indexClass = GetIndexFileClass();
  const bool indexOpen = IndexFile && NativeIndexKind != niNone;
  if (!indexOpen && (ProductionIndexKind() == 0 || indexClass == nullptr))
    throw Exception(NoProductionIndexMessage(Format));
  // The header names an index file that could not be opened (and was let go): a new file
  // would take the place of its tags.
  if (!indexOpen && (Header[DBFHeaderTableFlags] & DBFTableHasIndex) != 0)
    throw Exception(Msg(SIndexNotOpen, {FileName}));
  if (indexClass == nullptr) throw Exception(NoProductionIndexMessage(Format));
  if (indexOpen) IndexFile->CheckTagsRebuildable();  // every tag is built again

  TFileSwap swap(FileName);
  const std::string indexName =
      indexOpen ? IndexFile->FileName : CompanionFileName(FileName, GetIndexFileExt());
  const std::string tempIndex = swap.CompanionName(GetIndexFileExt());
  const std::string fieldName = GetFieldName(field);
  // The index layer makes a tag over a key field unique. CREATE INDEX asks for no unique tag
  // (its constraints carry the default kind), and an earlier tag that made the field a key
  // must not make the new ones unique either.
  KeyFields.resize(FieldCount, false);
  struct KeyRestore {
    std::vector<bool>& keys;
    int field;
    bool was;
    ~KeyRestore() { keys[field] = was; }
  } restoreKey{KeyFields, field, KeyFields[field]};
  KeyFields[field] = false;
  std::unique_ptr<TDBFIndexFile> original = std::move(IndexFile);
  const TDBFNativeIndexKind kind = NativeIndexKind;
  TDBFBuiltIndex built;
  auto giveBack = [&] {
    IndexFile = std::move(original);
    NativeIndexKind = kind;
    NewTags.clear();
  };
  // Beside sound tags only the new ones are built: the others keep their trees byte for byte,
  // and the copy, the same bytes as the index this statement opened and holds, is not walked
  // again.
  const bool keep = original && BuildTagsInBulk && original->BuildsTagsInBulk() &&
                    OldTagsStay(*original, CheckedUnorderedTags);
  struct TSkipWalk {
    bool& Flag;
    ~TSkipWalk() { Flag = false; }
  };
  try {
    {
      SkipIndexCheck = keep;
      TSkipWalk skipWalk{SkipIndexCheck};
      if (original) {
        CopyFileContents(indexName, tempIndex);
        IndexFile = indexClass(*this, tempIndex, false);
        for (const TIndexFieldValue& tag : tags)
          IndexFile->AddTag(field, tag.TagName.empty() ? fieldName : tag.TagName, fieldName);
      } else {
        NewTags = tags;
        IndexFile = indexClass(*this, tempIndex, true);
        NativeIndexKind = ProductionIndexKind();
      }
      IndexFile->Close();
      IndexFile->Open();
    }
    IndexFile->KeyCountsExact = false;  // a build's counts are its own (DescribeBuiltIndex)
    const bool bulk = BuildTagsInBulk && IndexFile->BuildsTagsInBulk();
    std::vector<bool> fresh;
    bool counted = false;
    if (keep && OnlyNewTagsToBuild(*original, *IndexFile, RecordsInFile(), fresh, counted)) {
      RebuildIndexInBulk(&fresh);
    } else {
      IndexFile->TagKeyCounts.clear();  // counted again by a build that writes whole trees
      RebuildIndex();
      counted = true;
    }
    if (IndexFile->Stream) IndexFile->Stream->Flush();
    // Sealed as walked only where every tag's keys are counted.
    if (bulk && counted) built = DescribeBuiltIndex();
    IndexFile.reset();
  } catch (Exception& e) {
    giveBack();
    // The copy is this statement's own: what failed, for the user, is the index file (a full
    // disk, a file-size limit).
    ReplaceAll(e.Message, tempIndex, indexName);
    throw;
  } catch (...) {
    giveBack();
    throw;
  }
  NewTags.clear();
  original.reset();
  swap.Replace(tempIndex, indexName);
  // The header's index flag and the field's index mark go in with the index file.
  const uint8_t flags = static_cast<uint8_t>(Header[DBFHeaderTableFlags] | DBFTableHasIndex);
  if (flags != Header[DBFHeaderTableFlags]) swap.Patch(FileName, Stream.get(), 28, TBytes{flags});
  const size_t at = static_cast<size_t>(field) * DescriptorSize;
  if (!std::equal(descriptor.begin(), descriptor.end(), Descriptors.begin() + at))
    swap.Patch(FileName, Stream.get(), HeaderLength + static_cast<int64_t>(at), descriptor);
  try {
    swap.Commit();
  } catch (...) {
    NativeIndexKind = kind;
    ReopenRebuilt();
    throw;
  }
  // The new index was just written whole: its next opening need not walk it again. The table
  // stays held against writers until ReopenRebuilt, so the seal is taken on the file as built.
  SealBuiltIndex(std::move(built), indexName);
  Header[DBFHeaderTableFlags] = flags;
  std::copy(descriptor.begin(), descriptor.end(), Descriptors.begin() + at);
  ReopenRebuilt();
}

void TDBFDBase::DropIndex(TTableMembers& members) {
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  if (!IndexFile || NativeIndexKind == niNone) return;
  TDBFIndexFileClass indexClass = GetIndexFileClass();
  if (indexClass == nullptr) return;
  CheckNoPendingChanges("DROP INDEX");
  TFileSwap swap(FileName);
  const std::string indexName = IndexFile->FileName;
  const std::string tempIndex = swap.CompanionName(GetIndexFileExt());
  CopyFileContents(indexName, tempIndex);
  int32_t remaining = 0;
  {
    std::unique_ptr<TDBFIndexFile> index = indexClass(*this, tempIndex, false);
    for (const TConstraintInfo& constraint : members.Constraints) index->DropTag(constraint.Name);
    index->Close();
    index->Open();
    remaining = index->GetTagCount();
    if (index->Stream) index->Stream->Flush();
  }
  // The last tag gone, the file goes, and the header no longer claims it.
  const uint8_t flags = static_cast<uint8_t>(Header[DBFHeaderTableFlags] & ~DBFTableHasIndex);
  if (remaining < 1) {
    swap.Remove(indexName);
    if (flags != Header[DBFHeaderTableFlags]) swap.Patch(FileName, Stream.get(), 28, TBytes{flags});
  } else {
    swap.Replace(tempIndex, indexName);
  }
  IndexFile.reset();
  try {
    swap.Commit();
  } catch (...) {
    ReopenRebuilt();
    throw;
  }
  if (remaining < 1) {
    Header[DBFHeaderTableFlags] = flags;
    NativeIndexKind = niNone;
    return;
  }
  ReopenRebuilt();
}

}  // namespace travo
