/*
 * Tests page encryption of SQLite files from the outside: most tests fill a database through a
 * keyed connection, close it, then look at the raw bytes and reopen it with right and wrong keys.
 * Fill and ExpectReadable belong together, since the second expects exactly the rows the first
 * wrote. Some tests use a bare sqlite3 handle on the codec's VFS to reach behaviour behind the
 * connection's own checks. Connections sit in inner blocks so that they are closed before the file
 * is read, damaged or removed.
 */
#include "sqlite/LitePageCodec.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/CREncryption.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteClassesVirtual.h"
#include "sqlite/LiteErrorVirtual.h"

namespace travo {
namespace {

// Fill stores this text in row 1. Finding it in the raw bytes of a file or journal means the
// content is readable there, so it must be a string that ciphertext will not contain by chance.
const char* const kMarker = "PLAINTEXT-ROW-MARKER-7f3a";

// The process id in the name keeps test processes that run at the same time apart. Calling this
// also deletes a leftover database and its journal, because SQLite could play an old journal back
// into the new file. Call it once per path, before the database is created.
std::string TempPath(const std::string& name) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + "travo_codec_" +
                           std::to_string(::getpid()) + "_" + name + ".db";
  std::remove(path.c_str());
  std::remove((path + "-journal").c_str());
  return path;
}

// A file that cannot be opened gives an empty vector rather than an error.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The stream is flushed and closed on return, so a connection opened afterwards sees the complete
// new content.
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The cast matters for bytes from 0x80 up. Where char is signed, the byte 0xD9 of the journal
// magic would otherwise be compared as a negative number and never match.
bool Contains(const std::vector<uint8_t>& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end(), [](uint8_t a, char b) {
           return a == static_cast<uint8_t>(b);
         }) != bytes.end();
}

std::unique_ptr<TSQLiteConnection> Open(const std::string& path, uint8_t algorithm,
                                        const std::string& key, bool create = false) {
  // The properties are set before Connect, which uses them to open the file. An empty key opens
  // the database without encryption, whatever algorithm is passed. The connection closes when the
  // returned pointer is released.
  auto c = CreateConnection<TSQLiteConnection>();
  c->SetProp(pkDatabase, path);
  c->SetProp(pkCreateDatabase, create);
  c->SetProp(pkEncryptionAlgorithm, static_cast<int32_t>(algorithm));
  c->SetProp(pkEncryptionKey, key);
  c->Connect("");
  return c;
}

// The first column of the first row of a query as text ("" for no row).
std::string Scalar(TSQLiteConnection& c, const std::string& sql) {
  TSQLite3API& api = c.GetAPI();
  sqlite3_stmt* stmt = nullptr;
  c.Check(api.sqlite3_prepare_v2(api.DatabaseHandle, sql.c_str(), -1, &stmt, nullptr));
  std::string text;
  const int rc = api.sqlite3_step(stmt);
  // SQL NULL also comes back as an empty string, because column_text returns a null pointer for
  // it.
  if (rc == SQLITE_ROW && api.sqlite3_column_text(stmt, 0))
    text = reinterpret_cast<const char*>(api.sqlite3_column_text(stmt, 0));
  // The statement is finalized before the result of the step is checked, since Check throws on an
  // error and would otherwise leave the statement open. The code is kept in rc for that reason.
  api.sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) c.Check(rc);
  return text;
}

// A table of 2,000 rows (many pages) with one row holding the marker.
void Fill(TSQLiteConnection& c, const std::string& table = "t") {
  // The marker goes in first and so gets id 1. The recursive query adds 1,999 rows, for 2,000 in
  // all, whose text starts with 'row 000' or 'row 001'; the tests search raw files for the first
  // of these.
  c.ExecSQL("CREATE TABLE " + table + "(id INTEGER PRIMARY KEY, v TEXT)");
  c.ExecSQL("INSERT INTO " + table + "(v) VALUES ('" + std::string(kMarker) + "')");
  c.ExecSQL("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
            "INSERT INTO " + table + "(v) SELECT printf('row %06d of the table', i) FROM n");
}

// The count is exact, so a test that writes in between has to delete its extra row and keep row 1
// before calling this. The integrity check also reads pages that the two queries may not touch.
void ExpectReadable(TSQLiteConnection& c, const std::string& table = "t") {
  EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + table), "2000");
  EXPECT_EQ(Scalar(c, "SELECT v FROM " + table + " WHERE id = 1"), kMarker);
  EXPECT_EQ(Scalar(c, "PRAGMA integrity_check"), "ok");
}

// Opening (or the first query) fails with an SQLite error, never a crash.
void ExpectRefused(const std::string& path, uint8_t algorithm, const std::string& key) {
  // The error may come from Open or from the first query, so both are inside the try. The low byte
  // of an SQLite code is its primary code, so masking with 0xFF accepts the extended forms of
  // SQLITE_CORRUPT as well.
  try {
    auto c = Open(path, algorithm, key);
    Scalar(*c, "SELECT count(*) FROM t");
    ADD_FAILURE() << "opened with key '" << key << "'";
  } catch (const ESQLiteError& e) {
    EXPECT_TRUE(e.ErrorCode == SQLITE_NOTADB || (e.ErrorCode & 0xFF) == SQLITE_CORRUPT)
        << e.ErrorCode << " " << e.what();
  }
}

