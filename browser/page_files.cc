/*
 * Reads and writes small text files by plain name in one per-user folder, orvale/page under the
 * user's generic data location. Both entry points first check the name, then open the folder
 * through open_page_dir, which creates what is missing, and reach the file relative to that
 * descriptor. A read is capped in size and treats a missing file as empty text, while a write goes
 * to a temporary file that is then renamed. Failures return false with a sentence in *error; most
 * are also logged.
 */
#include "browser/page_files.h"

#include <QDir>
#include <QStandardPaths>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/printf_ex.h"
#include "platform/fs.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

constexpr size_t kMaxName = 64;
// What progress answers at most: the page's protocol is small values.
constexpr uint64_t kMaxContent = 1023;

std::string data_home() { return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString(); }

// The page-data folder, opened; made 0700 when missing, refused when anyone
// but the user may enter it.
int open_page_dir(std::string *error) {
  // The caller owns the returned descriptor and must close it; -1 means *error is set.
  const std::string home = data_home();
  if (home.empty() || !QDir().mkpath(QString::fromStdString(home))) {
    PX_STAMP(g_px, PX_ERR, "page_files", "[%s] err: open_page_dir(home[%s]) failed when mkpath(). %s:%d\r\n", home.c_str());
    *error = "The page-data folder cannot be made";
    return -1;
  }
  const int base = os_fs_open_dir_path(home.c_str());
  if (base < 0) {
    PX_STAMP(g_px, PX_ERR, "page_files", "[%s] err: open_page_dir(home[%s]) failed when os_fs_open_dir_path(), %d %s:%d\r\n",
             home.c_str(), errno);
    *error = "The page-data folder cannot be opened";
    return -1;
  }
  const int app = os_fs_make_dir(base, "orvale", 0700, nullptr);
  os_fs_close(base);
  // Each level is made relative to the descriptor of the one above, so the parent can be closed
  // once its child is open.
  const int page = app < 0 ? -1 : os_fs_make_dir(app, "page", 0700, nullptr);
  if (app >= 0) os_fs_close(app);
  if (page < 0) {
    PX_STAMP(g_px, PX_ERR, "page_files", "[%s] err: open_page_dir(dir[%s]) failed when os_fs_make_dir(), %d %s:%d\r\n",
             page_files_dir().c_str(), errno);
    *error = "The page-data folder cannot be made";
    return -1;
  }
  // The mode passed above matters only when the folder is created, so one that already existed is
  // checked here.
  if (!os_fs_private_dir(page)) {
    PX_STAMP(g_px, PX_ERR, "page_files", "[%s] err: open_page_dir(dir[%s]) not private to the user (0700). %s:%d\r\n",
             page_files_dir().c_str());
    os_fs_close(page);
    *error = "The page-data folder " + page_files_dir() + " is open to other users";
    return -1;
  }
  return page;
}

bool check_name(const std::string &name, std::string *error) {
  if (page_file_name_ok(name)) return true;
  *error = "Not a page file name (at most 64 of A-Z a-z 0-9 . _ -): " + name.substr(0, kMaxName);
  // The message quotes at most 64 characters of the refused name, so an overlong name cannot swell
  // it.
  return false;
}

}  // namespace

bool page_file_name_ok(const std::string &name) {
  // The two dot names would pass the character test below, so they are refused here; a slash fails
  // that test, which keeps "a/b" from reaching another folder.
  if (name.empty() || name.size() > kMaxName || name == "." || name == "..") return false;
  for (const char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

std::string page_files_dir() { return data_home() + "/orvale/page"; }

bool page_file_read(const std::string &name, std::string *text, std::string *error) {
  text->clear();
  if (!check_name(name, error)) return false;
  const int dir = open_page_dir(error);
  if (dir < 0) return false;
  const int fd = os_fs_open_read(dir, name.c_str());
  // Saved before the close, which may change errno; the test for a missing file depends on it.
  const int open_errno = errno;
  os_fs_close(dir);
  if (fd < 0) {
    if (open_errno == ENOENT) return true;
    PX_STAMP(g_px, PX_ERR, "page_files", "[%s] err: page_file_read(name[%s]) failed when os_fs_open_read(), %d %s:%d\r\n",
             name.c_str(), open_errno);
    *error = "The page file " + name + " cannot be read";
    return false;
  }
  uint64_t size = 0;
  bool ok = os_fs_size(fd, &size) == 0;
  // Checked before the buffer is allocated: 1023 bytes pass, 1024 are refused.
  if (ok && size > kMaxContent) {
    os_fs_close(fd);
    *error = "The page file " + name + " holds more than 1023 bytes";
    return false;
  }
  std::vector<char> bytes(static_cast<size_t>(size));
  ok = ok && os_fs_read_all(fd, bytes.data(), bytes.size()) == 0;
  if (!ok)
    PX_STAMP(g_px, PX_ERR, "page_files", "[%s] err: page_file_read(name[%s]) failed when os_fs_read_all(), %d %s:%d\r\n",
             name.c_str(), errno);
  os_fs_close(fd);
  if (!ok) {
    *error = "The page file " + name + " cannot be read";
    return false;
  }
  text->assign(bytes.begin(), bytes.end());
  return true;
}

bool page_file_write(const std::string &name, const std::string &text, std::string *error) {
  if (!check_name(name, error)) return false;
  const int dir = open_page_dir(error);
  if (dir < 0) return false;
  static std::atomic<unsigned> counter{0};
  // Process id and counter keep concurrent writers apart: the first write of "n" in process 42
  // uses ".n.42.0.tmp".
  const std::string temp = "." + name + "." + std::to_string(os_process_id()) + "." + std::to_string(counter++) + ".tmp";
  const char *step = nullptr;
  int err = 0;
  // Keeps only the first failing step and its errno, so later cleanup cannot hide the cause.
  auto failed = [&](const char *what) {
    if (step == nullptr) {
      step = what;
      err = errno;
    }
  };
  const int fd = os_fs_create(dir, temp.c_str(), 0600);
  if (fd < 0) {
    failed("os_fs_create()");
  } else {
    if (os_fs_write_all(fd, text.data(), text.size()) != 0) failed("os_fs_write_all()");
    // Closed even after a failed write, to release the descriptor; a close error also counts,
    // since it can report a delayed write failure.
    if (os_fs_close(fd) != 0) failed("os_fs_close()");
    // Renamed only once written and closed, so a failure before this leaves the former content in
    // place.
    if (step == nullptr && os_fs_rename(dir, temp.c_str(), dir, name.c_str(), true) != 0) failed("os_fs_rename()");
    if (step != nullptr) os_fs_remove(dir, temp.c_str(), false);
  }
  const bool ok = step == nullptr;
  if (!ok) {
    PX_STAMP(g_px, PX_ERR, "page_files", "[%s] err: page_file_write(name[%s]) failed when %s, %d %s:%d\r\n", name.c_str(),
             step, err);
    *error = "The page file " + name + " cannot be written";
  }
  // Closed last, because create, rename and remove all work relative to it.
  os_fs_close(dir);
  return ok;
}
