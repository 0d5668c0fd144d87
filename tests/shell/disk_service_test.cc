// The card through the desktop's disk service, for a user who may not open
// the card reader's device: a stand-in service (Debian's python3-dbusmock
// with udisks2_card.py) on a private bus made here, used as the system bus;
// a card image only root may open; card_access_probe, run as "nobody",
// finds the card, exports it and ejects it, as the client does; and the
// client itself, run as "nobody", does the same from its page.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/shell/private_bus.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

QCoreApplication *qt_core() {
  static int argc = 1;
  static char name[] = "disk_service_tests";
  static char *argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  return QCoreApplication::instance();
}

// Everything a descriptor gives until its end.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// A private bus that stands in for the system bus, with the stand-in disk
// service on it.
class DiskServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a card the test user may not open";
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    nobody_uid_ = nobody->pw_uid;
    nobody_gid_ = nobody->pw_gid;
    const std::string missing = test_support::private_bus_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    qt_core();
    dir_ = dir_holder_.path();
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    card_ = dir_ / "card.img";
    const pid_t mk = test_support::spawn({(bin_dir() / "mkcard").string(), card_.string(), "--recordings", "1", "--length", "40",
                            "--segment", "20"},
                           {});
    int status = 0;
    ASSERT_EQ(waitpid(mk, &status, 0), mk);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fs::permissions(card_, fs::perms::owner_read | fs::perms::owner_write);  // root's alone
    out_ = dir_ / "out";
    fs::create_directory(out_);
    ASSERT_EQ(chown(out_.c_str(), nobody_uid_, nobody_gid_), 0);
    bus_ = std::make_unique<test_support::private_bus>(dir_, "system");
    ASSERT_FALSE(bus_->address().empty()) << "the bus did not start";
  }

  // Starts the stand-in service with these template parameters (JSON
  // members) and waits until it is on the bus.
  void StartService(const std::string &parameters) {
    log_ = dir_ / "service.log";
    ASSERT_TRUE(bus_->start_mock({"-t", UDISKS2_TEMPLATE, "-l", log_.string(), "-p",
                                  "{\"image\": \"" + card_.string() + "\"" + parameters + "}"},
                                 "org.freedesktop.UDisks2"));
  }

  // Runs the probe as nobody (or root); its output.
  std::string Probe(bool as_nobody, const std::vector<std::string> &extra, int *exit_code) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::string();
    std::vector<std::string> args{(bin_dir() / "card_access_probe").string(), out_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t pid = test_support::spawn(args,
                            {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}, {"HOME", dir_.string()}, {"MCARD_CARDS", ""}},
                            as_nobody ? nobody_uid_ : -1, as_nobody ? nobody_gid_ : -1, pipe_fds[1]);
    close(pipe_fds[1]);
    const std::string out = read_all(pipe_fds[0]);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }

  static size_t count_files(const fs::path &dir, const std::string &extension) {
    size_t n = 0;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
      n += entry.is_regular_file() && entry.path().extension() == extension;
    return n;
  }

  std::string ServiceLog() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test_support::temp_dir dir_holder_;
  fs::path dir_, card_, out_, log_;
  uid_t nobody_uid_ = 0;
  gid_t nobody_gid_ = 0;
  std::unique_ptr<test_support::private_bus> bus_;
};

TEST_F(DiskServiceTest, AUserWhoMayNotOpenTheCardExportsAndEjectsIt) {
  StartService("");
  int code = 0;
  const std::string said = Probe(true, {"eject"}, &code);
  EXPECT_EQ(code, 0) << said;
  EXPECT_NE(said.find("advice \n"), std::string::npos) << said;
  EXPECT_NE(said.find("cards 1\n"), std::string::npos) << said;
  EXPECT_NE(said.find("outcome 0 files "), std::string::npos) << said;
  EXPECT_NE(said.find("eject 1\n"), std::string::npos) << said;
  EXPECT_GT(count_files(out_, ".mp4"), 0u);
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("OpenDevice \"rw\""), std::string::npos) << log;
  EXPECT_NE(log.find("PowerOff"), std::string::npos) << log;  // the reader can power off
  EXPECT_EQ(log.find(" Eject"), std::string::npos) << log;
}