// A page of the file deciphered as the format lays it out, with an encryptor of its own.
std::vector<uint8_t> DecipherPage(const std::vector<uint8_t>& file, uint32_t pageSize,
                                  uint32_t page, TCREncryptionAlgorithm algorithm,
                                  const std::string& key) {
  // Pages are numbered from 1, so page n starts at (n - 1) * pageSize. With 1,024-byte pages, page
  // 3 is bytes 2048 to 3071. The page must lie entirely within the file.
  std::vector<uint8_t> bytes(file.begin() + (page - 1) * pageSize,
                             file.begin() + page * pageSize);
  TCREncryptor e;
  e.DataHeader = ehNone;
  e.SetEncryptionAlgorithm(algorithm);
  e.SetPassword(key);
  // The first 100 bytes of page 1 are the database header, which the format leaves plain.
  // Deciphering starts behind it on that page and at byte 0 on the others.
  const uint32_t offset = page == 1 ? 100 : 0;
  uint32_t size = pageSize - offset;
  uint8_t status = 9;
  e.DecryptValue(bytes.data() + offset, dkBytes, size, status);
  return bytes;
}

TEST(LitePageCodec, EveryAlgorithmCreatesReopensAndRefusesOtherKeys) {
  // The loop relies on the algorithm constants being consecutive from leTripleDES to leRC4.
  for (uint8_t algorithm = leTripleDES; algorithm <= leRC4; ++algorithm) {
    SCOPED_TRACE(LiteEncryptionAlgorithmName(algorithm));
    const std::string path = TempPath("alg" + std::to_string(algorithm));
    {
      auto c = Open(path, algorithm, "s3cret", true);
      Fill(*c);
    }
    const std::vector<uint8_t> file = ReadFileBytes(path);
    // More than 4,096 bytes means more than the first page was written. The header check that
    // follows compares 16 bytes: fifteen characters and the zero byte that ends SQLite's magic
    // string.
    ASSERT_GT(file.size(), 4096u);
    // The header stays plain, nothing of the rows is readable.
    EXPECT_EQ(std::memcmp(file.data(), "SQLite format 3", 16), 0);
    EXPECT_FALSE(Contains(file, kMarker));
    EXPECT_FALSE(Contains(file, "row 000"));
    // The schema text lies on page 1 behind the header, so this shows that the first page is
    // enciphered past its plain part.
    EXPECT_FALSE(Contains(file, "CREATE TABLE"));
    {
      auto c = Open(path, algorithm, "s3cret");
      ExpectReadable(*c);
      EXPECT_EQ(Scalar(*c, "PRAGMA temp_store"), "2");  // no plain temporary files
      c->ExecSQL("UPDATE t SET v = v || '!' WHERE id = 2");
    }
    ExpectRefused(path, algorithm, "wrong");
    // An empty key means a plain open, which has to be refused just like a wrong key.
    ExpectRefused(path, leDefault, "");
    // Without the codec at all (SQLite's own VFS): the same refusal.
    sqlite3* db = nullptr;
    // Opening succeeds because SQLite does not read the file until it needs the schema. The
    // refusal shows up at the first query.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::remove(path.c_str());
  }
}

TEST(LitePageCodec, FileFormatIsWholePagesInZeroIvCbcWithAPlainHeader) {
  const std::string path = TempPath("format");
  {
    auto c = Open(path, leAES256, "format-key", true);
    // The page size can still be chosen here because the database has no content yet. Once pages
    // exist under a key it is fixed, as the vacuum test shows.
    c->ExecSQL("PRAGMA page_size = 1024");
    Fill(*c);
  }
  const std::vector<uint8_t> file = ReadFileBytes(path);
  // The header stores the page size as two bytes, high byte first, at offset 16. For 1,024 these
  // are 4 and 0: 4 * 256 + 0. It can be read without the key because the header is plain.
  const uint32_t pageSize = file[16] * 256u + file[17];
  ASSERT_EQ(pageSize, 1024u);
  ASSERT_EQ(file.size() % pageSize, 0u);
  // Page 1: bytes 100.. decipher to a table b-tree page header (leaf 13 or interior 5) and the
  // schema's text.
  std::vector<uint8_t> page1 = DecipherPage(file, pageSize, 1, eaAES256, "format-key");
  // On page 1 the b-tree header follows the 100-byte file header, so byte 100 is the first one
  // deciphered. A wrong offset, key or starting vector would spoil it.
  EXPECT_TRUE(page1[100] == 13 || page1[100] == 5) << int(page1[100]);
  EXPECT_TRUE(Contains(page1, "CREATE TABLE t"));
  // Somewhere a data page holds the marker once deciphered.
  bool found = false;
  // Page 1 was examined above, so the search starts at page 2 and stops at the first page that
  // holds the marker. Each page is deciphered alone, which works only if no page depends on the
  // one before it.
  for (uint32_t p = 2; p <= file.size() / pageSize && !found; ++p)
    found = Contains(DecipherPage(file, pageSize, p, eaAES256, "format-key"), kMarker);
  EXPECT_TRUE(found);
  std::remove(path.c_str());
}

