// File-system services: existence tests, deletion and renaming with the Windows rule that a file
// held open by a stream cannot be deleted or renamed, atomic replacement, folder listing,
// case-insensitive lookup of table and companion files, and the path helpers. The path delimiter
// is '/'.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace travo {

constexpr char PathDelim = '/';

// The system's message for an error code (errno, or kSharingViolation).
std::string SysErrorMessage(int errorCode);

// True for an existing regular file (symbolic links followed); false for folders.
bool FileExists(const std::string& fileName);
// True for an existing folder.
bool DirectoryExists(const std::string& folder);
// The size of a file in bytes, or -1 when it cannot be examined.
int64_t FileSize(const std::string& fileName);

// Each returns false and gives the error code (errno, or kSharingViolation when an open stream
// holds the file) in errorCode when one is passed; errno is set as well.
// DeleteFile: removes a file (not a folder); ENOENT when it does not exist.
bool DeleteFile(const std::string& fileName, int* errorCode = nullptr);
// RenameFile: renames a file or folder; fails with EEXIST when the new name exists.
bool RenameFile(const std::string& oldName, const std::string& newName, int* errorCode = nullptr);
// ReplaceFile: renames source to target in one step, replacing an existing target atomically;
// neither may be held by an open stream.
bool ReplaceFile(const std::string& source, const std::string& target, int* errorCode = nullptr);
// ReplaceHeldFile: as ReplaceFile, for a source and a target the caller holds alone, the target
// through `targetFd` (see AddShareDenials): the file it holds is the one replaced, or nothing is
// (EBUSY).
bool ReplaceHeldFile(const std::string& source, const std::string& target, int targetFd,
                     int* errorCode = nullptr);

// Writes the bytes as the file: a temporary file in the same folder is written, synced and
// renamed over the target, keeping the old file's permission bits. The target must not be held
// by an open stream. Failures raise EFCreateError "Cannot create file "%s". %s" or EWriteError.
void WriteFileAtomically(const std::string& fileName, std::span<const uint8_t> bytes);

// The names (without folder) of the regular files in the folder whose extension equals
// `extension` ignoring case (".dbf" or "dbf"; empty: every file), sorted by byte value.
// A folder that cannot be read raises EOSError "Cannot list folder "%s". %s".
std::vector<std::string> ListFiles(const std::string& folder, std::string_view extension);

// The name of the regular file in the folder that matches `name` ignoring case, or empty when
// none does. An exact match wins; among several matches that differ only in case, the first in
// byte order. `name` must be a plain name (no delimiter). Letters match by Unicode simple case
// folding when both names are valid UTF-8, by ASCII case otherwise.
std::string FindFileIgnoringCase(const std::string& folder, std::string_view name);
// The path of `fileName`'s file as it exists in its folder ignoring case (folder + actual name),
// or `fileName` unchanged when no file matches.
std::string ResolveFileNameIgnoringCase(const std::string& fileName);
// The file a chain of symbolic links at `fileName` ends at (the name itself when it is no link,
// or when the chain does not resolve); a relative link is taken from the folder of the link.
std::string ResolveFileLinks(const std::string& fileName);
// True when both names are in the same folder (the folders' identities compared).
bool IsInSameFolder(const std::string& a, const std::string& b);
// The path of a table's companion file (memo, index, temporary copy): the existing file of the
// table's folder that matches ChangeFileExt(tableFileName, extension) ignoring case; when none
// exists, that name with the extension lower-cased if the table's own extension is lower case
// ("orders.dbf" -> "orders.fpt", "ORDERS.DBF" -> "ORDERS.FPT").
std::string CompanionFileName(const std::string& tableFileName, std::string_view extension);
// True when two file names are equal ignoring case (the rule of FindFileIgnoringCase).
bool SameFileNameIgnoringCase(std::string_view a, std::string_view b);

// Refuses a table name that would reach outside its folder: empty, containing '/', '\' or a zero
// byte, or being "." or "..". Raises Exception "Invalid table name "%s": a table name must be a
// file name inside the database folder".
void CheckTableNameInsideFolder(std::string_view name);
bool IsTableNameInsideFolder(std::string_view name);

