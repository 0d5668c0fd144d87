/*
 * Takes the record of an export folder through its life in a real temporary folder: created by a
 * writer, filled, searched by segment, closed, read back, and refused when something unsuitable is
 * in its place. The fixture holds one directory descriptor and at most one open record; open()
 * swaps that record for a fresh one, so a test can write as a writer and then check what a reader
 * finds. Failures leave their reason in why_, which the refusal tests search for a phrase.
 */
#include "export/record/mcard_record.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "export/record/mcard_manifest.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kCard = "smss:512:16777216:25:419430400";

// The entry has no digest, which makes it pending until one is set. Segment i has sid i and starts
// i ms after the first, so segment 2 of cluster 5 is {5, 2, 1709651289002}.
mcard_record_file video(const std::string &name, const std::string &serial, uint32_t cluster, int segments,
                        const std::string &card = kCard) {
  mcard_record_file f;
  f.card = card;
  f.serial = serial;
  f.name = name;
  f.size = 5000000000ull;  // past 32 bits
  f.duration_ms = 60000ull * segments;
  f.written_ms = 1797453880210;
  for (int i = 0; i < segments; ++i) f.segments.push_back({cluster, static_cast<uint32_t>(i), 1709651289000ull + i});
  return f;
}

class Record : public ::testing::Test {
 protected:
  void SetUp() override { root_ = os_fs_open_dir_path(dir_.path().c_str()); }
  // The record is closed before the directory descriptor it was opened on.
  void TearDown() override {
    mcard_record_close(r_);
    os_fs_close(root_);
  }

  // Closes the current record before opening the next one. Clearing r_ in between matters when the
  // open fails: otherwise TearDown could close the old record a second time.
  int open(bool writer) {
    mcard_record_close(r_);
    r_ = nullptr;
    return mcard_record_open(root_, writer, &r_, &why_);
  }

  // Gathers entries in the order mcard_record_each delivers them, which the order checks rely on.
  // The callback captures nothing, so the vector reaches it through ctx; returning true asks for
  // the next entry.
  std::vector<mcard_record_file> all(bool pending_only) {
    std::vector<mcard_record_file> files;
    EXPECT_EQ(mcard_record_each(
                  r_, pending_only,
                  [](void *ctx, const mcard_record_file &f) {
                    static_cast<std::vector<mcard_record_file> *>(ctx)->push_back(f);
                    return true;
                  },
                  &files, &why_),
              0)
        << why_;
    return files;
  }

  int has(const std::string &serial, int32_t kind, const mcard_seg_key &key, const std::string &card = kCard) {
    return mcard_record_has_segment(r_, card, serial, kind, key, &why_);
  }

  std::string path(const std::string &name) const { return dir_.path() + "/" + name; }

  test_support::temp_dir dir_;
  int root_ = -1;
  mcard_record *r_ = nullptr;
  std::string why_;
};