TEST(LitePageCodec, VacuumKeepsTheDatabaseEncipheredAndItsPageSize) {
  const std::string path = TempPath("vacuum");
  {
    auto c = Open(path, leAES128, "vk", true);
    Fill(*c);
    // The ids divisible by 3 run from 3 to 1998, which is 666 rows, leaving 2000 - 666 = 1334. Row
    // 1 with the marker survives.
    c->ExecSQL("DELETE FROM t WHERE id % 3 = 0");
    c->ExecSQL("VACUUM");
    EXPECT_EQ(Scalar(*c, "SELECT count(*) FROM t"), "1334");
    // Pages are enciphered in units of the page size: a keyed database keeps its size.
    try {
      // The connection refuses this statement itself, with its own message, before any page is
      // rewritten.
      c->ExecSQL("PRAGMA page_size = 8192");
      ADD_FAILURE();
    } catch (const ESQLiteError& e) {
      EXPECT_STREQ(e.what(), SCodecPageSizeFixed);
    }
    c->ExecSQL("PRAGMA page_size = 4096");  // the size it has
    // Outside the connection's check, a VACUUM into another page size rolls back.
    sqlite3* db = c->GetAPI().DatabaseHandle;
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA page_size = 8192", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(Scalar(*c, "PRAGMA page_size"), "4096");
    EXPECT_EQ(Scalar(*c, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Scalar(*c, "SELECT v FROM t WHERE id = 1"), kMarker);
  }
  // The file is read after the connection has closed, so this covers what VACUUM wrote back: the
  // page size in the header is unchanged and the rows are still unreadable.
  const std::vector<uint8_t> file = ReadFileBytes(path);
  EXPECT_EQ(file[16] * 256u + file[17], 4096u);
  EXPECT_FALSE(Contains(file, kMarker));
  EXPECT_FALSE(Contains(file, "row 000"));
  {
    auto c = Open(path, leAES128, "vk");
    EXPECT_EQ(Scalar(*c, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Scalar(*c, "SELECT v FROM t WHERE id = 1"), kMarker);
  }
  ExpectRefused(path, leAES128, "other");
  // A page size other than the default survives a rekey.
  std::remove(path.c_str());
  // One size below and one above the default of 4,096. Each is set on a new database before the
  // first table, since it could not be changed later.
  for (const char* size : {"1024", "16384"}) {
    SCOPED_TRACE(size);
    {
      auto c = Open(path, leAES128, "vk", true);
      c->ExecSQL(std::string("PRAGMA page_size = ") + size);
      Fill(*c);
      c->ExecSQL("PRAGMA rekey = 'vk2'");
      EXPECT_EQ(Scalar(*c, "PRAGMA page_size"), size);
    }
    auto c = Open(path, leAES128, "vk2");
    ExpectReadable(*c);
    // The connection is released before the file is removed, and the next pass creates the same
    // path again.
    c.reset();
    std::remove(path.c_str());
  }
  std::remove(path.c_str());
}

TEST(LitePageCodec, PragmaRoutesSetChangeAndRemoveTheKey) {
  const std::string path = TempPath("pragmas");
  {
    auto c = Open(path, leTripleDES, "", true);  // no key: a plain open
    // The algorithm has to come first: a key set while no algorithm is chosen is ignored. Both
    // must also precede the first table, so that the pages are enciphered from the start.
    c->ExecSQL("PRAGMA encryption = Blowfish; PRAGMA key = 'first'");
    Fill(*c);
  }
  EXPECT_FALSE(Contains(ReadFileBytes(path), kMarker));
  {
    auto c = Open(path, leBlowfish, "first");
    ExpectReadable(*c);
    // The same connection keeps working after the rekey, so reads must use the new key at once.
    // The insert and delete below check writes as well and leave the count at 2,000.
    c->ExecSQL("PRAGMA rekey = 'second'");
    ExpectReadable(*c);
    c->ExecSQL("INSERT INTO t(v) VALUES ('after rekey'); DELETE FROM t WHERE v = 'after rekey'");
  }
  ExpectRefused(path, leBlowfish, "first");
  {
    auto c = Open(path, leBlowfish, "second");
    ExpectReadable(*c);
    // hexrekey: "third" in hex.
    c->ExecSQL("PRAGMA main.hexrekey = '7468697264'");
  }
  {
    auto c = Open(path, leBlowfish, "third");
    ExpectReadable(*c);
    c->ExecSQL("PRAGMA rekey = ''");  // back to a plain database
  }
  EXPECT_TRUE(Contains(ReadFileBytes(path), kMarker));
  sqlite3* db = nullptr;
  // SQLite's own VFS can read the file again, so removing the key left an ordinary database and no
  // trace of the codec's layout.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  {
    // A key given by PRAGMA on a database opened without one, with hexkey.
    auto c = Open(path, leTripleDES, "");
    // With an algorithm chosen, rekey enciphers a database that was plain until now. Without one
    // it fails, as the next test shows.
    c->ExecSQL("PRAGMA encryption = AES128");
    c->ExecSQL("PRAGMA rekey = 'fourth'");
  }
  {
    // The connection's schema probe fails without the key, so the pragmas reach SQLite's own
    // statement path here: SQLITE_FCNTL_PRAGMA on the file of the codec's VFS.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, CodecVfsName), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    // The hex digits 66 6f 75 72 74 68 spell fourth, the key set by the rekey above. The algorithm
    // name is accepted in lower case too.
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA encryption = aes128; PRAGMA hexkey = '666f75727468'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT v FROM t WHERE id = 1", -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The text belongs to the statement and becomes invalid when it is finalized, so it is
    // compared first.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), kMarker);
    sqlite3_finalize(stmt);
    // A rewrite cannot run inside SQLite's parser: refused there with a message.
    char* message = nullptr;
    // sqlite3_exec allocates the message, and the caller releases it with sqlite3_free.
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA rekey = 'x'", nullptr, nullptr, &message), SQLITE_ERROR);
    EXPECT_NE(message, nullptr);
    sqlite3_free(message);
    sqlite3_close(db);
  }
  std::remove(path.c_str());
}

TEST(LitePageCodec, KeyWithoutAlgorithmIsIgnoredAndRekeyOfAPlainDatabaseFails) {
  const std::string path = TempPath("noalg");
  auto c = Open(path, leTripleDES, "", true);
  c->ExecSQL("PRAGMA encryption = NONE; PRAGMA key = 'ignored'");
  Fill(*c);
  // The connection is still open, but its inserts are committed and therefore already in the file.
  // Finding the marker shows that the key had no effect.
  EXPECT_TRUE(Contains(ReadFileBytes(path), kMarker));
  sqlite3* db = c->GetAPI().DatabaseHandle;
  // Without an algorithm, setting a key reports success and does nothing, while changing one is an
  // error. A caller therefore cannot take SQLITE_OK from sqlite3_key as proof that the database is
  // encrypted. An unknown schema name is an error for both.
  EXPECT_EQ(c->GetAPI().sqlite3_key(db, "k", 1), SQLITE_OK);
  EXPECT_EQ(c->GetAPI().sqlite3_rekey(db, "k", 1), SQLITE_ERROR);
  EXPECT_EQ(c->GetAPI().sqlite3_key_v2(db, "nosuch", "k", 1), SQLITE_ERROR);
  EXPECT_EQ(c->GetAPI().sqlite3_rekey_v2(db, "nosuch", "k", 1), SQLITE_ERROR);
  try {
    c->ExecSQL("PRAGMA rekey = 'k'");
    ADD_FAILURE();
  } catch (const ESQLiteError& e) {
    EXPECT_EQ(e.ErrorCode, SQLITE_ERROR);
    EXPECT_STREQ(e.what(), SCodecRekeyNoCodec);
  }
  ExpectReadable(*c);
  c.reset();
  std::remove(path.c_str());
}

TEST(LitePageCodec, KeyEntriesOfTheTableAreTheCodecs) {
  TSQLite3API api;
  api.Direct = true;
  api.Load();
  // Positions 80 to 83 must be backed by real functions after loading. The comparisons below then
  // check that the four key entries point straight at the codec's functions.
  for (int i = 80; i <= 83; ++i) EXPECT_FALSE(api.IsEntryPlaceholder(i)) << api.EntryName(i);
  EXPECT_EQ(api.sqlite3_key, &CodecKey);
  EXPECT_EQ(api.sqlite3_key_v2, &CodecKeyV2);
  EXPECT_EQ(api.sqlite3_rekey, &CodecRekey);
  EXPECT_EQ(api.sqlite3_rekey_v2, &CodecRekeyV2);
  // The shim never becomes the default VFS.
  CodecVfs();
  // sqlite3_vfs_find with a null name returns the default VFS. Databases opened without naming a
  // VFS must keep using SQLite's own, so the codec is found by its name alone.
  EXPECT_NE(sqlite3_vfs_find(nullptr), CodecVfs());
  EXPECT_EQ(sqlite3_vfs_find(CodecVfsName), CodecVfs());
  // An in-memory database has no file for a codec: keys are ignored.
  sqlite3* db = nullptr;
  // Even when opened through the codec's VFS, a memory database behaves like one without an
  // algorithm: the key is accepted and ignored, and the rekey fails.
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, CodecVfsName), SQLITE_OK);
  EXPECT_EQ(api.sqlite3_key(db, "k", 1), SQLITE_OK);
  EXPECT_EQ(api.sqlite3_rekey(db, "k", 1), SQLITE_ERROR);
  sqlite3_close(db);
}

