// Encrypted SQLite databases: a codec per database file that deciphers every page read from the
// file and enciphers every page written to it, keeping SQLite's page layout.
//
// File format: every page is enciphered as a whole with the chosen cipher in CBC mode from an
// all-zero IV restarted for each page (the value encryptor's header-less form), same length, no
// salt and no reserved bytes. Page 1 keeps its first 100 bytes (the database header) plain. Older
// files whose page 1 is enciphered from byte 16 on are read too. The cipher key is derived from
// the key text as a TCREncryptor password.
//
// The distribution's SQLite has no pager codec hooks, so the codec sits in a VFS shim registered
// under its own name (never the default): connections in direct mode open through it, and ATTACH
// reaches it through the connection's VFS. Journal page images are enciphered with the read key,
// so that a rollback (or the playback of a hot journal) restores pages readable with the key in
// force; a keyed database refuses WAL journal mode. Keys reach the codec through the four key
// entries of the entry-point table, through the pragmas and ATTACH ... KEY recognised by the
// command (LiteCommand), and through SQLITE_FCNTL_PRAGMA for pragmas that SQLite runs on
// a file of the shim.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/CREncryption.h"

namespace travo {

// Numbered like TCREncryptionAlgorithm; 7 (leDefault) means no codec. The enumeration itself lives
// with the connection (TLiteEncryptionAlgorithm).
inline constexpr uint8_t CodecNoAlgorithm = 7;

// The name the shim is registered under.
inline constexpr const char* CodecVfsName = "travo-codec";

// Messages of the unit.
inline constexpr const char* SCodecWalRefused =
    "WAL journal mode is not supported on encrypted databases";
inline constexpr const char* SCodecRekeyWal = "An encrypted database cannot be rekeyed in WAL mode";
inline constexpr const char* SCodecRekeyNoCodec =
    "The database is not encrypted and has no encryption algorithm";
inline constexpr const char* SCodecPageSizeFixed =
    "The page size of an encrypted database cannot be changed";
inline constexpr const char* SCodecUnknownDatabase = "unknown database %s";
inline constexpr const char* SCodecAttachNoAlgorithm =
    "ATTACH ... KEY needs an encryption algorithm: none is set for the main database (PRAGMA "
    "encryption)";
inline constexpr const char* SCodecInvalidHexKey = "The hex key is not a hexadecimal text";

// One per encrypted database file.
class TSQLiteCodec {
 public:
  TSQLiteCodec(const std::string& readKey, const std::string& writeKey, uint8_t algorithm);
  ~TSQLiteCodec();
  TSQLiteCodec(const TSQLiteCodec&) = delete;
  TSQLiteCodec& operator=(const TSQLiteCodec&) = delete;

  void SetReadKey(const std::string& key);
  void SetWriteKey(const std::string& key);
  void SetPageSize(int32_t size);

  // Deciphers a page read from the file in place. useWriteKey: the page was written under the
  // write key of a rekey in progress.
  void DecodePage(uint8_t* page, uint32_t pageNumber, bool useWriteKey);
  // The enciphered copy of a page about to be written (the page itself without a write key).
  const uint8_t* EncodePage(const uint8_t* page, uint32_t pageNumber);
  // Journal page images: enciphered and deciphered whole, with the read key.
  void EncodeJournalPage(const uint8_t* page, uint8_t* out, int32_t size);
  void DecodeJournalPage(uint8_t* page, int32_t size);
  // The leading bytes 16..16+size of a file whose page 1 is enciphered from byte 16, deciphered.
  void DecodeLegacyPrefix(uint8_t* bytes, uint32_t size);

  bool HasReadKey() const { return !ReadKey.empty(); }
  bool HasWriteKey() const { return !WriteKey.empty(); }
  bool Keyed() const { return HasReadKey() || HasWriteKey(); }

  int32_t PageSize = 0;
  TBytes ReadBuffer;
  TBytes WriteBuffer;
  std::unique_ptr<TCREncryptor> ReadEncryptor;
  std::unique_ptr<TCREncryptor> WriteEncryptor;
  std::string ReadKey;
  std::string WriteKey;
  uint8_t Algorithm;

