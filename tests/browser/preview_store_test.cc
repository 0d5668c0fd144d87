// The preview store: folders of clients that were killed go at the next
// start, and the previews stay under their size cap, oldest first.
#include "browser/preview_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> names(const fs::path &dir) {
  std::set<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A preview of bytes bytes, last written seconds_ago.
void write_preview(const fs::path &folder, size_t bytes, int seconds_ago) {
  fs::create_directories(folder);
  const fs::path file = folder / "preview.mp4";
  std::ofstream(file, std::ios::binary) << std::string(bytes, 'v');
  QFile f(QString::fromStdString(file.string()));
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-seconds_ago), QFileDevice::FileModificationTime));
}

TEST(PreviewStoreTest, FoldersOfProcessesThatAreGoneAreRemoved) {
  test_support::temp_dir tmp;
  const fs::path root = fs::path(tmp.path()) / "previews";
  fs::create_directories(root);
  const QString qroot = QString::fromStdString(root.string());

  // A client that made its folder and a preview in it, then was killed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t killed = fork();
  if (killed == 0) {
    std::string folder = preview_store_template(qroot).toStdString();
    if (mkdtemp(folder.data()) == nullptr) _exit(1);
    std::ofstream(folder + "/preview.mp4") << "half a preview";
    if (write(ready[1], folder.c_str(), folder.size()) < 0) _exit(1);
    pause();
    _exit(0);
  }
  ASSERT_GT(killed, 0);
  close(ready[1]);
  char buf[4096];
  const ssize_t n = read(ready[0], buf, sizeof buf);
  close(ready[0]);
  ASSERT_GT(n, 0);
  const fs::path killed_folder(std::string(buf, static_cast<size_t>(n)));
  kill(killed, SIGKILL);
  ASSERT_EQ(waitpid(killed, nullptr, 0), killed);
  ASSERT_TRUE(fs::exists(killed_folder / "preview.mp4"));

  // This client's own folder, a running process's, and what is not the store's.
  std::string own = preview_store_template(qroot).toStdString();
  ASSERT_NE(mkdtemp(own.data()), nullptr);
  fs::create_directories(root / "1-abcdef");
  fs::create_directories(root / "notes");

  preview_store_sweep(qroot, kPreviewCapBytes, QString());
  EXPECT_EQ(names(root), (std::set<std::string>{fs::path(own).filename().string(), "1-abcdef", "notes"}));
}

TEST(PreviewStoreTest, OldestPreviewsGoFirstOverTheCapButNotTheOneShown) {
  test_support::temp_dir tmp;
  const fs::path root = fs::path(tmp.path()) / "previews";
  const fs::path mine = root / (std::to_string(getpid()) + "-aaaaaa");
  const fs::path other = root / "1-bbbbbb";  // another running client
  write_preview(mine / "1", 3000, 400);       // oldest, but shown now
  write_preview(other / "7", 3000, 300);
  write_preview(mine / "2", 3000, 200);
  write_preview(other / "8", 3000, 100);
  const QString root_text = QString::fromStdString(root.string());

  preview_store_sweep(root_text, 12000, QString());
  EXPECT_EQ(names(mine), (std::set<std::string>{"1", "2"})) << "under the cap nothing goes";

  preview_store_sweep(root_text, 7000, QString::fromStdString((mine / "1").string()));
  EXPECT_EQ(names(mine), (std::set<std::string>{"1"}));
  EXPECT_EQ(names(other), (std::set<std::string>{"8"}));
}

}  // namespace
