/*
 * Reads the record of earlier packing at the start of a make and writes a new one for the next.
 * open() checks the database from its identity down to its pages, and hands the connection and the
 * two prepared lookups to the object only when everything has passed; until then find() and
 * findArchive() see a null lookup and report a miss. A lookup accepts a row only after its types,
 * its key and the sense of its values have been checked. writePackCache shares no connection with
 * the reader: it builds a separate database from the entries it is given and renames it over the
 * old one.
 */
#include "engine/make/pack_cache.h"

#include <sqlite3.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/common/sql.h"
#include "engine/common/store.h"
#include "platform/file_system.h"

namespace engine::make {
namespace {

// The file's identity and format version: a database that is not a cache of this layout is
// refused as a whole rather than read column by column.
constexpr int kApplicationId = 0x7A70636B;
// Raise this when the tables or the meaning of a column change. open() tests for equality, so
// older and newer caches are both refused.
constexpr int kFormatVersion = 1;

// These names, kCreate, the select in open() and the bindings in writePackCache describe one
// layout and have to change together.
constexpr const char* kPackColumns[] = {"path",       "size",        "mtime",      "ctime",
                                        "device",     "inode",       "executable", "settings",
                                        "digest",     "file_digest", "capacity",   "usize",
                                        "compressed", "extract",     "release",    "require_copy"};
constexpr const char* kArchiveColumns[] = {"name", "signature", "release", "stamp"};

// The insert statements name no columns, so their parameters follow the column order given here.
// As path is the primary key, a second entry for the same path replaces the first.
constexpr const char* kCreate =
    "create table pack (path text primary key, size integer not null, mtime integer not null, "
    "ctime integer not null, device integer not null, inode integer not null, "
    "executable integer not null, settings text not null, digest text not null, "
    "file_digest text not null, capacity integer not null, usize integer not null, "
    "compressed integer not null, extract integer not null, release text not null, "
    "require_copy text not null); "
    "create table archive (name text primary key, signature text not null, "
    "release text not null, stamp text not null)";

// The work SQLite may do for one make's reading, as for a release database: progress calls come
// every kProgressStep steps and reading stops after kProgressCalls of them. A make of a million
// files needs a small part of it.
constexpr int kProgressStep = 1000;
// The budget is about 1000 * 400000 = 400 million steps. It covers the checks in open() and the
// later lookups together, because the count restarts only in open().
constexpr int kProgressCalls = 400000;

// Bounds the free-form texts: the settings, a required copy's stamp and an archive's stamp.
constexpr size_t kTextLimit = 1024;

// A nonzero return makes SQLite interrupt the running statement, which the callers then handle
// like any other failed read.
int countProgress(void* data) {
  int* calls = static_cast<int*>(data);
  return ++*calls > kProgressCalls ? 1 : 0;
}

// Lower-case digits are refused, since the packer's digests are upper-case and are compared and
// used in file names as text.
bool isDigest(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The first column of the first row of sql as a number; false when there is none.
bool pragmaNumber(sqlite3* db, const char* sql, int64_t* value) {
  common::SqlStatement statement = common::prepareSql(db, sql);
  // A file that is no database at all also ends here, as SQLite cannot read its header.
  if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return false;
  *value = sqlite3_column_int64(statement.get(), 0);
  return true;
}

// Each table must be a plain table with exactly the cache's columns.
template <size_t N>
bool checkTable(sqlite3* db, const char* name, const char* const (&columns)[N], std::string* why) {
  // N comes from the array itself, so the column count passed on cannot drift from the list. Each
  // refusal sets *why; a plain table leaves it alone.
  switch (common::tableShape(db, name, columns, static_cast<int>(N))) {
    case common::TableShape::kPlain: return true;
    case common::TableShape::kNotADatabase:
      *why = std::string("not a database: ") + sqlite3_errmsg(db);
      break;
    case common::TableShape::kUnreadable:
      *why = std::string("unreadable: ") + sqlite3_errmsg(db);
      break;
    case common::TableShape::kNotPlain:
      *why = std::string("its ") + name + " table is missing or not a plain table";
      break;
    case common::TableShape::kOtherColumns:
      *why = std::string("its ") + name + " table has other columns";
      break;
  }
  return false;
}

// The column's text when it is a text of at most limit bytes without a NUL.
bool textColumn(sqlite3_stmt* row, int column, size_t limit, std::string* out) {
  // The type is asked first because SQLite would otherwise convert a number to text on request and
  // hide that the column holds the wrong kind of value.
  if (sqlite3_column_type(row, column) != SQLITE_TEXT) return false;
  int bytes = sqlite3_column_bytes(row, column);
  if (bytes < 0 || static_cast<size_t>(bytes) > limit) return false;
  const unsigned char* text = sqlite3_column_text(row, column);
  // A null pointer for a text that has bytes means SQLite ran out of memory.
  if (text == nullptr && bytes > 0) return false;
  out->assign(text != nullptr ? reinterpret_cast<const char*>(text) : "",
              static_cast<size_t>(bytes));
  // A NUL inside would cut the text short wherever it is later used as a C string. On false, *out
  // may already hold the refused text, so callers read into a local object first.
  return out->find('\0') == std::string::npos;
}

bool integerColumn(sqlite3_stmt* row, int column, int64_t* out) {
  // SQLite lets an ordinary column hold a value of another type whatever its declaration says, and
  // reading such a value as a number could quietly give 0.
  if (sqlite3_column_type(row, column) != SQLITE_INTEGER) return false;
  *out = sqlite3_column_int64(row, column);
  return true;
}

bool flagColumn(sqlite3_stmt* row, int column, bool* out) {
  int64_t value = 0;
  if (!integerColumn(row, column, &value) || (value != 0 && value != 1)) return false;
  *out = value == 1;
  return true;
}

}  // namespace

// The stamp is reset before the file is examined, so a failure leaves size -1, which find() turns
// down at once.
bool stampFile(const std::string& path, FileStamp* stamp) {
  PlatformFileStatus info;
  *stamp = FileStamp{};
  if (!platformStatus(path, &info)) return false;
  stamp->size = info.size;
  stamp->mtimeNs = info.modifiedNanos;
  stamp->ctimeNs = info.changedNanos;
  stamp->device = info.device;
  stamp->inode = info.inode;
  stamp->executable = info.executable();
  return true;
}

// The text is meant to be compared whole, so the order of the fields and the single spaces between
// them are part of the recorded format. Changing either makes the stamps in existing caches stop
// matching.
std::string madeFileStamp(const std::string& path) {
  PlatformFileStatus info;
  if (!platformLinkStatus(path, &info) || info.kind != PlatformFileKind::kRegular) return "";
  return std::to_string(static_cast<long long>(info.size)) + " " +
         std::to_string(info.modifiedNanos) + " " + std::to_string(info.changedNanos) + " " +
         std::to_string(static_cast<unsigned long long>(info.device)) + " " +
         std::to_string(static_cast<unsigned long long>(info.inode));
}

// The runtime packs with one set of deflate parameters (level 6, 32 KiB window, memory level 8);
// the bytes they give may change with zlib's version, so a cache of another zlib is another
// packer's. Change the text here when the runtime's parameters change.
std::string packSettings(bool required, bool compressed, bool extract) {
  // Required and compressed but not extracted gives "require=1 compress=1 extract=0", followed by
  // the deflate parameters and the zlib version.
  std::string text = "require=";
  text += required ? '1' : '0';
  text += " compress=";
  text += compressed ? '1' : '0';
  text += " extract=";
  text += extract ? '1' : '0';
  text += " deflate=6/31/8 zlib=";
  // This is the version of the library loaded at run time, not of the header compiled against, so
  // replacing a shared zlib also changes the text.
  text += zlibVersion();
  return text;
}

bool isReleaseName(const std::string& name) {
  // The limit of 255 is also the one find() and findArchive() put on the release column.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // Comparing only the prefix also rules out the temporary names writePackCache makes by adding to
  // the cache's name.
  if (name.compare(0, std::strlen(kPackCacheName), kPackCacheName) == 0) return false;
  for (char c : name) {
    // The cast matters where char is signed: the bytes of a UTF-8 name above 0x7F would otherwise
    // be negative and count as control characters.
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

PackCache::PackCache() = default;
PackCache::~PackCache() { close(); }

// Does no harm on a cache that was never opened or is already closed; open() relies on that when
// it starts by calling this.
void PackCache::close() {
  lookup_.reset();  // before their connection
  archiveLookup_.reset();
  db_.reset();
}

// Each early return leaves the members empty, because everything is held in locals until the last
// check has passed. A cache opened earlier is gone by then, even when the new one is refused.
bool PackCache::open(const std::string& output, std::string* why) {
  why->clear();
  close();
  const std::string path = output + kPackCacheName;
  PlatformFileStatus info;
  if (!platformLinkStatus(path, &info)) return false;  // no cache yet: nothing to say
  // The link itself was examined, so a symbolic link under the cache's name is refused too,
  // wherever it points.
  if (info.kind != PlatformFileKind::kRegular) {
    *why = "not a regular file";
    return false;
  }
  sqlite3* raw = nullptr;
  // Read-only, and no SQL of the file's own may call back into this program or grow without
  // bound; the lookups are the only statements run.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // Ownership is taken before rc is looked at, since SQLite usually gives a handle even when
  // opening fails and that handle must be closed as well.
  common::SqlConnection db(raw);
  if (rc != SQLITE_OK) {
    *why = std::string("cannot open: ") + (raw != nullptr ? sqlite3_errmsg(raw) : "no memory");
    return false;
  }
  common::hardenConnection(raw);
  progressCalls_ = 0;
  // SQLite keeps this pointer for as long as the connection lives, so the counter is a member
  // rather than a local. The class cannot be copied, which keeps the address valid.
  sqlite3_progress_handler(raw, kProgressStep, countProgress, &progressCalls_);

  int64_t application = 0, version = 0;
  // Identity comes before version, so a number found in some other program's database is not
  // reported as a cache version. A database that never set an application id reads as 0 and is
  // refused.
  if (!pragmaNumber(raw, "pragma application_id", &application) || application != kApplicationId) {
    *why = "not a pack cache";
    return false;
  }
  if (!pragmaNumber(raw, "pragma user_version", &version) || version != kFormatVersion) {
    *why =
        "of format version " + std::to_string(version) + ", not " + std::to_string(kFormatVersion);
    return false;
  }
  if (!checkTable(raw, "pack", kPackColumns, why) ||
      !checkTable(raw, "archive", kArchiveColumns, why)) {
    return false;
  }
  // Every page is checked before any entry is taken: a damaged page can hold values that still
  // look like an entry.
  {
    // The argument 1 ends the check at the first problem, as one is enough to refuse the file. An
    // intact database gives a single row reading "ok"; an interrupted check gives no row and is
    // refused too.
    common::SqlStatement check = common::prepareSql(raw, "pragma quick_check(1)");
    rc = check ? sqlite3_step(check.get()) : SQLITE_ERROR;
    const unsigned char* verdict = rc == SQLITE_ROW ? sqlite3_column_text(check.get(), 0) : nullptr;
    if (verdict == nullptr || std::strcmp(reinterpret_cast<const char*>(verdict), "ok") != 0) {
      *why = std::string("damaged: ") +
             (verdict != nullptr ? reinterpret_cast<const char*>(verdict) : sqlite3_errmsg(raw));
      return false;
    }
  }
  // find() reads these columns by position, 0 for size to 14 for require_copy, so the two lists
  // must keep the same order.
  common::SqlStatement lookup =
      common::prepareSql(raw,
                         "select size, mtime, ctime, device, inode, executable, settings, "
                         "digest, file_digest, capacity, usize, compressed, extract, release, "
                         "require_copy from pack where path = ?1");
  common::SqlStatement archiveLookup = common::prepareSql(raw,
                                                          "select release, stamp from archive "
                                                          "where name = ?1 and signature = ?2");
  if (!lookup || !archiveLookup) {
    *why = std::string("unreadable: ") + sqlite3_errmsg(raw);
    return false;
  }
  // From here on nothing can fail, so the object takes over both lookups and their connection
  // together.
  lookup_.reset(lookup.release());
  archiveLookup_.reset(archiveLookup.release());
  db_ = std::move(db);
  return true;
}

bool PackCache::find(const std::string& relative, const FileStamp& stamp,
                     const std::string& settings, PackedFile* packed) {
  // A size below 0 means the file could not be examined, so no recorded entry can stand for it.
  if (!lookup_ || stamp.size < 0) return false;
  sqlite3_stmt* row = lookup_.get();
  // The statement is reused for every file, and SQLite refuses new bindings until it has been
  // reset.
  sqlite3_reset(row);
  sqlite3_clear_bindings(row);
  if (sqlite3_bind_text(row, 1, relative.data(), static_cast<int>(relative.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_step(row) != SQLITE_ROW) {
    sqlite3_reset(row);
    return false;
  }
  int64_t size = 0, mtime = 0, ctime = 0, device = 0, inode = 0;
  std::string recordedSettings;
  PackedFile got;
  // The chain stops at the first column of the wrong type or length, and the row then counts as a
  // miss.
  bool ok = integerColumn(row, 0, &size) && integerColumn(row, 1, &mtime) &&
            integerColumn(row, 2, &ctime) && integerColumn(row, 3, &device) &&
            integerColumn(row, 4, &inode) && flagColumn(row, 5, &got.executable) &&
            textColumn(row, 6, kTextLimit, &recordedSettings) &&
            textColumn(row, 7, 32, &got.digest) && textColumn(row, 8, 32, &got.fileDigest) &&
            integerColumn(row, 9, &got.capacity) && integerColumn(row, 10, &got.usize) &&
            flagColumn(row, 11, &got.compressed) && flagColumn(row, 12, &got.extract) &&
            textColumn(row, 13, 255, &got.release) &&
            textColumn(row, 14, kTextLimit, &got.requireCopy);
  // The values have been copied out by now. Resetting before any of the returns below ends the
  // read and leaves the statement ready for the next file.
  sqlite3_reset(row);
  if (!ok) return false;
  // The key: the very file, unchanged, under the same filter outcomes and packer.
  if (size != stamp.size || mtime != stamp.mtimeNs || ctime != stamp.ctimeNs ||
      static_cast<uint64_t>(device) != stamp.device ||
      static_cast<uint64_t>(inode) != stamp.inode || got.executable != stamp.executable ||
      recordedSettings != settings) {
    // Device and inode are stored as signed numbers and cast back for the comparison, so values
    // from 2^63 upward still match.
    return false;
  }
  // Only what the packer itself could have written: the names become paths, the figures rows.
  if (!isDigest(got.digest) || !isDigest(got.fileDigest) || !isReleaseName(got.release) ||
      got.capacity != stamp.size || got.usize < 0 || (!got.compressed && got.extract) ||
      (!got.compressed && got.usize != got.capacity) || (got.capacity == 0 && got.compressed)) {
    // An uncompressed file of 500 bytes must have a package of exactly 500, and an empty file must
    // not be marked compressed. Extraction goes only with compression.
    return false;
  }
  *packed = std::move(got);
  // The caller's object is touched only here, so a miss leaves it as it was.
  return true;
}

bool PackCache::findArchive(const std::string& name, const std::string& signature,
                            ArchiveEntry* entry) {
  if (!archiveLookup_) return false;
  sqlite3_stmt* row = archiveLookup_.get();
  sqlite3_reset(row);
  sqlite3_clear_bindings(row);
  // Name and signature come from the caller, since the query returns a row only when both are
  // equal to the recorded ones.
  ArchiveEntry got{name, signature, "", ""};
  bool ok = sqlite3_bind_text(row, 1, name.data(), static_cast<int>(name.size()),
                              SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_bind_text(row, 2, signature.data(), static_cast<int>(signature.size()),
                              SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(row) == SQLITE_ROW && textColumn(row, 0, 255, &got.release) &&
            textColumn(row, 1, kTextLimit, &got.stamp);
  sqlite3_reset(row);
  // An empty stamp is what madeFileStamp gives when there is no regular file, so accepting one
  // would let a missing archive pass as unchanged.
  if (!ok || !isReleaseName(got.release) || got.stamp.empty()) return false;
  *entry = std::move(got);
  return true;
}

bool writePackCache(const std::string& output, const std::vector<PackCacheEntry>& entries,
                    const ArchiveEntry* archive, std::string* why) {
  const std::string path = output + kPackCacheName;
  // The process id keeps two makes running at once from writing to the same temporary file.
  const std::string temp =
      path + ".zptmp-" + std::to_string(static_cast<long>(platformProcessId()));
  // Whatever happens below, no temporary stays behind.
  struct RemoveTemp {
    const std::string& temp;
    bool keep = false;
    ~RemoveTemp() {
      if (!keep) (void)platformRemove(temp);
    }
  } removeTemp{temp};
  (void)platformRemove(temp);  // a leftover of a run that was killed

  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(temp.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Declared after removeTemp and so destroyed before it: on an early return the connection closes
  // first and the file is removed afterwards, which matters where an open file cannot be deleted.
  common::SqlConnection db(raw);
  auto failed = [&](const char* step) {
    *why = std::string(step) + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "no memory");
    return false;
  };
  if (rc != SQLITE_OK) return failed("cannot create");
  // A new file, renamed into place only when whole: no journal is needed, and no sync either,
  // since a cache cut short by a crash fails its check and is only a cache.
  const std::string setup =
      "pragma journal_mode = off; pragma synchronous = off; "
      "pragma application_id = " +
      std::to_string(kApplicationId) + "; pragma user_version = " + std::to_string(kFormatVersion) +
      "; " + kCreate + "; begin";
  if (sqlite3_exec(raw, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failed("cannot set up");
  }
  {
    // The enclosing block finalizes both statements before the commit and the close; sqlite3_close
    // refuses a connection that still has statements.
    common::SqlStatement insert =
        common::prepareSql(raw,
                           "insert or replace into pack values "
                           "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                           "?14, ?15, ?16)");
    common::SqlStatement insertArchive =
        common::prepareSql(raw, "insert into archive values (?1, ?2, ?3, ?4)");
    if (!insert || !insertArchive) return failed("cannot prepare");
    for (const PackCacheEntry& entry : entries) {
      sqlite3_stmt* s = insert.get();
      auto text = [s](int index, const std::string& value) {
        // SQLITE_STATIC saves a copy: the strings belong to entries, which outlives the step, and
        // all sixteen parameters are bound anew for the next row.
        return sqlite3_bind_text(s, index, value.data(), static_cast<int>(value.size()),
                                 SQLITE_STATIC) == SQLITE_OK;
      };
      auto number = [s](int index, int64_t value) {
        return sqlite3_bind_int64(s, index, value) == SQLITE_OK;
      };
      const FileStamp& stamp = entry.stamp;
      const PackedFile& packed = entry.packed;
      bool bound = text(1, entry.relative) && number(2, stamp.size) && number(3, stamp.mtimeNs) &&
                   number(4, stamp.ctimeNs) && number(5, static_cast<int64_t>(stamp.device)) &&
                   number(6, static_cast<int64_t>(stamp.inode)) &&
                   number(7, packed.executable ? 1 : 0) && text(8, entry.settings) &&
                   text(9, packed.digest) && text(10, packed.fileDigest) &&
                   number(11, packed.capacity) && number(12, packed.usize) &&
                   number(13, packed.compressed ? 1 : 0) && number(14, packed.extract ? 1 : 0) &&
                   text(15, packed.release) && text(16, packed.requireCopy);
      if (!bound || sqlite3_step(s) != SQLITE_DONE) return failed("cannot insert");
      // Needed before the next round can bind its values.
      sqlite3_reset(s);
    }
    // Without an archive the table stays empty but still exists, as open() requires it.
    if (archive != nullptr) {
      sqlite3_stmt* s = insertArchive.get();
      int bound = SQLITE_OK;
      int index = 1;
      // The order is that of the archive table's columns, with index moving from 1 to 4. After a
      // failed binding the remaining ones are skipped.
      for (const std::string* value :
           {&archive->name, &archive->signature, &archive->release, &archive->stamp}) {
        if (bound == SQLITE_OK) {
          bound = sqlite3_bind_text(s, index++, value->data(), static_cast<int>(value->size()),
                                    SQLITE_STATIC);
        }
      }
      if (bound != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE) return failed("cannot insert");
    }
  }
  if (sqlite3_exec(raw, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failed("cannot commit");
  }
  raw = nullptr;
  sqlite3* handle = db.release();
  // Closed by hand so that a failure is noticed before the rename, and so that no open handle
  // stands in its way. When sqlite3_close fails it leaves the connection open, and
  // sqlite3_close_v2 then lets it go.
  if (sqlite3_close(handle) != SQLITE_OK) {
    sqlite3_close_v2(handle);
    return failed("cannot close");
  }
  // This is the only step that touches the existing cache; a failure before it leaves that file
  // alone.
  if (!platformRename(temp, path)) {
    *why = "cannot rename into place: " + std::string(std::strerror(errno));
    return false;
  }
  // The temporary name no longer exists after the rename, so there is nothing left to remove.
  removeTemp.keep = true;
  return true;
}

}  // namespace engine::make