// Path helpers (the runtime's semantics with '/' as the only delimiter).
// The extension is the text from the last '.' of the name part on (the dot included).
std::string ExtractFileName(std::string_view path);        // after the last delimiter
std::string ExtractFilePath(std::string_view path);        // up to and including the last delimiter
std::string ExtractFileDir(std::string_view path);         // ExtractFilePath without the delimiter
std::string ExtractFileExt(std::string_view path);         // ".dbf", or empty
std::string ExtractFileNameWithoutExt(std::string_view path);  // "T" of "/d/T.dbf"
std::string ChangeFileExt(std::string_view path, std::string_view extension);
std::string IncludeTrailingPathDelimiter(std::string_view path);
std::string ExcludeTrailingPathDelimiter(std::string_view path);  // "/" stays "/"

// Share-mode locks (the mechanism behind TFileStream's share modes; see Streams.h). Publishes on
// the open descriptor what it accesses and what it denies, then checks the other descriptions of
// the file; returns 0, kSharingViolation on a conflict (nothing stays published), or an errno.
// The descriptor must be open for reading. A file system without lock support gives 0.
int AcquireShareMode(int fd, bool accessRead, bool accessWrite, bool denyRead, bool denyWrite);
// True when any other open file description holds a share-mode lock on the file.
bool IsFileHeldByOthers(int fd);
// True when another open file description has published write access to the file: a test that
// publishes nothing, for waiting on a writer without getting in its way.
bool IsFileWrittenByOthers(int fd);
// Widens the share mode a descriptor holds by the denials given, without letting go of what it
// holds meanwhile: 0, or kSharingViolation when another description accesses the file as they
// deny (the descriptor then holds what it held before), or an errno.
int AddShareDenials(int fd, bool denyRead, bool denyWrite);

// What a file looks like on disk, to tell whether anyone changed it since: size (-1: no such
// file), modification and status-change times in nanoseconds, inode and the device it is on.
struct TFileStamp {
  int64_t Size = -1;
  int64_t ModifiedNs = 0;
  int64_t ChangedNs = 0;
  uint64_t Inode = 0;
  uint64_t Device = 0;
  bool operator==(const TFileStamp&) const = default;
};
TFileStamp FileStampOf(const std::string& fileName);
// The stamp of the file an open descriptor reads (whatever name it has now).
TFileStamp FileStampOfHandle(int fd);
// A file changed so recently that another change within the same tick of the file system's
// clock (up to 2 s on FAT) could leave its stamp as it is: such a stamp proves nothing yet.
// Never so on a file system that gives a change made after its stamp was read a change time of
// its own (StampsTellEveryChange).
bool IsFileStampRacy(const TFileStamp& stamp);
// A file changed within the last tick of the coarsest clocks (2.5 s), whatever its file system.
bool IsFileStampRecent(const TFileStamp& stamp);
// Whether the file system a stamp was read from gives every change made after it was read a
// change time of the clock's full precision, so that the stamp tells it: Linux 6.13 and later do
// so on ext4, XFS, Btrfs and tmpfs (multigrain time stamps) where the file system keeps
// fractions of a second, as the stamp's change time shows (ext4 on 128-byte inodes keeps whole
// seconds). Any other file system (network, FUSE, FAT, overlay) keeps its clock's tick.
bool StampsTellEveryChange(const TFileStamp& stamp);
// Makes every stamp read from now on keep whole seconds, as a file system with a one-second
// clock (ext2, ext3) gives them, whatever the file system: tests run what holds there anywhere.
// A process whose environment has TRAVO_WHOLE_SECOND_STAMPS=1 starts so.
void SetWholeSecondStamps(bool on);
// Gives a file just written through `fd` a modification time of the clock's full precision, so
// that its stamp tells it from any later change (which takes the file system's clock tick, or a
// later fine-grained time): true, with the file's new stamp, when the file system kept it.
bool SealFileStamp(int fd, TFileStamp& stamp);
// Takes away the share-mode locks an open descriptor published (AcquireShareMode).
void ReleaseShareMode(int fd);

}  // namespace travo