TEST(LitePageCodec, AttachWithKeyTakesTheMainDatabasesAlgorithm) {
  const std::string aux = TempPath("aux");
  const std::string mainPath = TempPath("main");
  {
    // An in-memory main database (as a DBF connection has) with only an algorithm chosen.
    auto c = Open(":memory:", leTripleDES, "", true);
    try {
      c->ExecSQL("ATTACH '" + aux + "' AS aux KEY 'aux-key'");
      ADD_FAILURE() << "a key without an algorithm was accepted";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), SCodecAttachNoAlgorithm);
    }
    c->ExecSQL("PRAGMA encryption = CAST128");
    // The value 0 is SQLite's default. Choosing an algorithm does not change it; attaching a keyed
    // database does.
    EXPECT_EQ(Scalar(*c, "PRAGMA temp_store"), "0");
    c->ExecSQL("ATTACH '" + aux + "' AS aux KEY 'aux-' || 'key'");
    // Statement journals and temporary tables no longer reach plain temporary files.
    EXPECT_EQ(Scalar(*c, "PRAGMA temp_store"), "2");
    Fill(*c, "aux.t");
    c->ExecSQL("DETACH aux");
    // The file was created with the expression 'aux-' || 'key'. Reattaching it with the literal
    // aux-key shows that the expression was evaluated and its result used as the key.
    c->ExecSQL("ATTACH '" + aux + "' AS aux KEY 'aux-key'");
    ExpectReadable(*c, "aux.t");
    c->ExecSQL("DETACH aux");
    // The key can also travel in the query part of a file: name, with no KEY clause in the
    // statement.
    c->ExecSQL("ATTACH 'file:" + aux + "?key=aux-key' AS viauri");
    ExpectReadable(*c, "viauri.t");
    c->ExecSQL("DETACH viauri");
    // A wrong key and a missing key must both fail. The %s stands for the file path and is
    // replaced by hand below.
    for (const char* sql : {"ATTACH '%s' AS aux KEY 'wrong'", "ATTACH '%s' AS aux"}) {
      std::string text = sql;
      text.replace(text.find("%s"), 2, aux);
      // SQLite reads the new database's schema while it attaches it: the ATTACH fails.
      EXPECT_THROW(c->ExecSQL(text), ESQLiteError) << sql;
      // A failed ATTACH must not leave the schema name behind, or the next pass would fail because
      // the name is taken and not because of the key.
      EXPECT_EQ(Scalar(*c, "SELECT count(*) FROM pragma_database_list WHERE name = 'aux'"), "0");
    }
  }
  EXPECT_FALSE(Contains(ReadFileBytes(aux), kMarker));
  {
    // The file name and the key as parameters, named and nameless.
    auto c = Open(":memory:", leTripleDES, "", true);
    c->ExecSQL("PRAGMA encryption = CAST128");
    struct Case {
      const char* sql;
      std::vector<std::string> values;
    } cases[] = {
        {"ATTACH :file AS aux KEY :key", {aux, "aux-key"}},
        {"ATTACH ? AS aux KEY 'aux-' || ?", {aux, "key"}},
        {"ATTACH ? AS aux KEY ?", {aux, "wrong"}},
    };
    // Parameters are set by position, so :file and :key are 0 and 1 just like the nameless ones.
    // In the second case the parameter is just part of the key: 'aux-' || 'key'.
    for (const Case& k : cases) {
      SCOPED_TRACE(k.sql);
      auto cmd = c->GetCommandClass().NewCommand();
      cmd->SetConnection(c.get());
      cmd->SetSQL(k.sql);
      for (size_t i = 0; i < k.values.size(); ++i) cmd->Params[static_cast<int>(i)]->SetValue(k.values[i]);
      // This ATTACH fails, so there is nothing to read or detach.
      if (k.values[1] == "wrong") {
        EXPECT_THROW(cmd->Execute(), ESQLiteError);
        continue;
      }
      cmd->Execute();
      ExpectReadable(*c, "aux.t");
      c->ExecSQL("DETACH aux");
    }
  }
  {
    // A keyed main database (its algorithm is the one attached files take): a rekey of the
    // attached one leaves main alone.
    auto c = Open(mainPath, leCast128, "main-key", true);
    // Both databases now have a table t with the same rows, so the reads below name the schema to
    // be sure which file they reach.
    Fill(*c);
    c->ExecSQL("ATTACH '" + aux + "' AS aux KEY 'aux-key'");
    ExpectReadable(*c, "aux.t");
    c->ExecSQL("PRAGMA aux.rekey = 'aux-key-2'");
    ExpectReadable(*c, "aux.t");
    ExpectReadable(*c, "main.t");
  }
  {
    // Main opens with its old key and the attached file with its new one, which shows that the
    // rekey was stored in the right file and nowhere else.
    auto c = Open(mainPath, leCast128, "main-key");
    ExpectReadable(*c);
    c->ExecSQL("ATTACH '" + aux + "' AS aux KEY 'aux-key-2'");
    ExpectReadable(*c, "aux.t");
  }
  std::remove(aux.c_str());
  std::remove(mainPath.c_str());
}

