/*
 * Keeps the list of exported files in an SQLite database: opening finds or makes the database and
 * its tables, after which files are added, given digests, looked up and walked. One open record is
 * a single connection with a cache of prepared statements, both guarded by the record's mutex,
 * since the connection is opened without SQLite's own. Helpers such as camera_id and insert_file
 * leave taking that mutex to their callers. The walks copy rows out under the mutex and call back
 * after releasing it, so a callback may use the same record. Failures turn into a phrase in *why,
 * and errno carries the few cases callers tell apart.
 */
#include "export/record/mcard_record.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "export/record/mcard_manifest.h"
#include "platform/fs.h"

namespace {

// The database's layout; a newer one is refused, not guessed at.
constexpr int kSchemaVersion = 1;
// How long a statement waits for a lock held by another connection before it fails as busy: 10000
// ms, so a short write elsewhere delays a call by up to 10 s instead of failing it.
constexpr int kBusyMs = 10000;
// Rows read per transaction by mcard_record_each.
constexpr int kChunk = 256;

// segments repeats the camera and kind of its file so that segments_key alone can answer whether a
// segment was exported, without a join to files. files_pending covers just the rows without a
// digest, which the pending walk asks for; segments_file serves the deletion of a file's segments
// and the search for its earliest one. A file's name is unique across all cards, not per camera.
const char kSchema[] =
    "CREATE TABLE cards(id INTEGER PRIMARY KEY, identity TEXT NOT NULL UNIQUE);"
    "CREATE TABLE cameras(id INTEGER PRIMARY KEY, card INTEGER NOT NULL REFERENCES cards(id),"
    " serial TEXT NOT NULL, UNIQUE(card, serial));"
    "CREATE TABLE files(id INTEGER PRIMARY KEY, camera INTEGER NOT NULL REFERENCES cameras(id),"
    " name TEXT NOT NULL UNIQUE, kind TEXT NOT NULL CHECK(kind IN ('video','snapshot')),"
    " size INTEGER NOT NULL, duration_ms INTEGER NOT NULL, digest TEXT, digest_algorithm TEXT,"
    " written_ms INTEGER);"
    "CREATE INDEX files_pending ON files(id) WHERE digest IS NULL;"
    "CREATE TABLE segments(file INTEGER NOT NULL REFERENCES files(id), camera INTEGER NOT NULL,"
    " kind TEXT NOT NULL, cluster INTEGER NOT NULL, sid INTEGER NOT NULL, start_ms INTEGER NOT NULL);"
    "CREATE INDEX segments_key ON segments(camera, kind, cluster, sid, start_ms);"
    "CREATE INDEX segments_file ON segments(file);";

// Snapshots a marked segment was to give and could not (its records hold
// no picture a decoder can start from), by the name they would have had.
// Added to folders of the first layout when an export writes into them;
// readers of that layout see no such table.
const char kMissingTable[] =
    "CREATE TABLE IF NOT EXISTS missing(camera INTEGER NOT NULL REFERENCES cameras(id), name TEXT NOT NULL UNIQUE,"
    " kind TEXT NOT NULL, cluster INTEGER NOT NULL, sid INTEGER NOT NULL, start_ms INTEGER NOT NULL,"
    " written_ms INTEGER);";

// Any value other than MCARD_KIND_SNAPSHOT becomes "video", so the CHECK on files.kind holds for
// whatever number is passed. The text is a literal, which lets callers bind it without a copy.
const char *kind_text(int32_t kind) { return kind == MCARD_KIND_SNAPSHOT ? "snapshot" : "video"; }

const std::string &place() {
  static const std::string p = std::string(MCARD_RECORD_DIR) + "/" + MCARD_RECORD_FILE;
  return p;
}

}  // namespace