// Files by card, camera and kind; a name written again replaces its entry
// and segments; digests follow; all survive closing.
TEST_F(Record, KeepsFilesBySegmentKindAndName) {
  ASSERT_EQ(open(true), 0) << why_;
  // Added with its digest already known, so the pending list at the end must leave it out.
  mcard_record_file snap = video("a/snapshot/2024-03-05/07_08_09.jpg", "a", 9, 1);
  snap.kind = MCARD_KIND_SNAPSHOT;
  snap.duration_ms = 0;
  snap.digest = std::string(64, 'b');
  snap.digest_algorithm = MCARD_DIGEST_SHA256;
  ASSERT_EQ(mcard_record_add(r_, {video("a/video/x.mp4", "a", 5, 3), video("b/video/y.mp4", "b", 6, 2), snap}, &why_),
            0)
      << why_;
  // Pending, with the algorithm its export chose for the digest to come.
  mcard_record_file z = video("a/video/z.mp4", "a", 5, 1, "smss:other");
  z.digest_algorithm = MCARD_DIGEST_XXH128;
  ASSERT_EQ(mcard_record_add(r_, {z}, &why_), 0) << why_;

  // A segment is found only if card, serial, kind, cluster, sid and start time all agree. Sid 2 of
  // cluster 5 starting at 1709651289002 is in a/video/x.mp4; the same place with a start of
  // 1709651289999 holds other footage and gives 0.
  struct {
    std::string serial;
    int32_t kind;
    mcard_seg_key key;
    std::string card;
    int want;
  } cases[] = {
      {"a", MCARD_KIND_VIDEO, {5, 2, 1709651289002ull}, kCard, 1},
      {"a", MCARD_KIND_VIDEO, {5, 3, 1709651289003ull}, kCard, 0},      // beyond the file
      {"a", MCARD_KIND_VIDEO, {5, 2, 1709651289999ull}, kCard, 0},      // the cluster written over since
      {"b", MCARD_KIND_VIDEO, {5, 0, 1709651289000ull}, kCard, 0},      // another camera's cluster
      {"a", MCARD_KIND_VIDEO, {9, 0, 1709651289000ull}, kCard, 0},      // only a snapshot of it
      {"a", MCARD_KIND_SNAPSHOT, {9, 0, 1709651289000ull}, kCard, 1},
      {"a", MCARD_KIND_VIDEO, {5, 0, 1709651289000ull}, "smss:other", 1},
      {"a", MCARD_KIND_VIDEO, {5, 1, 1709651289001ull}, "smss:other", 0},
      {"a", MCARD_KIND_VIDEO, {5, 0, 1709651289000ull}, "smss:none", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(has(c.serial, c.kind, c.key, c.card), c.want) << c.serial << " " << c.key.cluster << " " << c.key.sid;
  }
  EXPECT_EQ(mcard_record_has_card(r_, "smss:other", &why_), 1);
  EXPECT_EQ(mcard_record_has_card(r_, "smss:none", &why_), 0);

  // Deleted by the user and written again, shorter.
  ASSERT_EQ(mcard_record_add(r_, {video("a/video/x.mp4", "a", 5, 1)}, &why_), 0) << why_;
  // The earlier entry of this name had three segments and the new one has only sid 0, so sid 2
  // must no longer be found.
  EXPECT_EQ(has("a", MCARD_KIND_VIDEO, {5, 2, 1709651289002ull}), 0);
  EXPECT_EQ(has("a", MCARD_KIND_VIDEO, {5, 0, 1709651289000ull}), 1);

  ASSERT_EQ(mcard_record_set_digest(r_, "b/video/y.mp4", MCARD_DIGEST_SHA256, std::string(64, 'c'), &why_), 0);
  // Reopening closes the writer first, so everything below is read back from the folder.
  ASSERT_EQ(open(false), 0) << why_;
  const std::vector<mcard_record_file> files = all(false);
  ASSERT_EQ(files.size(), 4u);
  // The order is that of recording, and a replaced entry moves to the end: x.mp4 was added first
  // but comes last, after y.mp4, the snapshot and z.mp4.
  EXPECT_EQ(files[0].name, "b/video/y.mp4");
  EXPECT_EQ(files[0].digest, std::string(64, 'c'));
  EXPECT_EQ(files[1].kind, MCARD_KIND_SNAPSHOT);
  EXPECT_EQ(files[1].digest_algorithm, MCARD_DIGEST_SHA256);
  EXPECT_EQ(files[3].name, "a/video/x.mp4");
  EXPECT_EQ(files[3].size, 5000000000ull);
  EXPECT_EQ(files[3].written_ms, 1797453880210);
  EXPECT_EQ(files[2].card, "smss:other");
  std::vector<std::string> pending;
  for (const mcard_record_file &f : all(true)) pending.push_back(f.name + ":" + f.digest_algorithm);
  // y.mp4 has left the list since its digest was set. x.mp4 was replaced by an entry with neither
  // digest nor algorithm, hence nothing after its colon.
  EXPECT_EQ(pending, std::vector<std::string>({"a/video/z.mp4:xxh128", "a/video/x.mp4:"}));
}

// Rows are read a few hundred at a time; every one comes, in order, and the
// caller may stop.
TEST_F(Record, StreamsManyRowsInOrder) {
  ASSERT_EQ(open(true), 0) << why_;
  std::vector<mcard_record_file> many;
  for (int i = 0; i < 1000; ++i) many.push_back(video("a/" + std::to_string(100000 + i) + ".mp4", "a", i, 1));
  ASSERT_EQ(mcard_record_add(r_, many, &why_), 0) << why_;
  const std::vector<mcard_record_file> files = all(false);
  ASSERT_EQ(files.size(), 1000u);
  for (size_t i = 0; i < files.size(); ++i) ASSERT_EQ(files[i].name, many[i].name);
  int seen = 0;
  // The callback returns true for counts up to 299 and false at 300. Stopping this way is not an
  // error: the call still returns 0, and no further entry is delivered.
  EXPECT_EQ(mcard_record_each(
                r_, false, [](void *ctx, const mcard_record_file &) { return ++*static_cast<int *>(ctx) < 300; },
                &seen, &why_),
            0);
  EXPECT_EQ(seen, 300);
}

// An old folder's manifest.json: read in memory by readers (nothing made),
// taken over once by the first writer and left byte for byte.
TEST_F(Record, TakesOverAnOldManifestOnce) {
  mcard_manifest m;
  mcard_manifest_file f;
  f.name = "1jfiegerukz3a/video/2024-03-05/2024-03-05_150809_30min.mp4";
  f.size = 123;
  f.duration_ms = 1800000;
  f.sha256 = std::string(64, 'a');
  f.segments = {{5, 0, 1709651289000ull}, {5, 1, 1709651349000ull}};
  mcard_manifest_add(&m, kCard, "1jfiegerukz3a", f);
  const std::string text = mcard_manifest_encode(m);
  fs::create_directory(path(".mcard"));
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the record is opened.
  std::ofstream(path(".mcard/manifest.json")) << text;

  // The reader has to come before the writer here: only then does the absence of record.db show
  // that reading creates nothing.
  ASSERT_EQ(open(false), 0) << why_;
  EXPECT_EQ(has("1jfiegerukz3a", MCARD_KIND_VIDEO, {5, 1, 1709651349000ull}), 1);
  EXPECT_FALSE(fs::exists(path(".mcard/record.db")));

  ASSERT_EQ(open(true), 0) << why_;
  std::vector<mcard_record_file> files = all(false);
  ASSERT_EQ(files.size(), 1u);
  // The manifest's sha256 becomes the digest, with its algorithm named beside it. A manifest entry
  // has no time of writing, so written_ms is 0.
  EXPECT_EQ(files[0].digest, f.sha256);
  EXPECT_EQ(files[0].digest_algorithm, "sha256");
  EXPECT_EQ(files[0].written_ms, 0);
  EXPECT_EQ(has("1jfiegerukz3a", MCARD_KIND_VIDEO, {5, 1, 1709651349000ull}), 1);
  std::stringstream kept;
  kept << std::ifstream(path(".mcard/manifest.json")).rdbuf();
  EXPECT_EQ(kept.str(), text);

  // What an older version adds to its manifest later is not read again.
  mcard_manifest_add(&m, kCard, "1jfiegerukz3a", mcard_manifest_file{"later.mp4", 1, 1, std::string(64, 'd'), {}});
  // The manifest now lists two files, but the record exists already, so the count stays at one.
  std::ofstream(path(".mcard/manifest.json")) << mcard_manifest_encode(m);
  ASSERT_EQ(open(true), 0) << why_;
  EXPECT_EQ(all(false).size(), 1u);
}

// What is not a regular file where the record (or what it takes over)
// should be is refused at once, never waited on or followed.
TEST_F(Record, RefusesWhatIsNotAFile) {
  // Lies beside the temporary folder, not in it, so it is removed separately at the end. The links
  // planted below lead here, and it must stay empty.
  const std::string outside = dir_.path() + "-outside";
  fs::create_directory(outside);
  // Opening a FIFO normally waits for its other end, so a plain open would hang the test instead
  // of failing it. ASSERT_EQ leaves only the lambda, not the test.
  auto fifo = [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); };
  // bind creates the socket's file and close leaves it in place, so the record meets a socket that
  // nobody listens on.
  auto socket_at = [](const std::string &p) {
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(s);
  };
  struct {
    const char *what;
    std::function<void()> plant;
    bool writer;
    const char *phrase;
  } cases[] = {
      {"FIFO as record", [&] { fifo(path(".mcard/record.db")); }, true, "record.db is not a regular file"},
      {"FIFO as record, reader", [&] { fifo(path(".mcard/record.db")); }, false, "record.db is not a regular file"},
      {"FIFO as journal", [&] { fifo(path(".mcard/record.db-journal")); }, true, "is not a regular file"},
      {"socket as record", [&] { socket_at(path(".mcard/record.db")); }, false, "is not a regular file"},
      {"folder as record", [&] { fs::create_directory(path(".mcard/record.db")); }, true, "is not a regular file"},
      {"link as record", [&] { fs::create_symlink(outside + "/r.db", path(".mcard/record.db")); }, true, "is a link"},
      {"FIFO as manifest", [&] { fifo(path(".mcard/manifest.json")); }, true, "is not a regular file"},
      {"FIFO as manifest, reader", [&] { fifo(path(".mcard/manifest.json")); }, false, "is not a regular file"},
      {"link as manifest", [&] { fs::create_symlink("/etc/passwd", path(".mcard/manifest.json")); }, false,
       "is a link"},
  };
  for (const auto &c : cases) {
    // Gives each case an empty .mcard. remove_all deletes a planted link itself and not its
    // target.
    fs::remove_all(path(".mcard"));
    fs::create_directory(path(".mcard"));
    c.plant();
    EXPECT_EQ(open(c.writer), -1) << c.what;
    EXPECT_NE(why_.find(c.phrase), std::string::npos) << c.what << ": " << why_;
  }
  fs::remove_all(path(".mcard"));
  fs::create_directory_symlink(outside, path(".mcard"));
  EXPECT_EQ(open(true), -1);
  EXPECT_NE(why_.find("is a link"), std::string::npos) << why_;
  // Covers the record.db link as well as the linked folder: creating a file through either would
  // have left something here.
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove_all(outside);
}

// A record from a newer version is refused rather than guessed at.
TEST_F(Record, RefusesANewerLayout) {
  ASSERT_EQ(open(true), 0) << why_;
  // The record is closed before SQLite edits its file directly, and r_ is cleared because open()
  // closes whatever it still holds.
  mcard_record_close(r_);
  r_ = nullptr;
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path(".mcard/record.db").c_str(), &db), SQLITE_OK);
  // SQLite keeps user_version in the database file for the application's own use. Raising it makes
  // the layout look newer while the tables stay as they were.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(open(false), -1);
  EXPECT_NE(why_.find("newer version"), std::string::npos) << why_;
}

}  // namespace
