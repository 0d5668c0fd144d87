// The card through the desktop's disk service, for a user who may not open
// the card reader's device: a stand-in service (Debian's python3-dbusmock
// with udisks2_card.py) on a private bus made here, used as the system bus;
// a card image only root may open; card_access_probe, run as "nobody",
// finds the card, exports it and ejects it, as the client does.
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
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kPython[] = "/usr/bin/python3";
constexpr const char kDbusDaemon[] = "/usr/bin/dbus-daemon";

fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

QCoreApplication *qt_core() {
  static int argc = 1;
  static char name[] = "disk_service_tests";
  static char *argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  return QCoreApplication::instance();
}

// A program started here; env adds to the environment (an empty value
// removes the variable), uid/gid (when not -1) are taken on before it runs,
// out_fd (when not -1) is its stdout, keep_fd its descriptor 3.
pid_t spawn(const std::vector<std::string> &args, const std::map<std::string, std::string> &env, uid_t uid = -1,
            gid_t gid = -1, int out_fd = -1, int keep_fd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (const auto &e : env) e.second.empty() ? unsetenv(e.first.c_str()) : setenv(e.first.c_str(), e.second.c_str(), 1);
  if (out_fd >= 0) dup2(out_fd, 1);
  if (keep_fd >= 0 && keep_fd != 3) dup2(keep_fd, 3);
  if (gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0)) _exit(126);
  if (uid != static_cast<uid_t>(-1) && setuid(uid) != 0) _exit(126);
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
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
    if (!fs::exists(kDbusDaemon)) GTEST_SKIP() << "dbus-daemon is missing (scripts/setup.sh installs dbus)";
    if (system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-dbusmock is missing (scripts/setup.sh installs it)";
    qt_core();
    dir_ = dir_holder_.path();
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    card_ = dir_ / "card.img";
    const pid_t mk = spawn({(bin_dir() / "mkcard").string(), card_.string(), "--recordings", "1", "--length", "40",
                            "--segment", "20"},
                           {});
    int status = 0;
    ASSERT_EQ(waitpid(mk, &status, 0), mk);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fs::permissions(card_, fs::perms::owner_read | fs::perms::owner_write);  // root's alone
    out_ = dir_ / "out";
    fs::create_directory(out_);
    ASSERT_EQ(chown(out_.c_str(), nobody_uid_, nobody_gid_), 0);
    StartBus();
  }

  void TearDown() override {
    for (pid_t pid : {mock_, bus_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("private-system"));
  }

  void StartBus() {
    const fs::path config = dir_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>system</type><listen>unix:path="
                          << (dir_ / "system_bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    bus_ = spawn({kDbusDaemon, "--config-file=" + config.string(), "--nofork", "--print-address=3"}, {}, -1, -1, -1,
                 pipe_fds[1]);
    close(pipe_fds[1]);
    std::string address;
    char c;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') address += c;
    close(pipe_fds[0]);
    ASSERT_FALSE(address.empty()) << "the bus did not start";
    address_ = address;
  }

  // Starts the stand-in service with these template parameters (JSON
  // members) and waits until it is on the bus.
  void StartService(const std::string &parameters) {
    log_ = dir_ / "service.log";
    mock_ = spawn({kPython, "-m", "dbusmock", "-t", UDISKS2_TEMPLATE, "-l", log_.string(), "-p",
                   "{\"image\": \"" + card_.string() + "\"" + parameters + "}"},
                  {{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address_), QStringLiteral("private-system"));
    ASSERT_TRUE(bus.isConnected());
    QElapsedTimer clock;
    clock.start();
    while (!bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.UDisks2")) && clock.elapsed() < 30000)
      QThread::msleep(20);
    ASSERT_TRUE(bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.UDisks2")));
  }

  // Runs the probe as nobody (or root); its output.
  std::string Probe(bool as_nobody, const std::vector<std::string> &extra, int *exit_code) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::string();
    std::vector<std::string> args{(bin_dir() / "card_access_probe").string(), out_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t pid = spawn(args,
                            {{"DBUS_SYSTEM_BUS_ADDRESS", address_}, {"HOME", dir_.string()}, {"MCARD_CARDS", ""}},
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
  std::string address_;
  pid_t bus_ = -1;
  pid_t mock_ = -1;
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