// Root opens the card itself, as before; the service is only asked for
// the list.
TEST_F(DiskServiceTest, WhoMayOpenTheCardOpensItItself) {
  StartService("");
  int code = 0;
  const std::string said = Probe(false, {}, &code);
  EXPECT_EQ(code, 0) << said;
  EXPECT_NE(said.find("cards 1\n"), std::string::npos) << said;
  EXPECT_EQ(ServiceLog().find("OpenDevice"), std::string::npos) << ServiceLog();
}

// The client itself, started as that user with its browser's sandbox on:
// its page checks for the card, exports it into the folder picked last
// (the stored pick) and ejects it. The page writes what it saw as one
// number through export_ctrl: 100 card found + 10 export done + 1 ejected.
TEST_F(DiskServiceTest, TheClientAsThatUserExportsAndEjectsTheCard) {
  StartService("");
  const fs::path run = dir_ / "run";
  const fs::path home = dir_ / "home";
  for (const fs::path &d : {run, home}) {
    fs::create_directory(d);
    ASSERT_EQ(chown(d.c_str(), nobody_uid_, nobody_gid_), 0);
  }
  const std::string page =
      "<html><body><script>\n"
      "var card = check_SDCard();\n"
      "sd_export('" + out_.string() + "');\n"
      "var poll = setInterval(function () {\n"
      "  var s = JSON.parse(export_status());\n"
      "  if (s.running) return;\n"
      "  clearInterval(poll);\n"
      "  var ejected = eject_card();\n"
      "  export_ctrl('seen.txt', String((card === '1' ? 100 : 0) + (s.state === 'done' && s.files > 0 ? 10 : 0) +\n"
      "                                 (ejected === '1' ? 1 : 0)));\n"
      "}, 100);\n"
      "</script></body></html>\n";
  for (const char *name : {"request.html", "Error.html"}) std::ofstream(run / name) << page;
  // Settings of an earlier version, under its old folder: the client takes them over.
  const fs::path settings = home / "config" / "Local AppWizard-Generated Applications";
  fs::create_directories(settings);
  std::ofstream(settings / "orvale.conf") << "[Export]\nLastFolder=" << out_.string() << "\n";
  ASSERT_EQ(system(("chown -R nobody '" + home.string() + "'").c_str()), 0);

  const pid_t client = test_support::spawn(
      {"/bin/sh", "-c", "cd '" + run.string() + "' && exec '" + (bin_dir() / "orvale").string() + "'"},
      {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"MCARD_CARDS", ""},
       {"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
       {"XDG_DATA_HOME", (home / "data").string()}, {"XDG_CACHE_HOME", (home / "cache").string()},
       {"XDG_RUNTIME_DIR", home.string()}, {"QT_QPA_PLATFORM", "offscreen"},
       {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage --no-first-run"}},
      nobody_uid_, nobody_gid_);
  ASSERT_GT(client, 0);
  const fs::path seen_file = home / "data" / "orvale" / "page" / "seen.txt";
  std::string seen;
  QElapsedTimer clock;
  clock.start();
  while (seen.empty() && clock.elapsed() < 90000 && waitpid(client, nullptr, WNOHANG) == 0) {
    QThread::msleep(100);
    std::ifstream(seen_file) >> seen;
  }
  kill(client, SIGTERM);
  int status = 0;
  waitpid(client, &status, 0);
  EXPECT_EQ(seen, "111");
  EXPECT_GT(count_files(out_, ".mp4"), 0u);
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("OpenDevice \"rw\""), std::string::npos) << log;
  EXPECT_NE(log.find("PowerOff"), std::string::npos) << log;
}

// The password not given: no card, and one sentence says what to do.
TEST_F(DiskServiceTest, ARefusedOpenSaysWhatTheUserCanDo) {
  StartService(", \"refuse\": true");
  int code = 0;
  const std::string said = Probe(true, {}, &code);
  EXPECT_EQ(code, 1) << said;
  EXPECT_NE(said.find("advice The card in " + card_.string() +
                      " cannot be read: allow it when your desktop asks for the administrator's password, then "
                      "check again.\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("cards 0\n"), std::string::npos) << said;
  EXPECT_EQ(count_files(out_, ".mp4"), 0u);
}

}  // namespace