bool mcard_name_below(const std::string &name) {
  if (name.empty() || name[0] == '/') return false;
  // With a slash on both ends, each part stands between two slashes, so three searches cover the
  // first, middle and last part alike. "a/.." becomes "/a/../" and is refused, "a/" becomes "/a//"
  // and is refused, while "..a" becomes "/..a/" and passes.
  const std::string parts = "/" + name + "/";
  return parts.find("/../") == std::string::npos && parts.find("/./") == std::string::npos &&
         parts.find("//") == std::string::npos;
}

struct mcard_record {
  sqlite3 *db = nullptr;
  int dir = -1;  // .mcard, while the database is open from it
  // Held around each use of db and statements once the record is open: a prepared statement
  // carries its bindings and position, so two threads using one at the same time would mix their
  // queries.
  std::mutex lock;
  std::map<const char *, sqlite3_stmt *> statements;  // by their text's address
};

namespace {

// Call it right after the failure: the message is that of the connection's latest call, so a
// ROLLBACK in between would replace it. errno changes only for a full disk.
std::string db_error(mcard_record *r, const char *doing) {
  const int code = sqlite3_extended_errcode(r->db);
  // Extended codes keep the primary code in the low byte, so the mask makes the test work for both
  // forms: 778 (a write error) & 0xff is 10, SQLITE_IOERR.
  if ((code & 0xff) == SQLITE_FULL) errno = ENOSPC;
  return place() + " cannot be " + doing + ": " + sqlite3_errmsg(r->db);
}

// The prepared statement of sql (a string literal), reset for new use.
sqlite3_stmt *statement(mcard_record *r, const char *sql) {
  // The key is the pointer, not the characters, so sql has to live as long as the record. A buffer
  // that is freed and reused could bring back the statement of another query.
  sqlite3_stmt *&s = r->statements[sql];
  if (s == nullptr && sqlite3_prepare_v3(r->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    // The null entry stays in the map, so the next call with this text tries to prepare it again.
    s = nullptr;
    return nullptr;
  }
  sqlite3_reset(s);
  // Parameters a caller leaves unbound must read as NULL. Without this, a pending file would be
  // stored with the digest bound for the file before it.
  sqlite3_clear_bindings(s);
  return s;
}

void bind_text(sqlite3_stmt *s, int at, const std::string &text) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so text may change or go away before the
  // statement is stepped.
  sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Binds the segment key k of a file of kind to parameters at (kind),
// at + 1 (cluster), at + 2 (sid) and at + 3 (start).
void bind_key(sqlite3_stmt *s, int at, int32_t kind, const mcard_seg_key &k) {
  sqlite3_bind_text(s, at, kind_text(kind), -1, SQLITE_STATIC);
  // Takes four parameters in a row: with at = 3 the kind is ?3, cluster ?4, sid ?5 and start ?6,
  // and the next free one is ?7. The SQL of each caller has to number them in that order.
  sqlite3_bind_int64(s, at + 1, k.cluster);
  sqlite3_bind_int64(s, at + 2, k.sid);
  sqlite3_bind_int64(s, at + 3, static_cast<int64_t>(k.start_ms));
}

std::string column_text(sqlite3_stmt *s, int col) {
  // The text is fetched before its byte count, since fetching may convert the value and change its
  // length. A NULL column gives a null pointer and 0 bytes, hence an empty string; this is how a
  // pending digest reads back as empty.
  const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(s, col));
  return std::string(t != nullptr ? t : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
}

// Runs a statement that returns no rows.
bool run(mcard_record *r, const char *sql) { return sqlite3_exec(r->db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The id of the card's camera, made when missing (make) or 0 when not.
int64_t camera_id(mcard_record *r, const std::string &card, const std::string &serial, bool make) {
  // Both inserts ignore a row that exists already, so the same card and camera keep their ids
  // however often they are named. The card comes first because the camera row takes its id from
  // it.
  if (make) {
    sqlite3_stmt *s = statement(r, "INSERT OR IGNORE INTO cards(identity) VALUES(?1)");
    if (s == nullptr) return -1;
    bind_text(s, 1, card);
    if (sqlite3_step(s) != SQLITE_DONE) return -1;
    s = statement(r, "INSERT OR IGNORE INTO cameras(card, serial) SELECT id, ?2 FROM cards WHERE identity = ?1");
    if (s == nullptr) return -1;
    bind_text(s, 1, card);
    bind_text(s, 2, serial);
    if (sqlite3_step(s) != SQLITE_DONE) return -1;
  }
  sqlite3_stmt *s = statement(
      r, "SELECT cameras.id FROM cameras JOIN cards ON cameras.card = cards.id WHERE cards.identity = ?1 AND "
         "cameras.serial = ?2");
  if (s == nullptr) return -1;
  bind_text(s, 1, card);
  bind_text(s, 2, serial);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return sqlite3_column_int64(s, 0);
  // No row is an answer only when nothing was to be made; after the inserts above it counts as a
  // failure. -1 stands for failure in either mode.
  return rc == SQLITE_DONE && !make ? 0 : -1;
}

// Replaces whatever is recorded under f.name, in several statements, so the caller has to hold a
// transaction open: a failure half-way would otherwise leave the old file deleted and the new one
// without its segments.
bool insert_file(mcard_record *r, const mcard_record_file &f) {
  const int64_t camera = camera_id(r, f.card, f.serial, true);
  if (camera <= 0) return false;
  // The segments go before their file, because they are found through the file's row; once that is
  // deleted, nothing would lead from the name to them.
  sqlite3_stmt *s = statement(r, "DELETE FROM segments WHERE file IN (SELECT id FROM files WHERE name = ?1)");
  if (s == nullptr) return false;
  bind_text(s, 1, f.name);
  if (sqlite3_step(s) != SQLITE_DONE) return false;
  s = statement(r, "DELETE FROM files WHERE name = ?1");
  if (s == nullptr) return false;
  bind_text(s, 1, f.name);
  if (sqlite3_step(s) != SQLITE_DONE) return false;
  s = statement(r,
                "INSERT INTO files(camera, name, kind, size, duration_ms, digest, digest_algorithm, written_ms) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (s == nullptr) return false;
  sqlite3_bind_int64(s, 1, camera);
  bind_text(s, 2, f.name);
  sqlite3_bind_text(s, 3, kind_text(f.kind), -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 4, static_cast<int64_t>(f.size));
  sqlite3_bind_int64(s, 5, static_cast<int64_t>(f.duration_ms));
  // A digest not yet taken is left NULL rather than stored as an empty text, since the pending
  // walk and its index look for digest IS NULL. The algorithm is stored independently, so a
  // pending file can already name the one to use.
  if (!f.digest.empty()) bind_text(s, 6, f.digest);
  if (!f.digest_algorithm.empty()) bind_text(s, 7, f.digest_algorithm);
  // An unknown time is stored as NULL, which reads back as 0 through sqlite3_column_int64.
  if (f.written_ms != 0) sqlite3_bind_int64(s, 8, f.written_ms);
  if (sqlite3_step(s) != SQLITE_DONE) return false;
  // Taken now, because the inserts into segments below change the connection's last row id.
  const int64_t file = sqlite3_last_insert_rowid(r->db);
  for (const mcard_seg_key &k : f.segments) {
    // Made after all (a later export of the segment): no longer missing.
    s = statement(r, "DELETE FROM missing WHERE camera = ?1 AND kind = ?2 AND cluster = ?3 AND sid = ?4 AND start_ms = ?5");
    if (s == nullptr) return false;
    sqlite3_bind_int64(s, 1, camera);
    bind_key(s, 2, f.kind, k);
    if (sqlite3_step(s) != SQLITE_DONE) return false;
    s = statement(r, "INSERT INTO segments(file, camera, kind, cluster, sid, start_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (s == nullptr) return false;
    sqlite3_bind_int64(s, 1, file);
    sqlite3_bind_int64(s, 2, camera);
    bind_key(s, 3, f.kind, k);
    if (sqlite3_step(s) != SQLITE_DONE) return false;
  }
  return true;
}

// Adds files in one transaction (the lock held).
int add_locked(mcard_record *r, const std::vector<mcard_record_file> &files, std::string *why) {
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
  // after some of the files have been written.
  if (!run(r, "BEGIN IMMEDIATE")) {
    *why = db_error(r, "written");
    return -1;
  }
  for (const mcard_record_file &f : files) {
    if (!insert_file(r, f)) {
      *why = db_error(r, "written");
      // ROLLBACK may change errno, and the caller needs the ENOSPC that db_error set for a full
      // disk.
      const int err = errno;
      run(r, "ROLLBACK");
      errno = err;
      return -1;
    }
  }
  // A commit can fail with the transaction still open, for instance while another connection
  // reads; the rollback ends it so that the next BEGIN on this connection can work.
  if (!run(r, "COMMIT")) {
    *why = db_error(r, "written");
    const int err = errno;
    run(r, "ROLLBACK");
    errno = err;
    return -1;
  }
  return 0;
}

// The files of the old JSON record, as this record keeps them.
std::vector<mcard_record_file> from_manifest(const mcard_manifest &m) {
  std::vector<mcard_record_file> files;
  for (const mcard_manifest_camera &c : m.cameras) {
    for (const mcard_manifest_file &mf : c.files) {
      // kind and written_ms keep their defaults: the old record's files are taken over as videos
      // recorded at an unknown time.
      mcard_record_file f;
      f.card = c.card;
      f.serial = c.serial;
      f.name = mf.name;
      f.size = mf.size;
      f.duration_ms = mf.duration_ms;
      f.digest = mf.sha256;
      f.digest_algorithm = MCARD_DIGEST_SHA256;
      f.segments = mf.segments;
      files.push_back(std::move(f));
    }
  }
  return files;
}

// Lays out a new database (user_version 0) and takes over the folder's
// manifest.json, in one transaction: a stop half-way leaves it new.
int lay_out(mcard_record *r, int root, std::string *why) {
  // Read before the transaction starts, so an unreadable manifest stops the call with no table
  // laid out here and no write lock held.
  mcard_manifest m;
  if (mcard_manifest_read(root, &m, why) != 0) return -1;
  // run hands the text to sqlite3_exec, which goes through all statements of kSchema in turn and
  // stops at the first that fails.
  if (!run(r, "BEGIN IMMEDIATE") || !run(r, kSchema) || !run(r, kMissingTable)) {
    *why = db_error(r, "made");
    run(r, "ROLLBACK");
    return -1;
  }
  for (const mcard_record_file &f : from_manifest(m)) {
    if (!insert_file(r, f)) {
      *why = db_error(r, "made");
      run(r, "ROLLBACK");
      return -1;
    }
  }
  const std::string version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
  if (!run(r, version.c_str()) || !run(r, "COMMIT")) {
    *why = db_error(r, "made");
    run(r, "ROLLBACK");
    return -1;
  }
  return 0;
}

// A database just created answers 0, which mcard_record_open takes as the sign to lay it out. -1
// means the file could not be read as a database, with the reason still on the connection for
// db_error.
int user_version(mcard_record *r) {
  sqlite3_stmt *s = statement(r, "PRAGMA user_version");
  return s != nullptr && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
}

// Checks that name in dir, when present, is a regular file and no link.
// Returns 1 present, 0 missing, -1 refused (*why).
int check_regular(int dir, const char *name, std::string *why) {
  // The file is opened just to learn its type and closed again; SQLite opens it anew by name.
  const int fd = os_fs_open_regular(dir, name);
  if (fd >= 0) {
    os_fs_close(fd);
    return 1;
  }
  if (errno == ENOENT) return 0;
  const std::string path = std::string(MCARD_RECORD_DIR) + "/" + name;
  *why = path + (errno == ELOOP ? " is a link" : errno == ENODEV || errno == EISDIR ? " is not a regular file"
                                                                                     : std::string(" cannot be opened: ") +
                                                                                           strerror(errno));
  return -1;
}

// SQLite's own file layer, except that names are taken as given: the
// record is opened through its open folder ("/proc/self/fd/N/record.db"),
// which SQLite would resolve to a full path, which may be longer than it
// takes, and could lead elsewhere by the time the journal is made.
int name_as_given(sqlite3_vfs *, const char *name, int cap, char *out) {
  const size_t len = strlen(name);
  // cap counts the terminating zero: a name of 511 characters fits a cap of 512, one of 512 does
  // not and is refused rather than cut short.
  if (len + 1 > static_cast<size_t>(cap)) return SQLITE_CANTOPEN;
  memcpy(out, name, len + 1);
  return SQLITE_OK;
}

const char *folder_vfs() {
  // Static because SQLite keeps the pointer it is given at registration and uses it for as long as
  // connections are opened by this name.
  static sqlite3_vfs vfs;
  static std::once_flag made;
  std::call_once(made, [] {
    // A copy of the default layer with one function exchanged, so locking, reading and syncing
    // stay those of the platform. The 0 at registration keeps it from becoming the default for
    // other databases in the process.
    vfs = *sqlite3_vfs_find(nullptr);
    vfs.pNext = nullptr;
    vfs.zName = "mcard-folder";
    vfs.xFullPathname = name_as_given;
    sqlite3_vfs_register(&vfs, 0);
  });
  return vfs.zName;
}

int open_db(mcard_record *r, const std::string &path, int flags, const char *vfs, std::string *why) {
  // SQLITE_OPEN_NOMUTEX leaves keeping threads apart to mcard_record::lock. A failed open still
  // yields a handle that holds the message and has to be closed, except when memory ran out; the
  // caller closes it through mcard_record_close.
  if (sqlite3_open_v2(path.c_str(), &r->db, flags | SQLITE_OPEN_NOMUTEX, vfs) != SQLITE_OK) {
    *why = r->db != nullptr ? db_error(r, "opened") : place() + " cannot be opened: out of memory";
    return -1;
  }
  sqlite3_busy_timeout(r->db, kBusyMs);
  sqlite3_extended_result_codes(r->db, 1);
  return 0;
}

}  // namespace

// Goes in four steps: open the folder, refuse links and odd files in it, choose between the
// database and an in-memory one, then settle the layout by its version. Each failure closes the
// half-made record, which mcard_record_close accepts in any state.
int mcard_record_open(int root, bool writer, mcard_record **out, std::string *why) {
  *out = nullptr;
  auto *r = new mcard_record;
  // Only a writer may create the folder; for a reader its absence is a normal case, handled below
  // as a missing record.
  r->dir = writer ? os_fs_make_dir(root, MCARD_RECORD_DIR, 0755, nullptr) : os_fs_open_dir(root, MCARD_RECORD_DIR);
  int present = 0;
  if (r->dir < 0 && (writer || errno != ENOENT)) {
    *why = std::string(MCARD_RECORD_DIR) +
           (errno == ELOOP || errno == ENOTDIR ? " is a link or not a folder"
                                               : std::string(" cannot be opened: ") + strerror(errno));
    mcard_record_close(r);
    return -1;
  }
  if (r->dir >= 0) {
    // The rollback journal is checked as well, because SQLite opens it by itself, under the
    // database's name with this ending, whenever it writes or finds one left behind.
    const std::string journal = std::string(MCARD_RECORD_FILE) + "-journal";
    present = check_regular(r->dir, MCARD_RECORD_FILE, why);
    if (present >= 0 && check_regular(r->dir, journal.c_str(), why) < 0) present = -1;
  }
  if (present < 0) {
    mcard_record_close(r);
    return -1;
  }
  int rc = 0;
  if (writer || present == 1) {
    char dir_path[64];
    os_fs_dir_path(r->dir, dir_path, sizeof dir_path);
    // A reader opens for writing too, since SQLite has to roll back a journal left by an export
    // that was stopped, which a read-only connection cannot do. Without SQLITE_OPEN_CREATE it
    // still makes no new database.
    const int flags = SQLITE_OPEN_READWRITE | (writer ? SQLITE_OPEN_CREATE : 0);
    rc = open_db(r, std::string(dir_path) + "/" + MCARD_RECORD_FILE, flags, folder_vfs(), why);
  } else if (r->dir < 0 || check_regular(r->dir, MCARD_MANIFEST_FILE, why) == 0) {
    *why = place() + " is missing";
    mcard_record_close(r);
    // Set after the close, which may change errno; callers recognise an absent record by this
    // value.
    errno = ENOENT;
    return -1;
  } else {
    // Only the old JSON record: read into memory (a manifest.json that is
    // no file is refused there).
    rc = open_db(r, ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr, why);
  }
  // The version decides what follows, and a newer one is turned away before the missing table is
  // added, so a layout this code does not know is not altered.
  const int version = rc == 0 ? user_version(r) : -1;
  if (rc == 0 && version < 0) {
    *why = db_error(r, "read");
    rc = -1;
  } else if (rc == 0 && version > kSchemaVersion) {
    *why = place() + " was made by a newer version of this program";
    rc = -1;
  } else if (rc == 0 && writer && !run(r, kMissingTable)) {
    *why = db_error(r, "written");
    rc = -1;
  } else if (rc == 0 && version == 0) {
    // Version 0 covers a database just created and the in-memory one, so the same code fills both
    // from manifest.json.
    rc = lay_out(r, root, why);
  }
  if (rc != 0) {
    mcard_record_close(r);
    // A record that is there but cannot be taken is not a missing one.
    if (errno == ENOENT) errno = EIO;
    return -1;
  }
  *out = r;
  return 0;
}

void mcard_record_close(mcard_record *r) {
  if (r == nullptr) return;
  // The order matters: sqlite3_close refuses a connection that still has prepared statements, and
  // the folder is closed last because the database's path runs through its descriptor.
  for (auto &s : r->statements) sqlite3_finalize(s.second);
  if (r->db != nullptr) sqlite3_close(r->db);
  if (r->dir >= 0) os_fs_close(r->dir);
  delete r;
}

int mcard_record_add(mcard_record *r, const std::vector<mcard_record_file> &files, std::string *why) {
  std::lock_guard<std::mutex> hold(r->lock);
  return add_locked(r, files, why);
}

int mcard_record_set_digest(mcard_record *r, const std::string &name, const std::string &algorithm,
                            const std::string &digest, std::string *why) {
  std::lock_guard<std::mutex> hold(r->lock);
  // A name that is not recorded matches no row and still returns 0: the update itself did not
  // fail.
  sqlite3_stmt *s = statement(r, "UPDATE files SET digest = ?2, digest_algorithm = ?3 WHERE name = ?1");
  if (s != nullptr) {
    bind_text(s, 1, name);
    bind_text(s, 2, digest);
    bind_text(s, 3, algorithm);
  }
  if (s == nullptr || sqlite3_step(s) != SQLITE_DONE) {
    *why = db_error(r, "written");
    return -1;
  }
  sqlite3_reset(s);
  return 0;
}

namespace {

// 1 when the query bound by bind gives a row, 0 when not, -1 on failure.
template <class Bind>
int exists(mcard_record *r, const char *sql, Bind bind, std::string *why) {
  // Held from binding to reset, as the statement is shared by all threads asking the same
  // question. Callers must not hold it already: std::mutex cannot be taken twice by one thread.
  std::lock_guard<std::mutex> hold(r->lock);
  sqlite3_stmt *s = statement(r, sql);
  if (s == nullptr) {
    *why = db_error(r, "read");
    return -1;
  }
  bind(s);
  const int rc = sqlite3_step(s);
  // Ends the read at once; a statement left standing on a row keeps its shared lock and would hold
  // up a writer's commit. The error of a failed step is still there for db_error, since
  // sqlite3_reset reports it again.
  sqlite3_reset(s);
  if (rc == SQLITE_ROW) return 1;
  if (rc == SQLITE_DONE) return 0;
  *why = db_error(r, "read");
  return -1;
}

}  // namespace

int mcard_record_has_segment(mcard_record *r, const std::string &card, const std::string &serial, int32_t kind,
                             const mcard_seg_key &key, std::string *why) {
  // An unknown card or camera makes the inner SELECT yield NULL, and a comparison with NULL
  // matches nothing, so the answer is 0 and not an error.
  return exists(
      r,
      "SELECT 1 FROM segments WHERE camera = (SELECT cameras.id FROM cameras JOIN cards ON cameras.card = cards.id "
      "WHERE cards.identity = ?1 AND cameras.serial = ?2) AND kind = ?3 AND cluster = ?4 AND sid = ?5 AND "
      "start_ms = ?6 LIMIT 1",
      [&](sqlite3_stmt *s) {
        bind_text(s, 1, card);
        bind_text(s, 2, serial);
        bind_key(s, 3, kind, key);
      },
      why);
}

int mcard_record_has_name(mcard_record *r, const std::string &name, std::string *why) {
  return exists(
      r, "SELECT 1 FROM files WHERE name = ?1", [&](sqlite3_stmt *s) { bind_text(s, 1, name); }, why);
}

int mcard_record_has_card(mcard_record *r, const std::string &card, std::string *why) {
  // The query starts from files, so a card known only through snapshots recorded as missing does
  // not count as recorded.
  return exists(
      r,
      "SELECT 1 FROM files JOIN cameras ON files.camera = cameras.id JOIN cards ON cameras.card = cards.id WHERE "
      "cards.identity = ?1 LIMIT 1",
      [&](sqlite3_stmt *s) { bind_text(s, 1, card); }, why);
}

int mcard_record_each(mcard_record *r, bool pending_only, mcard_record_fn fn, void *ctx, std::string *why) {
  const char *sql =
      pending_only
          ? "SELECT files.id, name, kind, size, duration_ms, digest, digest_algorithm, written_ms, identity, serial, "
            "(SELECT MIN(start_ms) FROM segments WHERE segments.file = files.id) FROM files JOIN cameras ON files.camera = cameras.id JOIN cards ON cameras.card = cards.id "
            "WHERE files.id > ?1 AND digest IS NULL ORDER BY files.id LIMIT ?2"
          : "SELECT files.id, name, kind, size, duration_ms, digest, digest_algorithm, written_ms, identity, serial, "
            "(SELECT MIN(start_ms) FROM segments WHERE segments.file = files.id) FROM files JOIN cameras ON files.camera = cameras.id JOIN cards ON cameras.card = cards.id "
            "WHERE files.id > ?1 ORDER BY files.id LIMIT ?2";
  const auto text = column_text;
  // The id of the last row read, from which the next chunk goes on. Rows that leave the pending
  // set meanwhile, because fn had their digest set, shift nothing, as a running OFFSET would.
  int64_t after = 0;
  for (;;) {
    std::vector<mcard_record_file> chunk;
    {
      // One short read transaction per chunk; the files are checked
      // outside it.
      std::lock_guard<std::mutex> hold(r->lock);
      sqlite3_stmt *s = statement(r, sql);
      if (s == nullptr) {
        *why = db_error(r, "read");
        return -1;
      }
      sqlite3_bind_int64(s, 1, after);
      sqlite3_bind_int(s, 2, kChunk);
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        mcard_record_file f;
        after = sqlite3_column_int64(s, 0);
        f.name = text(s, 1);
        f.kind = text(s, 2) == "snapshot" ? MCARD_KIND_SNAPSHOT : MCARD_KIND_VIDEO;
        f.size = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
        f.duration_ms = static_cast<uint64_t>(sqlite3_column_int64(s, 4));
        f.digest = text(s, 5);
        f.digest_algorithm = text(s, 6);
        f.written_ms = sqlite3_column_int64(s, 7);
        f.card = text(s, 8);
        f.serial = text(s, 9);
        // MIN over no segments is NULL and reads as 0, the value for none.
        f.first_segment_ms = static_cast<uint64_t>(sqlite3_column_int64(s, 10));
        chunk.push_back(std::move(f));
      }
      sqlite3_reset(s);
      if (rc != SQLITE_DONE) {
        *why = db_error(r, "read");
        return -1;
      }
    }
    // The mutex is free here, so fn may take its time or call into this record, for instance to
    // set the digest of f.
    for (const mcard_record_file &f : chunk) {
      if (!fn(ctx, f)) return 0;
    }
    // A short chunk is the last one: 600 files come as 256, 256 and 88. With exactly 512 a third,
    // empty chunk ends the walk.
    if (chunk.size() < static_cast<size_t>(kChunk)) return 0;
  }
}

int mcard_record_add_missing(mcard_record *r, const mcard_record_file &f, std::string *why) {
  std::lock_guard<std::mutex> hold(r->lock);
  const int64_t camera = camera_id(r, f.card, f.serial, true);
  sqlite3_stmt *s = camera > 0 ? statement(r,
                                           "INSERT OR REPLACE INTO missing(camera, name, kind, cluster, sid, start_ms, "
                                           "written_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
                               : nullptr;
  // Only the first segment is stored, so a file without one cannot be recorded. That case is told
  // apart first because the database has no error to report for it.
  if (s == nullptr || f.segments.empty()) {
    *why = f.segments.empty() ? "a missing file needs its segment" : db_error(r, "written");
    return -1;
  }
  sqlite3_bind_int64(s, 1, camera);
  bind_text(s, 2, f.name);
  // Fills ?3 to ?6, which leaves ?7 for the time. The same camera, kind and segment key later let
  // insert_file delete this row.
  bind_key(s, 3, f.kind, f.segments[0]);
  if (f.written_ms != 0) sqlite3_bind_int64(s, 7, f.written_ms);
  if (sqlite3_step(s) != SQLITE_DONE) {
    *why = db_error(r, "written");
    return -1;
  }
  return 0;
}

int mcard_record_each_missing(mcard_record *r, mcard_record_fn fn, void *ctx, std::string *why) {
  std::vector<mcard_record_file> files;
  {
    std::lock_guard<std::mutex> hold(r->lock);
    // A reader does not add the table to a database on disk, so it may be absent; asking first
    // keeps that case apart from a real read error.
    sqlite3_stmt *s = statement(r, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'missing'");
    int rc = s != nullptr ? sqlite3_step(s) : SQLITE_ERROR;
    if (s != nullptr) sqlite3_reset(s);
    if (rc == SQLITE_DONE) return 0;  // a folder no export of this version wrote into
    s = rc == SQLITE_ROW ? statement(r,
                                     "SELECT name, kind, written_ms, identity, serial FROM missing JOIN cameras ON "
                                     "missing.camera = cameras.id JOIN cards ON cameras.card = cards.id ORDER BY name")
                         : nullptr;
    if (s == nullptr) {
      *why = db_error(r, "read");
      return -1;
    }
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      mcard_record_file f;
      f.name = column_text(s, 0);
      f.kind = column_text(s, 1) == "snapshot" ? MCARD_KIND_SNAPSHOT : MCARD_KIND_VIDEO;
      f.written_ms = sqlite3_column_int64(s, 2);
      f.card = column_text(s, 3);
      f.serial = column_text(s, 4);
      files.push_back(std::move(f));
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
      *why = db_error(r, "read");
      return -1;
    }
  }
  // All rows are read before the first call, so fn runs without the mutex and without an open
  // read. Stopping early counts as success.
  for (const mcard_record_file &f : files) {
    if (!fn(ctx, f)) break;
  }
  return 0;
}