 private:
  void Decipher(TCREncryptor& encryptor, const std::string& key, uint8_t* data, uint32_t size);
  TBytes FSealed;  // reused by every write
};

// The shim, registered on first use (makeDflt = 0). Answers its sqlite3_vfs.
sqlite3_vfs* CodecVfs();

// The key entries of the entry-point table. Results are SQLite result codes.
int CodecKey(sqlite3* db, const void* key, int keyLength);
int CodecKeyV2(sqlite3* db, const char* dbName, const void* key, int keyLength);
int CodecRekey(sqlite3* db, const void* key, int keyLength);
int CodecRekeyV2(sqlite3* db, const char* dbName, const void* key, int keyLength);

// The same operations with the failure's message (empty on success), for the command's routes.
int CodecSetKeyForDb(sqlite3* db, const char* dbName, const std::string& key, std::string& error);
int CodecRewriteDatabase(sqlite3* db, const char* dbName, const std::string& newKey,
                         std::string& error);
// PRAGMA [schema.]encryption = name: creates a codec with empty keys for the database when it has
// none (an existing codec keeps its algorithm); NONE or an unknown name does nothing. Answers
// false when the database is not a file of the shim (an in-memory database).
bool CodecSetAlgorithm(sqlite3* db, const char* dbName, uint8_t algorithm);
// The database has a codec with a key.
bool CodecIsKeyed(sqlite3* db, const char* dbName);
// The algorithm of a database's codec; CodecNoAlgorithm when it has none.
uint8_t CodecAlgorithmOf(sqlite3* db, const char* dbName);
// The algorithm "PRAGMA encryption=" names (case ignored); CodecNoAlgorithm for any other name.
uint8_t CodecAlgorithmByName(std::string_view name);
// A key argument as text: its bytes up to the first zero byte, at most keyLength bytes when
// keyLength is not negative.
std::string CodecKeyText(const void* key, int keyLength);
// The bytes of a hex key text (hexkey, hexrekey) as key text; false for text that is not hex.
bool CodecHexKeyText(std::string_view hex, std::string& key);

// The key and algorithm that the next database file opened on this thread takes: the command
// sets it around the step of an ATTACH ... KEY statement.
class TCodecAttachScope {
 public:
  TCodecAttachScope(const std::string& key, uint8_t algorithm);
  ~TCodecAttachScope();
  TCodecAttachScope(const TCodecAttachScope&) = delete;
  TCodecAttachScope& operator=(const TCodecAttachScope&) = delete;
};

// A statement the command runs through the codec instead of (PRAGMA) or around (ATTACH) SQLite:
// PRAGMA [schema.]key|hexkey|textkey|rekey|hexrekey|encryption = value, and ATTACH ... AS name
// KEY expression; PRAGMA [schema.]journal_mode|page_size = value are recognised too (keyed
// databases refuse WAL and, once they hold pages, a new page size).
struct TCodecStatement {
  enum TKind : uint8_t { ckNone, ckPragma, ckAttach };
  TKind Kind = ckNone;
  std::string Schema;      // the pragma's schema, "main" when none is named
  bool SchemaNamed = false;
  std::string Name;        // the pragma's name in lower case
  bool HasValue = false;   // a pragma with "= value" or "(value)"
  std::string Value;       // unquoted
  bool HasKey = false;     // an ATTACH with a KEY clause
  bool KeyIsLiteral = false;
  std::string KeyExpression;  // the KEY clause's expression (its text when not a literal)
};
// Recognises one statement's text (without its successors).
TCodecStatement CodecParseStatement(std::string_view sql);

// Set by the command while it prepares a statement: the key pragmas are then left to the command,
// which runs them when it steps the statement, instead of acting inside SQLite's parser.
class TCodecCommandScope {
 public:
  TCodecCommandScope();
  ~TCodecCommandScope();
  TCodecCommandScope(const TCodecCommandScope&) = delete;
  TCodecCommandScope& operator=(const TCodecCommandScope&) = delete;
};

// Test hook: the writes to database files of the shim after the next `after` ones fail once with
// SQLITE_IOERR_WRITE (a negative count switches it off).
void CodecFailWriteAfter(int after);

}  // namespace travo