TEST(LitePageCodec, FailedRekeyLeavesTheDatabaseReadableWithTheOldKey) {
  // The failure hits the first write, a write in the middle and late writes of the rewrite.
  const std::string path = TempPath("rekeyfail");
  int pages = 0;
  {
    auto c = Open(path, leAES128, "old", true);
    Fill(*c);
    // The page count sets the failure points below, since a rekey rewrites the pages of the whole
    // database.
    pages = std::stoi(Scalar(*c, "PRAGMA page_count"));
  }
  const std::vector<uint8_t> original = ReadFileBytes(path);
  // More than 8 pages keeps the four failure points 0, 1, pages / 2 and pages - 1 distinct.
  ASSERT_GT(pages, 8);
  for (int failAfter : {0, 1, pages / 2, pages - 1}) {
    SCOPED_TRACE(failAfter);
    WriteFileBytes(path, original);
    {
      auto c = Open(path, leAES128, "old");
      // Armed after Open, so that the count applies to the writes of the rekey.
      CodecFailWriteAfter(failAfter);
      EXPECT_THROW(c->ExecSQL("PRAGMA rekey = 'new'"), ESQLiteError);
      // The failure switch is not tied to a connection. It is turned off here before anything else
      // writes, or the later statements and passes would fail too.
      CodecFailWriteAfter(-1);
      // The connection must have gone back to the old key along with the file. The insert and
      // delete below then show that it can still write, and the reopening that the result on disk
      // matches.
      ExpectReadable(*c);
      c->ExecSQL("INSERT INTO t(v) VALUES ('x'); DELETE FROM t WHERE v = 'x'");
    }
    {
      auto c = Open(path, leAES128, "old");
      ExpectReadable(*c);
    }
    ExpectRefused(path, leAES128, "new");
    std::remove((path + "-journal").c_str());
  }
  std::remove(path.c_str());
}

