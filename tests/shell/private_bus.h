// Programs a test starts, and a private D-Bus bus (dbus-daemon) with
// stand-in services on it (Debian's python3-dbusmock), removed with the
// object.
#ifndef TESTS_SHELL_PRIVATE_BUS_H
#define TESTS_SHELL_PRIVATE_BUS_H

#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace test_support {

constexpr const char kPython[] = "/usr/bin/python3";
constexpr const char kDbusDaemon[] = "/usr/bin/dbus-daemon";

// Why a private bus with dbusmock cannot be had here, or "".
inline std::string private_bus_missing() {
  if (!std::filesystem::exists(kDbusDaemon)) return "dbus-daemon is missing (scripts/setup.sh installs dbus)";
  if (system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0)
    return "python3-dbusmock is missing (scripts/setup.sh installs it)";
  return std::string();
}

// A program started here; env adds to the environment (an empty value
// removes the variable), uid/gid (when not -1) are taken on before it runs,
// out_fd (when not -1) is its stdout, keep_fd its descriptor 3.
inline pid_t spawn(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                   uid_t uid = -1, gid_t gid = -1, int out_fd = -1, int keep_fd = -1) {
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

class private_bus {
 public:
  // A bus of that type ("system" or "session") listening in dir, open to
  // every user. address() is "" when it did not start.
  private_bus(const std::filesystem::path &dir, const std::string &type) : name_("private-" + type) {
    const std::filesystem::path config = dir / (type + "-bus.conf");
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>"
                          << type << "</type><listen>unix:path=" << (dir / (type + "-bus")).string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (pipe(fds) != 0) return;
    daemon_ = spawn({kDbusDaemon, "--config-file=" + config.string(), "--nofork", "--print-address=3"}, {}, -1, -1, -1,
                    fds[1]);
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
  }
  ~private_bus() {
    for (auto it = services_.rbegin(); it != services_.rend(); ++it) stop(*it);
    stop(daemon_);
    QDBusConnection::disconnectFromBus(QString::fromStdString(name_));
  }
  private_bus(const private_bus &) = delete;
  private_bus &operator=(const private_bus &) = delete;

  const std::string &address() const { return address_; }

  // A connection of this process to the bus.
  QDBusConnection connection() const {
    return QDBusConnection::connectToBus(QString::fromStdString(address_), QString::fromStdString(name_));
  }

  // Starts dbusmock with these arguments on the bus and waits until it owns
  // service. False when it does not come.
  bool start_mock(const std::vector<std::string> &args, const std::string &service) {
    std::vector<std::string> all{kPython, "-m", "dbusmock"};
    all.insert(all.end(), args.begin(), args.end());
    const bool system = name_ == "private-system";
    services_.push_back(spawn(all, {{system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", address_}}));
    QDBusConnection bus = connection();
    QElapsedTimer clock;
    clock.start();
    while (bus.isConnected() && !bus.interface()->isServiceRegistered(QString::fromStdString(service)) &&
           clock.elapsed() < 30000)
      QThread::msleep(20);
    return bus.isConnected() && bus.interface()->isServiceRegistered(QString::fromStdString(service));
  }

 private:
  static void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  std::string name_;
  std::string address_;
  pid_t daemon_ = -1;
  std::vector<pid_t> services_;
};

}  // namespace test_support

#endif  // TESTS_SHELL_PRIVATE_BUS_H