TEST(LitePageCodec, JournalImagesAreEncipheredAndAHotJournalPlaysBack) {
  const std::string path = TempPath("journal");
  const std::string copy = TempPath("journalcopy");
  auto c = Open(path, leAES256, "jk", true);
  Fill(*c);
  // A persisted journal keeps the old page images after the commit.
  c->ExecSQL("PRAGMA journal_mode = PERSIST");
  // The journal receives the page as it was before the change, which is the page with the marker.
  // That makes the journal the place where the marker would show if old images were written plain.
  c->ExecSQL("UPDATE t SET v = 'changed' WHERE id = 1");
  const std::vector<uint8_t> journal = ReadFileBytes(path + "-journal");
  ASSERT_GT(journal.size(), 4096u);
  EXPECT_FALSE(Contains(journal, kMarker));
  EXPECT_FALSE(Contains(journal, "row 000"));
  // Puts the marker back, because ExpectReadable looks for it in row 1 at the end.
  c->ExecSQL("UPDATE t SET v = '" + std::string(kMarker) + "' WHERE id = 1");
  c->ExecSQL("PRAGMA journal_mode = DELETE");

  // A transaction whose changed pages spilled into the file before it ended: the file and its
  // journal as a crash would leave them.
  const std::vector<uint8_t> before = ReadFileBytes(path);
  // A cache of 10 pages is far too small for the update below. Each new value is 10 + 300 = 310
  // characters, so 2,000 rows make 620,000 bytes, and SQLite has to write changed pages to the
  // file before the transaction ends.
  c->ExecSQL("PRAGMA cache_size = 10");
  c->ExecSQL("BEGIN");
  c->ExecSQL("UPDATE t SET v = printf('half-done %300d', id)");
  // Both files are copied while the transaction is open. The rollback that follows restores the
  // original but does not touch the copies.
  WriteFileBytes(copy, ReadFileBytes(path));
  WriteFileBytes(copy + "-journal", ReadFileBytes(path + "-journal"));
  c->ExecSQL("ROLLBACK");
  // Without this the playback below would prove nothing, as an unchanged file needs no journal to
  // be readable.
  ASSERT_NE(ReadFileBytes(copy), before);  // pages did reach the file
  // The journal's header is SQLite's (its magic), the page images behind it are not readable.
  const std::vector<uint8_t> hot = ReadFileBytes(copy + "-journal");
  EXPECT_TRUE(Contains(hot, "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7"));
  EXPECT_FALSE(Contains(hot, kMarker));
  {
    // The copy's journal is hot: opening with the key plays it back.
    auto r = Open(copy, leAES256, "jk");
    ExpectReadable(*r);
    // The update is gone completely and row 1 has its marker again, so the enciphered page images
    // were restored under the right pages.
    EXPECT_EQ(Scalar(*r, "SELECT count(*) FROM t WHERE v LIKE 'half-done%'"), "0");
  }
  // The original database, which went through an ordinary rollback, must be in the same state as
  // the recovered copy.
  ExpectReadable(*c);
  c.reset();
  for (const std::string& f : {path, copy, copy + "-journal", path + "-journal"})
    std::remove(f.c_str());
}

TEST(LitePageCodec, DamagedPagesGiveAnErrorNotACrash) {
  const std::string path = TempPath("damage");
  {
    auto c = Open(path, leBlowfish, "k", true);
    // The small page size makes the offsets in the cases below meaningful: byte 1024 is the start
    // of page 2, and the last 1,000 bytes lie within the last page.
    c->ExecSQL("PRAGMA page_size = 1024");
    Fill(*c);
  }
  const std::vector<uint8_t> good = ReadFileBytes(path);
  // Each damage function changes the file image in place, and the label names the case in a
  // failure message. The cut at half the size plus 300 bytes cannot fall on a page boundary,
  // because half of a multiple of 1,024 is a multiple of 512.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"page 2 scrambled", [](auto& f) { for (int i = 0; i < 64; ++i) f[1024 + 10 + i] ^= 0x5A; }},
      {"page 1 body scrambled", [](auto& f) { for (int i = 100; i < 300; ++i) f[i] ^= 0xFF; }},
      {"last page scrambled", [](auto& f) { f[f.size() - 500] ^= 1; f[f.size() - 1000] ^= 1; }},
      {"cut in a page", [](auto& f) { f.resize(f.size() / 2 + 300); }},
      {"every page but the header zeroed",
       [](auto& f) { std::fill(f.begin() + 100, f.end(), uint8_t{0}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the undamaged image, so damage does not add up.
    std::vector<uint8_t> bad = good;
    c.damage(bad);
    WriteFileBytes(path, bad);
    // Two outcomes are accepted: an SQLite error with a message at any step, or an open that works
    // with an integrity check that reports a problem. The sum makes SQLite read the row contents
    // as well.
    try {
      auto conn = Open(path, leBlowfish, "k");
      const std::string check = Scalar(*conn, "PRAGMA integrity_check");
      const std::string sum = Scalar(*conn, "SELECT sum(length(v)) FROM t");
      EXPECT_NE(check, "ok") << sum;
    } catch (const ESQLiteError& e) {
      EXPECT_NE(std::string(e.what()), "");
    }
  }
  std::remove(path.c_str());
}

TEST(LitePageCodec, WalIsRefusedOnKeyedDatabases) {
  const std::string path = TempPath("wal");
  auto c = Open(path, leAES256, "k", true);
  Fill(*c);
  try {
    c->ExecSQL("PRAGMA journal_mode = WAL");
    ADD_FAILURE();
  } catch (const ESQLiteError& e) {
    // The refusal text is searched for inside the message, so further text around it is allowed.
    EXPECT_NE(std::string(e.what()).find(SCodecWalRefused), std::string::npos) << e.what();
  }
  EXPECT_EQ(Scalar(*c, "PRAGMA journal_mode"), "delete");
  c.reset();
  // A plain database in WAL mode with a codec cannot take a key or be rekeyed.
  const std::string plain = TempPath("walplain");
  c = Open(plain, leTripleDES, "", true);
  // An algorithm without a key leaves the database plain, so WAL is still allowed here. The key
  // and rekey attempts below are what must fail, and the row must remain readable after both.
  c->ExecSQL("PRAGMA encryption = AES256");
  c->ExecSQL("PRAGMA journal_mode = WAL");
  c->ExecSQL("CREATE TABLE t(a); INSERT INTO t VALUES (1)");
  EXPECT_THROW(c->ExecSQL("PRAGMA rekey = 'k'"), ESQLiteError);
  EXPECT_THROW(c->ExecSQL("PRAGMA key = 'k'"), ESQLiteError);
  EXPECT_EQ(Scalar(*c, "SELECT a FROM t"), "1");
  c.reset();

  // A keyed attached database: the pragma without a schema (every database) is refused by the
  // connection ...
  const std::string aux = TempPath("walaux");
  c = Open(":memory:", leTripleDES, "", true);
  c->ExecSQL("PRAGMA encryption = AES256; ATTACH '" + aux + "' AS aux KEY 'ak'");
  Fill(*c, "aux.t");
  EXPECT_THROW(c->ExecSQL("PRAGMA journal_mode = WAL"), ESQLiteError);
  EXPECT_THROW(c->ExecSQL("PRAGMA aux.journal_mode = wal"), ESQLiteError);
  EXPECT_EQ(Scalar(*c, "PRAGMA aux.journal_mode"), "delete");
  c.reset();
  // ... and, outside the connection, the file never announces WAL: the switch fails on writing.
  std::remove(plain.c_str());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(plain.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            CodecVfsName),
            SQLITE_OK);
  std::remove(aux.c_str());
  // sqlite3_exec runs these statements one after the other, so algorithm and key are in place
  // before CREATE TABLE writes the first page of the attached file.
  const std::string sql = "ATTACH '" + aux + "' AS aux; PRAGMA aux.encryption = AES256; " +
                          "PRAGMA aux.key = 'ak'; CREATE TABLE aux.t(id INTEGER PRIMARY KEY, v);" +
                          "INSERT INTO aux.t(v) VALUES ('" + kMarker + "')";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // A second connection reads the file while the bare handle still has it open, which shows that
  // both routes encipher alike. It is released before the journal mode switch so that it holds no
  // lock on the file.
  c = Open(":memory:", leTripleDES, "", true);
  c->ExecSQL("PRAGMA encryption = AES256; ATTACH '" + aux + "' AS aux KEY 'ak'");
  EXPECT_EQ(Scalar(*c, "SELECT v FROM aux.t"), kMarker);
  c.reset();
  EXPECT_NE(sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // The failed switch must leave the attached file as it was: readable with its key, and still in
  // delete mode.
  c = Open(":memory:", leTripleDES, "", true);
  c->ExecSQL("PRAGMA encryption = AES256; ATTACH '" + aux + "' AS aux KEY 'ak'");
  EXPECT_EQ(Scalar(*c, "SELECT v FROM aux.t"), kMarker);
  EXPECT_EQ(Scalar(*c, "PRAGMA aux.journal_mode"), "delete");
  c.reset();
  EXPECT_FALSE(Contains(ReadFileBytes(aux), kMarker));
  for (const std::string& f : {path, plain, plain + "-wal", plain + "-shm", aux})
    std::remove(f.c_str());
}

TEST(LitePageCodec, FilesEncipheredFromByte16AreRead) {
  const std::string path = TempPath("legacy");
  {
    auto c = Open(path, leTripleDES, "old-format", true);
    Fill(*c);
  }
  std::vector<uint8_t> file = ReadFileBytes(path);
  // Read now, while the header is plain. Further down these two bytes are overwritten with
  // ciphertext, and the size is needed to compare against.
  const uint32_t pageSize = file[16] * 256u + file[17];
  // Page 1 as an older writer left it: plain up to byte 16, enciphered from there.
  std::vector<uint8_t> page1 = DecipherPage(file, pageSize, 1, eaTripleDES, "old-format");
  TCREncryptor e;
  e.DataHeader = ehNone;
  e.SetEncryptionAlgorithm(eaTripleDES);
  e.SetPassword("old-format");
  TBytes sealed;
  // Enciphers from byte 16 to the end of the page, so just the 16-byte magic string stays plain.
  // For a 4,096-byte page that is 4,080 bytes.
  uint32_t size = pageSize - 16;
  e.EncryptData(sealed, page1.data() + 16, size);
  std::memcpy(file.data() + 16, sealed.data(), size);
  WriteFileBytes(path, file);
  // Confirms the setup: the page size in the header is now ciphertext, so opening the file cannot
  // rely on reading it directly.
  ASSERT_NE(file[16] * 256u + file[17], pageSize);
  {
    auto c = Open(path, leTripleDES, "old-format");
    ExpectReadable(*c);
    // Any change writes page 1 (its change counter) in the current form.
    c->ExecSQL("INSERT INTO t(v) VALUES ('x'); DELETE FROM t WHERE v = 'x'");
  }
  // After one write the page size is readable again, so page 1 was stored with its 100-byte header
  // plain. The reopening below checks that the converted file works.
  EXPECT_EQ(ReadFileBytes(path)[16] * 256u + ReadFileBytes(path)[17], pageSize);
  {
    auto c = Open(path, leTripleDES, "old-format");
    ExpectReadable(*c);
  }
  std::remove(path.c_str());
}

TEST(LitePageCodec, StatementRecognition) {
  struct Case {
    const char* sql;
    TCodecStatement::TKind kind;
    const char* schema;
    const char* name;
    const char* value;
  } cases[] = {
      {"PRAGMA key = 'a''b'", TCodecStatement::ckPragma, "main", "key", "a'b"},
      {"  pragma  AUX . ReKey=\"x\" ;", TCodecStatement::ckPragma, "AUX", "rekey", "x"},
      {"PRAGMA encryption(AES256)", TCodecStatement::ckPragma, "main", "encryption", "AES256"},
      {"/* c */ PRAGMA [my db].hexkey = '00ff'", TCodecStatement::ckPragma, "my db", "hexkey",
       "00ff"},
      {"PRAGMA key", TCodecStatement::ckPragma, "main", "key", ""},
      {"PRAGMA journal_mode = WAL", TCodecStatement::ckPragma, "main", "journal_mode", "WAL"},
      {"PRAGMA cache_size = 10", TCodecStatement::ckNone, "", "", ""},
      {"SELECT 'PRAGMA key = 1'", TCodecStatement::ckNone, "", "", ""},
      {"PRAGMA key 'x'", TCodecStatement::ckNone, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const TCodecStatement s = CodecParseStatement(c.sql);
    EXPECT_EQ(s.Kind, c.kind);
    if (s.Kind != TCodecStatement::ckPragma) continue;
    EXPECT_EQ(s.Schema, c.schema);
    EXPECT_EQ(s.Name, c.name);
    EXPECT_EQ(s.Value, c.value);
    EXPECT_EQ(s.HasValue, *c.value != 0);
  }
  TCodecStatement a = CodecParseStatement("ATTACH DATABASE 'f.db' AS x KEY 'k1';");
  EXPECT_EQ(a.Kind, TCodecStatement::ckAttach);
  EXPECT_TRUE(a.HasKey && a.KeyIsLiteral);
  // A literal key is returned without its quotes, ready to use. An expression, as in the next
  // case, is returned as SQL text, because it still has to be evaluated and may contain
  // parameters.
  EXPECT_EQ(a.KeyExpression, "k1");
  a = CodecParseStatement("attach ('a' || 'b') as \"x\" key 'k' || :p");
  EXPECT_TRUE(a.HasKey && !a.KeyIsLiteral);
  EXPECT_EQ(a.KeyExpression, "'k' || :p");
  a = CodecParseStatement("ATTACH 'f.db' AS x");
  EXPECT_EQ(a.Kind, TCodecStatement::ckAttach);
  EXPECT_FALSE(a.HasKey);
  std::string key;
  // The bytes are 61, 62, 00 and 63, that is a, b, zero and c.
  EXPECT_TRUE(CodecHexKeyText("61620063", key));
  EXPECT_EQ(key, "ab");  // cut at the first zero byte
  EXPECT_FALSE(CodecHexKeyText("6g", key));
  // The length is an upper limit. With 7 bytes the zero after abc ends the key first, and with a
  // length of 2 the key is ab although more text follows.
  EXPECT_EQ(CodecKeyText("abc\0def", 7), "abc");
  EXPECT_EQ(CodecKeyText("abcdef", 2), "ab");
  EXPECT_EQ(CodecAlgorithmByName("rc4"), leRC4);
  EXPECT_EQ(CodecAlgorithmByName("none"), CodecNoAlgorithm);
}

}  // namespace
}  // namespace travo
