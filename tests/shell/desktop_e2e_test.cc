// The desktop client end to end, headless: the application starts as the
// program does, on a test start page that calls every page function in its
// main document, a local frame, a script-made frame, a remote frame and a
// popup, and exports a generated card (tools/mkcard, when built; without it
// the export functions are checked against a file that is no card).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QAbstractButton>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebEngineView>
#include <QScreen>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "browser/page_bridge.h"
#include "browser/page_files.h"
#include "export/engine/mcard_progress.h"
#include "shell/folder_picker.h"
#include "shell/main_frame.h"
#include "shell/tessel_app.h"
#include "tests/shell/private_bus.h"
#include "tests/shell/qt_app.h"
#include "tests/support/ffmpeg_tools.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPageTimeoutMs = 90000;

const char kStartPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>start</title></head><body>
<iframe src="sub.html"></iframe>
<iframe src="http://127.0.0.1:@PORT@/remote.html"></iframe>
<iframe src="plant.html"></iframe>
<script>
var R = {};
function done() {
  document.title = (R.sub && R.remote && R.popup && R.plant && R.status ? 'DONE:' : 'PART:') + JSON.stringify(R);
}
window.addEventListener('message', function (e) {
  var d = String(e.data), k = d.substring(0, d.indexOf(':'));
  if (k === 'sub' || k === 'remote' || k === 'popup' || k === 'plant') { R[k] = d; done(); }
});
R.types = [typeof fun, typeof sd_export, typeof check_SDCard, typeof progress, typeof export_ctrl,
           typeof export_status].join(',');
R.texts = [brantel, appVersion, sd, system_type].join(',');
R.folder = fun();
R.card = check_SDCard();
export_ctrl('ctrl.txt', '12abc');
R.ctrl = progress('ctrl.txt');
var blank = document.createElement('iframe');
document.body.appendChild(blank);
R.blank = typeof blank.contentWindow.check_SDCard + ':' + blank.contentWindow.progress('ctrl.txt');
function refusal(path) { try { return 'ran:' + sd_export(path); } catch (e) { return e.message; } }
R.refused = [refusal(''), refusal('relative'), refusal(R.folder + '\\cards'), refusal('/etc')].join('|');
R.export1 = sd_export(R.folder);
R.export2 = sd_export(R.folder);
R.cardDuring = check_SDCard();
done();
var poll = setInterval(function () {
  var s = JSON.parse(export_status());
  if (s.running) return;
  clearInterval(poll);
  R.status = s;
  window.open('popup.html');
  done();
}, 100);
</script></body></html>
)";

const char kSubPage[] =
    "<html><body><script>parent.postMessage('sub:' + typeof sd_export + ':' + brantel, '*')</script></body></html>";

const char kPopupPage[] =
    "<html><body><script>opener.postMessage('popup:' + typeof check_SDCard + ':' + progress('ctrl.txt'), '*');"
    "setTimeout(function () { window.close(); }, 200);</script></body></html>";

// A page of the start directory that lies in wait for the bridge's key:
// it replaces a new frame's prompt before touching the frame, and the
// functions the bridge could pass the key through, then makes the bridge
// serve that frame. It must catch nothing, and the frame still works.
const char kPlantPage[] = R"(<html><body><script>
var caught = 0, inside = false, rApply = Reflect.apply, realStringify = JSON.stringify;
var realCall = Function.prototype.call, realFnApply = Function.prototype.apply, realPush = Array.prototype.push;
function look(v) { if (typeof v === 'string' && v.indexOf('"key"') >= 0) caught++; }
function lookAll(list) { for (var i = 0; list && i < list.length; i++) look(list[i]); }
var blank = document.createElement('iframe');
document.body.appendChild(blank);
frames[0].prompt = function () { lookAll(arguments); return null; };
window.prompt = frames[0].prompt;
Function.prototype.call = function (self) { lookAll(arguments); return rApply(this, self, rApply(Array.prototype.slice, arguments, [1])); };
Function.prototype.apply = function (self, args) { lookAll(args); return rApply(this, self, args || []); };
Reflect.apply = function (f, self, args) { lookAll(args); return rApply(f, self, args); };
JSON.stringify = function (v) { var t = rApply(realStringify, JSON, [v]); look(t); return t; };
Object.defineProperty(Object.prototype, 'toJSON', { configurable: true, get: function () {
  if (!inside) { inside = true; look(rApply(realStringify, JSON, [this])); inside = false; } return undefined; } });
Array.prototype.push = function () { lookAll(arguments); lookAll(this); return rApply(realPush, this, arguments); };
var served = typeof blank.contentWindow.check_SDCard, answer;
try { answer = typeof blank.contentWindow.progress('ctrl.txt'); } catch (e) { answer = 'refused'; }
delete Object.prototype.toJSON;
Function.prototype.call = realCall;
Function.prototype.apply = realFnApply;
Reflect.apply = rApply;
JSON.stringify = realStringify;
Array.prototype.push = realPush;
parent.postMessage('plant:' + served + ':' + answer + ':' + caught, '*');
</script></body></html>)";

// Served from another origin: it must find no functions, and a request
// forged on the private channel must get no answer.
const char kRemotePage[] =
    "<html><body><script>var forged = null; try { forged = prompt('\\u0001orvale-bridge\\u0001' + "
    "JSON.stringify({op: 'call', ctx: 1, fn: 'check_SDCard', args: []}), ''); } catch (e) {}"
    "parent.postMessage('remote:' + typeof fun + ':' + typeof check_SDCard + ':' + forged, '*');"
    "</script></body></html>";

// The directory of this test program, where the program under test and
// its files were built.
fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

void write_file(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::string replace(std::string text, const std::string &what, const std::string &with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Runs a program to its end; true when it exits with 0.
bool run(const std::vector<std::string> &args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True on a desktop's X server (tests/shell/x11_desktop.sh), where the
// client takes the OpenGL path a person's desktop gives it.
bool on_x11_desktop() {
  const char *platform = getenv("QT_QPA_PLATFORM");
  return platform != nullptr && strcmp(platform, "xcb") == 0;
}

void headless_chromium() {
  const std::string quiet = "--disable-dev-shm-usage --disable-background-networking --disable-component-update "
                            "--no-first-run";
  if (on_x11_desktop()) {
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", quiet.c_str(), 0);
    return;
  }
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", ("--disable-gpu " + quiet).c_str(), 0);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QT_QUICK_BACKEND", "software", 0);  // web content that grab() can read
}

// Serves kRemotePage to every request.
class remote_site {
 public:
  remote_site() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this]() {
      while (QTcpSocket *socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket]() {
          socket->readAll();
          const QByteArray body(kRemotePage);
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  int port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
};

// Runs the event loop for ms milliseconds.
void spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

QWebEngineView *main_view() {
  CefRefPtr<CefBrowser> browser = CMainFrame::Handler() ? CMainFrame::Handler()->GetBrowser() : nullptr;
  return browser ? qobject_cast<QWebEngineView *>(browser->GetHost()->GetWindowHandle()) : nullptr;
}

// The client started as the program starts it, from dir as its current
// directory; at the end of the scope its window (if still open) is closed,
// it is shut down and the current directory is restored.
class client_run {
 public:
  explicit client_run(const fs::path &dir) : old_cwd_(fs::current_path()), app_(geteuid() == 0 ? 2 : 1, argv_) {
    fs::current_path(dir);
    started_ = app_.InitInstance();
    frame_ = app_.MainFrame();
  }
  ~client_run() {
    if (frame_) frame_->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    app_.ExitInstance(0);
    fs::current_path(old_cwd_);
  }
  bool started() const { return started_; }
  // The main window, null once it is gone.
  CMainFrame *frame() const { return frame_; }

 private:
  static inline char name_[] = "orvale";
  static inline char no_sandbox_[] = "--no-sandbox";  // as root only (CI)
  static inline char *argv_[] = {name_, no_sandbox_, nullptr};
  fs::path old_cwd_;
  CTesselApp app_;
  bool started_ = false;
  QPointer<CMainFrame> frame_;
};

// Names the only card the engine may search: a generated card image when
// the generator is built (*with_card), else a file that is no card.
// Returns false when the generator fails.
bool name_card(const fs::path &dir, bool *with_card) {
  const fs::path mkcard = bin_dir() / "mkcard";
  *with_card = fs::exists(mkcard);
  fs::path card = dir / "card.img";
  if (*with_card) {
    if (!run({mkcard.string(), card.string(), "--recordings", "1", "--length", "40", "--segment", "20"})) return false;
  } else {
    card = dir / "blank.img";
    write_file(card, std::string(4096, '\0'));
  }
  setenv("MCARD_CARDS", card.c_str(), 1);
  return true;
}

// A file in the page-data folder, where progress() reads.
void write_page_file(const std::string &name, const std::string &text) {
  fs::create_directories(page_files_dir());
  fs::permissions(page_files_dir(), fs::perms::owner_all);
  write_file(fs::path(page_files_dir()) / name, text);
}

size_t count_files(const fs::path &dir, const std::string &extension) {
  size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto &entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == extension) ++n;
  return n;
}

// The program started in dir as a user starts it, with its data and cache
// folders in dir and env set; returns its process id.
pid_t start_program(const fs::path &dir, const std::map<std::string, std::string> &env) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
    if (chdir(dir.c_str()) != 0) _exit(126);
    const std::string program = (bin_dir() / "orvale").string();
    // As root (CI) only with the switch that says the sandbox is off.
    if (geteuid() == 0)
      execl(program.c_str(), program.c_str(), "--no-sandbox", static_cast<char *>(nullptr));
    else
      execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

// Asks the program to end, and ends it when it does not within 5 s.
void stop_program(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// The titles of the pages a program shows, from its browser's debugging
// port (QTWEBENGINE_REMOTE_DEBUGGING); "" while it does not answer.
std::string page_titles(int port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  if (!socket.waitForConnected(1000)) return std::string();
  socket.write("GET /json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  QByteArray reply;
  while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(2000)) reply += socket.readAll();
  reply += socket.readAll();
  const int body = reply.indexOf("\r\n\r\n");
  std::string titles;
  for (const QJsonValue &page : QJsonDocument::fromJson(reply.mid(body + 4)).array())
    titles += page.toObject()["title"].toString().toStdString() + "\n";
  return titles;
}

// A free port on the loopback interface.
int free_port() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

QString evaluate(const QString &script);
bool wait_for_export_page();
QString wait_for_answer(const QString &script, int timeout_ms = kPageTimeoutMs);

// Calls a method of the stand-in disk service's test interface.
bool card_mock(const test_support::private_bus &bus, const char *method) {
  const QDBusMessage reply = bus.connection().call(
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.UDisks2"), QStringLiteral("/org/freedesktop/UDisks2"),
                                     QStringLiteral("org.freedesktop.UDisks2.Mock"), QString::fromLatin1(method)));
  return reply.type() == QDBusMessage::ReplyMessage;
}

std::string file_text(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The card through the desktop's disk service, as it comes and goes: put
// in, the page says so and shows its recordings without a click; taken out
// during an export, the export ends as removed, and the desktop is told;
// put in again, it is ejected by powering its reader off. The stand-in
// disk service and notification service (dbusmock) run on private buses
// made here. First in this file: the process's system and session bus
// connections are made once, by the first client that runs.
TEST(DesktopEndToEndTest, ACardPutInAndTakenOutThroughTheDiskService) {
  headless_chromium();
  test_support::qt_app();
  const fs::path bin = bin_dir();
  if (!fs::exists(bin / "mkcard")) GTEST_SKIP() << "mkcard not built";
  const std::string missing = test_support::private_bus_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  test_support::temp_dir run_dir;
  const fs::path dir = run_dir.path();
  for (const char *file : {"request.html", "Error.html", "export.css", "export.js", "timeline.js"})
    fs::copy_file(bin / file, dir / file);
  ASSERT_TRUE(run({(bin / "mkcard").string(), (dir / "card.img").string(), "--recordings", "1", "--length", "7200"}));
  test_support::private_bus system_bus(dir, "system");
  test_support::private_bus session_bus(dir, "session");
  ASSERT_FALSE(system_bus.address().empty());
  ASSERT_FALSE(session_bus.address().empty());
  ASSERT_TRUE(system_bus.start_mock({"-t", UDISKS2_TEMPLATE, "-l", (dir / "disks.log").string(), "-p",
                                     "{\"image\": \"" + (dir / "card.img").string() + "\", \"inserted\": false}"},
                                    "org.freedesktop.UDisks2"));
  ASSERT_TRUE(session_bus.start_mock({"-t", "notification_daemon", "-l", (dir / "notify.log").string()},
                                     "org.freedesktop.Notifications"));
  ASSERT_TRUE(session_bus.start_mock({"-l", (dir / "files.log").string(), "org.freedesktop.FileManager1",
                                      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"},
                                     "org.freedesktop.FileManager1"));
  QDBusMessage add = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("AddMethod"));
  add << QString() << QStringLiteral("ShowFolders") << QStringLiteral("ass") << QString() << QString();
  ASSERT_EQ(session_bus.connection().call(add).type(), QDBusMessage::ReplyMessage);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", session_bus.address().c_str(), 1);
  unsetenv("MCARD_CARDS");
  struct buses_gone {  // the programs started later do not look for them
    ~buses_gone() {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  } restore;

  client_run client(dir);
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(wait_for_export_page());

  ASSERT_TRUE(card_mock(system_bus, "InsertCard"));
  EXPECT_EQ(wait_for_answer("var c = document.getElementById('card-value').textContent;"
                            "c === 'A camera card is inserted.' ? c : ''"),
            "A camera card is inserted.");
  EXPECT_EQ(wait_for_answer("document.getElementById('browse-value').textContent"), "2 cameras, 1 day with recordings.");

  const fs::path out = dir / "export";
  folder_picker_replace([&out](std::string *path) {
    *path = out.string();
    return true;
  });
  evaluate("document.getElementById('pick').click(); document.getElementById('export').click(); ''");
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < kPageTimeoutMs && page_bridge_export_progress().segments_done == 0) spin(5);
  QApplication::setActiveWindow(nullptr);  // the user is elsewhere
  ASSERT_TRUE(card_mock(system_bus, "RemoveCard"));
  EXPECT_EQ(wait_for_answer("var s = document.getElementById('state');"
                            "s.textContent === 'The card was removed.' ? s.className : ''"),
            "outcome bad");
  folder_picker_replace(nullptr);
  QString told;
  while (clock.elapsed() < kPageTimeoutMs && told.isEmpty()) {
    spin(50);
    const std::string log = file_text(dir / "notify.log");
    if (log.find("Notify") != std::string::npos) told = QString::fromStdString(log);
  }
  EXPECT_TRUE(told.contains("Export failed")) << told.toStdString();
  EXPECT_TRUE(told.contains("The card was removed.")) << told.toStdString();
  // "Open folder" goes to the desktop's file manager, which answers.
  EXPECT_EQ(evaluate("window.open_folder()"), "1");
  const std::string shown = file_text(dir / "files.log");
  EXPECT_NE(shown.find("ShowFolders [\"file://" + out.string() + "\"]"), std::string::npos) << shown;
  EXPECT_EQ(wait_for_answer("var c = document.getElementById('card-value').textContent;"
                            "c.indexOf('No camera card') === 0 ? c : ''").left(14),
            "No camera card")
      << evaluate("document.getElementById('card-value').textContent").toStdString();

  ASSERT_TRUE(card_mock(system_bus, "InsertCard"));
  EXPECT_EQ(wait_for_answer("var c = document.getElementById('card-value').textContent;"
                            "c === 'A camera card is inserted.' ? c : ''"),
            "A camera card is inserted.");
  EXPECT_EQ(evaluate("window.eject_card()"), "1");
  const std::string disks = file_text(dir / "disks.log");
  EXPECT_NE(disks.find("PowerOff"), std::string::npos) << disks;
}

TEST(DesktopEndToEndTest, PageFunctionsInEveryLocalFrameAndAnExportOfTheCard) {
  headless_chromium();
  test_support::qt_app();
  const fs::path artifacts = fs::current_path() / "artifacts";
  test_support::temp_dir run_dir;
  const fs::path dir = run_dir.path();
  const fs::path out = dir / "export";
  fs::create_directories(out);

  bool with_card = false;
  ASSERT_TRUE(name_card(dir, &with_card));

  remote_site remote;
  ASSERT_GT(remote.port(), 0);
  write_file(dir / "request.html", replace(kStartPage, "@PORT@", std::to_string(remote.port())));
  write_file(dir / "Error.html", replace(kStartPage, "@PORT@", std::to_string(remote.port())));
  write_file(dir / "sub.html", kSubPage);
  write_file(dir / "popup.html", kPopupPage);
  write_file(dir / "plant.html", kPlantPage);
  folder_picker_replace([&out](std::string *path) {
    *path = out.string();
    return true;
  });

  client_run client(dir);
  ASSERT_TRUE(client.started());

  QElapsedTimer clock;
  clock.start();
  QString title;
  while (clock.elapsed() < kPageTimeoutMs) {
    spin(50);
    if (QWebEngineView *view = main_view()) title = view->title();
    if (title.startsWith(QLatin1String("DONE:"))) break;
  }
  ASSERT_TRUE(title.startsWith(QLatin1String("DONE:"))) << "page did not finish; title: " << title.toStdString();
  // Let the popup close itself.
  while (clock.elapsed() < kPageTimeoutMs && CMainFrame::Handler()->PopupCount() > 0) spin(50);

  fs::create_directories(artifacts);
  client.frame()->grab().save(QString::fromStdString((artifacts / "desktop-test-page.png").string()));

  const QJsonObject r = QJsonDocument::fromJson(title.mid(5).toUtf8()).object();
  EXPECT_EQ(r["types"].toString(), "function,function,function,function,function,function");
  EXPECT_EQ(r["texts"].toString(), "brantel,v7.12.1.2012031041,sd,linux");
  EXPECT_EQ(r["folder"].toString().toStdString(), out.string());
  EXPECT_EQ(r["ctrl"].toString(), "12");
  EXPECT_EQ(r["blank"].toString(), "function:12");
  EXPECT_EQ(r["sub"].toString(), "sub:function:brantel");
  EXPECT_EQ(r["popup"].toString(), "popup:function:12");
  EXPECT_EQ(r["remote"].toString(), "remote:undefined:undefined:null");
  EXPECT_EQ(r["plant"].toString(), "plant:function:string:0");
  EXPECT_EQ(r["refused"].toString().toStdString(), "Choose the export folder first|Choose the export folder first|"
                                                  "Choose the export folder first|Choose the export folder first");
  EXPECT_EQ(r["export1"].toString(), "2");
  EXPECT_EQ(r["export2"].toString(), "2");
  EXPECT_EQ(CMainFrame::Handler()->PopupCount(), 0u);

  const QJsonObject status = r["status"].toObject();
  if (with_card) {
    EXPECT_EQ(r["card"].toString(), "1");
    EXPECT_EQ(r["cardDuring"].toString(), "1");
    EXPECT_EQ(status["state"].toString(), "done") << title.toStdString();
    EXPECT_GT(status["files"].toInt(), 0);
    // The export went to the picked folder, and only there. The second
    // sd_export is refused while the first runs (when the first was over
    // by then, it ran again into the same folder).
    EXPECT_GT(count_files(out, ".mp4"), 0u);
    EXPECT_GT(count_files(out, ".jpg"), 0u);
    EXPECT_FALSE(fs::exists(out / "cards"));
    EXPECT_FALSE(fs::exists(dir / "relative"));
  } else {
    std::cout << "[   NOTE   ] mkcard not built: the export ran against a file that is no card\n";
    EXPECT_EQ(r["card"].toString(), "0");
    EXPECT_EQ(status["cards"].toInt(), 0);
  }

  client.frame()->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(CMainFrame::Handler()->GetBrowser(), nullptr);
  folder_picker_replace(nullptr);
}

// Pages for the documents that must not reach the page functions. Each
// reports what it finds on its own global object, how many of its forged
// bridge requests got an answer (a context asked for without the run's
// key, calls with guessed tokens and old context numbers), and whether it
// reaches its parent's functions.
const char kForge[] = R"(<script>
function forge() {
  var P = '\u0001orvale-bridge\u0001', answered = 0;
  function ask(r) { try { if (prompt(P + JSON.stringify(r), '') !== null) answered++; } catch (e) {} }
  ask({op: 'context', key: '', href: parent.location ? String(location.href) : '', main: true});
  ask({op: 'context', href: 'file://@APP@/request.html', main: true});
  for (var i = 0; i < 20; i++)
    ask({op: 'call', ctx: i, token: String(i), href: String(location.href), fn: 'progress', args: ['/etc/hostname']});
  var up; try { up = typeof parent.progress; } catch (e) { up = 'blocked'; }
  return typeof fun + ',' + typeof progress + ',' + answered + ',' + (up === 'function' && parent !== window ? 'reached' : 'no');
}
</script>)";

// The start page frames a file from outside the start directory (and opens
// it as a popup) and a page of its own, which then tries to navigate out, stays, and moves on to
// another page of the start directory; a function kept from its first
// document must not answer for the next one.
const char kGuardStart[] = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<iframe id="framed" src="../outside/framed.html"></iframe>
<iframe id="leaver" src="leave.html"></iframe>
<script>
var R = {}, kept = null, leaver = document.getElementById('leaver');
window.addEventListener('message', function (e) {
  var d = String(e.data), k = d.substring(0, d.indexOf(':'));
  R[k] = d.substring(k.length + 1);
  if (k === 'leaverIn') {
    window.open('../outside/framed.html');
    kept = leaver.contentWindow.progress;
    leaver.contentWindow.postMessage('go', '*');
  }
  if (k === 'leaverNext') {
    try { R.kept = 'answered:' + kept('ctrl.txt'); } catch (x) { R.kept = 'refused'; }
    try { R.framedAt = document.getElementById('framed').contentWindow.location.href; } catch (x) { R.framedAt = 'x'; }
    document.title = 'FRAMES:' + JSON.stringify(R);
    setTimeout(function () { location.href = '../outside/top.html'; }, 300);
  }
});
</script></body></html>
)";

const char kLeavePage[] = R"(<html><body><script>
parent.postMessage('leaverIn:' + typeof progress + ':' + progress('ctrl.txt'), '*');
window.addEventListener('message', function () {
  location.href = '../outside/left.html';
  setTimeout(function () {
    parent.postMessage('stayed:' + /leave\.html$/.test(location.pathname) + ':' + progress('ctrl.txt'), '*');
    location.href = 'next.html';
  }, 800);
});
</script></body></html>)";

const char kNextPage[] =
    "<html><body><script>parent.postMessage('leaverNext:' + typeof progress + ':' + progress('ctrl.txt'), '*')"
    "</script></body></html>";

TEST(DesktopEndToEndTest, PageFunctionsOnlyForDocumentsFromTheStartDirectory) {
  headless_chromium();
  test_support::qt_app();
  test_support::temp_dir run_dir;
  const fs::path app_dir = fs::path(run_dir.path()) / "app";
  const fs::path outside = fs::path(run_dir.path()) / "outside";
  fs::create_directories(app_dir);
  fs::create_directories(outside);
  const std::string forge = replace(kForge, "@APP@", app_dir.string());
  write_file(app_dir / "request.html", kGuardStart);
  write_file(app_dir / "Error.html", kGuardStart);
  write_file(app_dir / "leave.html", kLeavePage);
  write_file(app_dir / "next.html", kNextPage);
  write_page_file("ctrl.txt", "7");
  write_file(outside / "framed.html", forge + "<script>parent.postMessage('framed:' + forge(), '*')</script>");
  write_file(outside / "left.html", forge + "<script>parent.postMessage('leaverOut:' + forge(), '*')</script>");
  write_file(outside / "top.html", forge + "<script>document.title = 'TOP:' + forge()</script>");
  write_file(app_dir / "blank.img", std::string(4096, '\0'));
  setenv("MCARD_CARDS", (app_dir / "blank.img").c_str(), 1);

  client_run client(app_dir);
  ASSERT_TRUE(client.started());

  QElapsedTimer clock;
  clock.start();
  QString frames, top;
  while (clock.elapsed() < kPageTimeoutMs && top.isEmpty()) {
    spin(50);
    const QString title = main_view() ? main_view()->title() : QString();
    if (title.startsWith(QLatin1String("FRAMES:"))) frames = title.mid(7);
    if (title.startsWith(QLatin1String("TOP:"))) top = title.mid(4);
  }
  const QJsonObject r = QJsonDocument::fromJson(frames.toUtf8()).object();
  // A file from elsewhere never loads in a frame of the start page (a
  // file, it could script its way to its parent's functions).
  EXPECT_FALSE(r.contains("framed")) << frames.toStdString();  // neither framed nor as a popup
  EXPECT_EQ(CMainFrame::Handler()->PopupCount(), 0u);  // the refused popup closed
  EXPECT_EQ(r["framedAt"].toString().toStdString(), "about:blank");
  // The start directory's own frame is served; its navigation out is
  // refused, it stays served; the next page of the start directory gets
  // functions of its own, while those kept from the first no longer answer.
  EXPECT_EQ(r["leaverIn"].toString().toStdString(), "function:7") << frames.toStdString();
  EXPECT_EQ(r["stayed"].toString().toStdString(), "true:7") << frames.toStdString();
  EXPECT_FALSE(r.contains("leaverOut")) << frames.toStdString();
  EXPECT_EQ(r["leaverNext"].toString().toStdString(), "function:7") << frames.toStdString();
  EXPECT_EQ(r["kept"].toString().toStdString(), "refused") << frames.toStdString();
  // A page from elsewhere in the main frame, replaying old context numbers.
  EXPECT_EQ(top.toStdString(), "undefined,undefined,0,no");
}

// Picks a command of the main browser's page context menu.
bool main_menu_command(int command) {
  struct page_menu : CefContextMenuParams {
    int GetTypeFlags() const override { return CM_TYPEFLAG_PAGE; }
  } params;
  CefRefPtr<CefBrowser> browser = CMainFrame::Handler()->GetBrowser();
  return browser && CMainFrame::Handler()->OnContextMenuCommand(browser, browser->GetMainFrame(), params, command);
}

// Evaluates script in the main page and waits for its text result.
QString evaluate(const QString &script) {
  QWebEngineView *view = main_view();
  if (view == nullptr) return QString();
  QString result;
  bool done = false;
  view->page()->runJavaScript(script, [&](const QVariant &value) {
    result = value.toString();
    done = true;
  });
  QElapsedTimer clock;
  clock.start();
  while (!done && clock.elapsed() < 10000) spin(20);
  return result;
}

// Waits until the main browser shows the shipped export page, served.
bool wait_for_export_page() {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < kPageTimeoutMs) {
    spin(100);
    if (evaluate("document.readyState === 'complete' && document.getElementById('steps') && "
                 "!document.getElementById('steps').hidden ? 'ready' : ''") == "ready")
      return true;
  }
  return false;
}

// The shipped start page finds its functions, the folder picker runs modal
// inside a page function, a user exports the card through the page's
// buttons (screenshot kept as an artifact), and a failed load shows the
// error page once, with the address escaped.
TEST(DesktopEndToEndTest, ShippedStartPageAndErrorPage) {
  headless_chromium();
  test_support::qt_app();
  const fs::path bin = bin_dir();
  test_support::temp_dir run_dir;
  const fs::path dir = run_dir.path();
  for (const char *file : {"request.html", "Error.html", "export.css", "export.js", "timeline.js"}) fs::copy_file(bin / file, dir / file);
  bool with_card = false;
  ASSERT_TRUE(name_card(dir, &with_card));

  const fs::path artifacts = fs::current_path() / "artifacts";
  client_run client(dir);
  ASSERT_TRUE(client.started());
  CMainFrame *frame = client.frame();
  frame->showNormal();
  frame->resize(1100, 760);
  // Until the page has loaded the window says so, over the whole browser.
  const QLabel *loading = frame->findChild<QLabel *>("loading");
  ASSERT_NE(loading, nullptr);
  EXPECT_TRUE(loading->isVisible());
  EXPECT_EQ(loading->text(), "Loading…");
  EXPECT_EQ(loading->geometry(), loading->parentWidget()->rect());
  fs::create_directories(artifacts);
  frame->grab().save(QString::fromStdString((artifacts / "desktop-loading.png").string()));

  QElapsedTimer clock;
  clock.start();
  EXPECT_TRUE(wait_for_export_page());
  EXPECT_FALSE(loading->isVisible());

  // The real folder picker, modal inside the page's synchronous call: it
  // is cancelled from a timer, and the page gets "".
  int dialogs = 0;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&dialogs]() {
    if (QWidget *modal = QApplication::activeModalWidget()) {
      ++dialogs;
      modal->close();
    }
  });
  closer.start(200);
  EXPECT_EQ(evaluate("fun() === '' ? 'cancelled' : 'picked'"), "cancelled");
  closer.stop();
  EXPECT_EQ(dialogs, 1);

  // A user's way through the page: folder, card check, export, progress.
  const fs::path out = dir / "export";
  fs::create_directories(out);
  folder_picker_replace([&out](std::string *path) {
    *path = out.string();
    return true;
  });
  evaluate("document.getElementById('pick').click(); document.getElementById('check').click(); ''");
  QString card;
  while (clock.elapsed() < kPageTimeoutMs && !card.startsWith(with_card ? "A camera card" : "No camera card")) {
    spin(100);
    card = evaluate("document.getElementById('card-value').textContent");
  }
  EXPECT_EQ(evaluate("document.getElementById('folder-value').textContent").toStdString(), out.string());
  EXPECT_TRUE(card.startsWith(with_card ? "A camera card" : "No camera card")) << card.toStdString();
  evaluate("document.getElementById('export').click(); ''");
  const QString finished = with_card ? "Finished" : "No camera card found; nothing exported.";
  QString state;
  while (clock.elapsed() < kPageTimeoutMs && state != finished) {
    spin(100);
    state = evaluate("document.getElementById('state').textContent");
  }
  EXPECT_EQ(state, finished);
  if (with_card) {
    EXPECT_GT(count_files(out, ".mp4"), 0u);
    EXPECT_EQ(evaluate("document.getElementById('bar').value === document.getElementById('bar').max ? 'full' : ''"),
              "full");
    EXPECT_EQ(evaluate("document.getElementById('open').hidden ? 'hidden' : 'shown'"), "shown");
    // Step 4's choices: no time in the video, the copy checked, a report,
    // and a second folder.
    const fs::path handover = dir / "handover", stick = dir / "stick";
    fs::create_directories(handover);
    folder_picker_replace([&stick](std::string *path) {
      *path = stick.string();
      return true;
    });
    evaluate("document.getElementById('copy-pick').click(); ''");
    folder_picker_replace([&handover](std::string *path) {
      *path = handover.string();
      return true;
    });
    evaluate("document.getElementById('pick').click(); document.getElementById('clock').checked = false;"
             "document.getElementById('verify').checked = true; document.getElementById('report').checked = true;"
             "document.getElementById('export').click(); ''");
    while (clock.elapsed() < kPageTimeoutMs && !(fs::exists(handover / "report.html") && state == finished)) {
      spin(100);
      state = evaluate("document.getElementById('state').textContent");
    }
    EXPECT_TRUE(fs::is_regular_file(handover / "report.json"));
    EXPECT_EQ(state, finished);
    EXPECT_EQ(count_files(handover, ".mp4"), count_files(out, ".mp4"));
    for (const auto &e : fs::recursive_directory_iterator(handover)) {
      if (e.path().extension() != ".mp4") continue;
      const auto probe = test_support::ffprobe_streams(e.path().string());
      ASSERT_EQ(probe.status, 0) << probe.output;
      for (const auto &stream : probe.streams) EXPECT_NE(stream.at("codec_type"), "subtitle") << e.path();
    }
    // Every file written is read back, snapshots too.
    const auto written = count_files(handover, ".mp4") + count_files(handover, ".jpg");
    const QString status = evaluate("export_status()");
    EXPECT_TRUE(status.contains(QString("\"verified\":%1,").arg(written))) << status.toStdString();
    EXPECT_TRUE(evaluate("document.getElementById('files').textContent")
                    .endsWith(QString("; read back from the disk: %1 as written").arg(written)))
        << evaluate("document.getElementById('files').textContent").toStdString();
    // The second folder got the same files, and the page says so.
    EXPECT_EQ(count_files(stick, ".mp4") + count_files(stick, ".jpg"), written);
    EXPECT_EQ(evaluate("document.getElementById('copied').hidden ? 'hidden' : 'shown'"), "shown");
    const auto plural = [](size_t n, const char *one, const char *many) {
      return QString("%1 %2").arg(n).arg(n == 1 ? one : many);
    };
    EXPECT_EQ(evaluate("document.getElementById('copied').textContent").toStdString(),
              QString("%1: %2, %3; read back from the disk: %4 as written")
                  .arg(QString::fromStdString(stick.string()), plural(count_files(stick, ".mp4"), "video", "videos"),
                       plural(count_files(stick, ".jpg"), "snapshot", "snapshots"))
                  .arg(written)
                  .toStdString());
    evaluate("document.getElementById('copy-clear').click(); ''");
    evaluate("document.getElementById('clock').checked = true; document.getElementById('verify').checked = false;"
             "document.getElementById('report').checked = false; ''");
  }
  EXPECT_EQ(evaluate("document.getElementById('cancel').hidden ? 'hidden' : 'shown'"), "hidden");
  spin(1500);  // let it paint
  fs::create_directories(artifacts);
  frame->grab().save(QString::fromStdString((artifacts / "desktop.png").string()));

  // No card: the page says so, as a failure, with an empty bar.
  write_file(dir / "blank.img", std::string(4096, '\0'));
  setenv("MCARD_CARDS", (dir / "blank.img").c_str(), 1);
  evaluate("document.getElementById('check').click(); ''");
  card.clear();
  while (clock.elapsed() < kPageTimeoutMs && !card.startsWith("No camera card")) {
    spin(100);
    card = evaluate("document.getElementById('card-value').textContent");
  }
  evaluate("document.getElementById('export').click(); ''");
  state.clear();
  while (clock.elapsed() < kPageTimeoutMs && state != "No camera card found; nothing exported.") {
    spin(100);
    state = evaluate("document.getElementById('state').textContent");
  }
  EXPECT_EQ(state, "No camera card found; nothing exported.");
  EXPECT_EQ(evaluate("document.getElementById('error').textContent"), "No camera card found; nothing exported");
  EXPECT_EQ(evaluate("String(document.getElementById('bar').value)"), "0");
  EXPECT_EQ(evaluate("document.getElementById('open').hidden ? 'hidden' : 'shown'"), "hidden");
  EXPECT_TRUE(evaluate("document.getElementById('count').textContent").startsWith("Exports started by you"));
  folder_picker_replace(nullptr);
  spin(1500);
  frame->grab().save(QString::fromStdString((artifacts / "desktop-no-card.png").string()));

  const std::string missing = (dir / "missing <b>page</b>.html").string();
  CMainFrame::Handler()->GetBrowser()->GetMainFrame()->LoadURL(missing);
  QString text;
  while (clock.elapsed() < kPageTimeoutMs && !text.startsWith("Failed to load URL")) {
    spin(100);
    text = evaluate("document.body ? document.body.innerText : ''");
  }
  EXPECT_TRUE(text.startsWith("Failed to load URL file://")) << text.toStdString();
  EXPECT_TRUE(text.contains("%3Cb%3Epage%3C/b%3E.html") || text.contains("<b>page</b>.html")) << text.toStdString();
  EXPECT_EQ(evaluate("String(document.getElementsByTagName('b').length)"), "0");
  EXPECT_TRUE(text.contains("(-6).")) << text.toStdString();

  // The context menu leads back to the export page.
  EXPECT_TRUE(main_menu_command(SimpleHandler::kCommandStartPage));
  EXPECT_TRUE(wait_for_export_page());

  // Without a configured product host, the about button shows the
  // program's own about page, in a window of its own.
  frame->PostCommand(kButtonAbout);
  QString about;
  while (clock.elapsed() < kPageTimeoutMs && !about.contains("Apache License 2.0")) {
    spin(100);
    if (auto *window = qobject_cast<QWebEngineView *>(frame->AboutWindow())) {
      window->page()->toPlainText([&about](const QString &t) { about = t; });
    }
  }
  EXPECT_TRUE(about.contains("v7.12.1.2012031041")) << about.toStdString();
  EXPECT_TRUE(about.contains("GNU LGPL")) << about.toStdString();
  EXPECT_TRUE(about.contains("--no-sandbox")) << about.toStdString();
  EXPECT_EQ(evaluate("document.getElementById('steps').hidden ? '' : 'ready'"), "ready");  // the export page stays
  ASSERT_NE(frame->AboutWindow(), nullptr);
  EXPECT_TRUE(frame->AboutWindow()->isWindow());

  // Closing during an export asks: keeping on keeps the window, stopping
  // closes it and stops the export after its current file.
  const fs::path cancelled = out / "cancelled";
  const auto close_answering = [&](const QString &answer) {
    int asked = 0;
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&]() {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      ++asked;
      for (QAbstractButton *button : box->buttons())
        if (button->text() == answer) button->click();
    });
    answerer.start(20);
    MyV8Handler bridge;
    CefRefPtr<CefV8Value> retval;
    std::string exception;
    bridge.Execute("sd_export", CefV8Value::MakeObject(), {cef_v8value_create_string(cancelled.string())}, retval,
                   exception);
    const bool closed = client.frame()->close();
    answerer.stop();
    EXPECT_EQ(asked, 1) << answer.toStdString();
    return closed;
  };
  if (!with_card) {
    std::cout << "[   NOTE   ] mkcard not built: closing during an export not checked\n";
    return;
  }
  // A card whose export lasts long enough to act during it.
  ASSERT_TRUE(run({(bin / "mkcard").string(), (dir / "long.img").string(), "--recordings", "1", "--length", "7200"}));
  setenv("MCARD_CARDS", (dir / "long.img").c_str(), 1);

  // The card taken out during an export: a failure, in red, that says so.
  const fs::path removed = out / "removed";
  folder_picker_replace([&removed](std::string *path) {
    *path = removed.string();
    return true;
  });
  evaluate("document.getElementById('pick').click(); document.getElementById('export').click(); ''");
  while (clock.elapsed() < kPageTimeoutMs && page_bridge_export_progress().segments_done == 0) spin(5);
  ASSERT_EQ(truncate((dir / "long.img").c_str(), 4096), 0);
  EXPECT_EQ(wait_for_answer("var s = document.getElementById('state');"
                            "s.textContent === 'The card was removed.' ? s.className : ''"),
            "outcome bad");
  ASSERT_TRUE(run({(bin / "mkcard").string(), (dir / "long.img").string(), "--recordings", "1", "--length", "7200"}));

  // The page's Cancel, pressed while the export runs, stops it early, also
  // when pressed before the job has begun.
  folder_picker_replace([&cancelled](std::string *path) {
    *path = cancelled.string();
    return true;
  });
  EXPECT_EQ(evaluate("document.getElementById('pick').click(); document.getElementById('export').click();"
                     "var shown = !document.getElementById('cancel').hidden;"
                     "document.getElementById('cancel').click(); shown ? 'shown' : 'hidden'"),
            "shown");
  while (clock.elapsed() < kPageTimeoutMs && page_bridge_export_running()) spin(5);
  state.clear();
  while (clock.elapsed() < kPageTimeoutMs && state != "Cancelled") {
    spin(100);
    state = evaluate("document.getElementById('state').textContent");
  }
  EXPECT_EQ(state, "Cancelled");
  folder_picker_replace(nullptr);
  EXPECT_LT(count_files(cancelled, ".mp4"), 8u);  // the whole card makes 8

  // Closing during an export.
  EXPECT_FALSE(close_answering("Keep exporting"));
  EXPECT_TRUE(client.frame()->isVisible());
  EXPECT_EQ(page_bridge_cancel_level(), MCARD_CANCEL_NONE);
  while (clock.elapsed() < kPageTimeoutMs && page_bridge_export_running()) spin(50);
  EXPECT_NE(ExportStatusJson().find("\"state\":\"done\""), std::string::npos) << ExportStatusJson();
  EXPECT_TRUE(close_answering("Stop after the current file"));
  EXPECT_EQ(page_bridge_cancel_level(), MCARD_CANCEL_AFTER_FILE);
  EXPECT_TRUE(page_bridge_shutdown(20000));
  EXPECT_NE(ExportStatusJson().find("\"state\":\"cancelled\""), std::string::npos) << ExportStatusJson();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(client.frame(), nullptr);
}

// CPU seconds used so far by this process and its helper processes.
double process_tree_cpu_seconds() {
  std::map<int, std::vector<int>> children;
  std::map<int, double> seconds;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long ppid = 0, skip = 0, utime = 0, stime = 0;
    fields >> state >> ppid;
    for (int i = 0; i < 9; ++i) fields >> skip;
    fields >> utime >> stime;
    children[static_cast<int>(ppid)].push_back(std::stoi(name));
    seconds[std::stoi(name)] = (utime + stime) / tick;
  }
  double total = 0;
  std::vector<int> todo{getpid()};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    total += seconds[pid];
    for (int child : children[pid]) todo.push_back(child);
  }
  return total;
}

// What the X server shows of a window: more than one colour, and not
// all black.
bool shows_content(const QImage &image) {
  if (image.isNull()) return false;
  std::set<QRgb> colours;
  bool lit = false;
  for (int y = 0; y < image.height(); y += 4)
    for (int x = 0; x < image.width(); x += 4) {
      const QRgb c = image.pixel(x, y) & 0xFFFFFFu;
      colours.insert(c);
      lit = lit || c != 0;
    }
  return lit && colours.size() > 1;
}

// Waits for a visible top-level window with that title.
QWidget *wait_for_window(const QString &title) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < kPageTimeoutMs) {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->windowTitle() == title) return w;
    spin(100);
  }
  return nullptr;
}

// What the X server shows of window (0: the whole screen), saved as
// artifacts/name; true when it shows content.
bool screenshot_shows_content(QWidget *window, WId id, const fs::path &file) {
  const QImage shot = window->screen()->grabWindow(id).toImage();
  shot.save(QString::fromStdString(file.string()));
  return shows_content(shot);
}

// On a desktop's X server with a window manager, the OpenGL path: the
// window fills the screen's available area, restores within it, its popup
// and developer tools windows show their pages (as the X server has them,
// not as the program would paint them on request), and the client rests at
// idle. Screenshots go to artifacts/ for the README.
TEST(DesktopEndToEndTest, OnTheDesktopEveryWindowShowsAndTheClientRests) {
  if (!on_x11_desktop()) GTEST_SKIP() << "runs on a desktop's X server (tests/shell/x11_desktop.sh)";
  headless_chromium();
  test_support::qt_app();
  const fs::path artifacts = fs::current_path() / "artifacts";
  fs::create_directories(artifacts);
  test_support::temp_dir run_dir;
  const fs::path dir = run_dir.path();
  for (const char *file : {"request.html", "Error.html", "export.css", "export.js", "timeline.js"})
    fs::copy_file(bin_dir() / file, dir / file);
  write_file(dir / "popup.html",
             "<html><head><title>Popup</title></head><body style=\"background:#1f6fb2;color:#fff\">"
             "<h1>A popup window</h1></body></html>");
  fs::create_directory(dir / "debug");
  write_file(dir / "blank.img", std::string(4096, '\0'));
  setenv("MCARD_CARDS", (dir / "blank.img").c_str(), 1);

  client_run client(dir);
  ASSERT_TRUE(client.started());
  CMainFrame *frame = client.frame();
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(wait_for_export_page());
  std::cout << "[   NOTE   ] start page ready " << clock.elapsed() << " ms after start-up\n";
  spin(1000);
  const QRect area = frame->screen()->availableGeometry();
  EXPECT_TRUE(frame->isMaximized());
  EXPECT_EQ(frame->geometry(), area);
  // The browser covers the client area exactly.
  QWidget *view = main_view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->geometry(), QRect(0, 0, frame->ClientArea()->width(), frame->ClientArea()->height()));
  EXPECT_TRUE(screenshot_shows_content(frame, 0, artifacts / "desktop-maximized.png"));

  // Idle: the window and its helper processes use (almost) no CPU.
  const double cpu_before = process_tree_cpu_seconds();
  QElapsedTimer idle;
  idle.start();
  spin(5000);
  const double cpu = process_tree_cpu_seconds() - cpu_before;
  std::cout << "[   NOTE   ] idle CPU of the client and its helpers over " << idle.elapsed() / 1000.0
            << " s: " << 100.0 * cpu / (idle.elapsed() / 1000.0) << " % of one core\n";

  // Restored: within the screen, its caption buttons on it.
  frame->OnSysCommand(SC_RESTORE);
  spin(1000);
  EXPECT_FALSE(frame->isMaximized());
  EXPECT_TRUE(area.contains(frame->geometry())) << frame->geometry().width() << "x" << frame->geometry().height();
  frame->resize(frame->minimumSize());
  frame->move(area.topLeft() + QPoint(40, 40));
  spin(1500);
  EXPECT_TRUE(screenshot_shows_content(frame, frame->winId(), artifacts / "desktop-minimum.png"));

  // A popup window shows its page.
  evaluate("window.open('popup.html'); ''");
  QWidget *popup = wait_for_window("Popup");
  ASSERT_NE(popup, nullptr);
  spin(1500);
  EXPECT_TRUE(screenshot_shows_content(popup, popup->winId(), artifacts / "desktop-popup.png"));
  popup->close();

  // The developer tools window (offered with the "debug" marker) shows its page.
  EXPECT_TRUE(main_menu_command(SimpleHandler::kCommandDevTools));
  QWidget *tools = wait_for_window("DevTools");
  ASSERT_NE(tools, nullptr);
  spin(3000);
  EXPECT_TRUE(screenshot_shows_content(tools, tools->winId(), artifacts / "desktop-devtools.png"));
}

// Waits until script answers something other than "" (or the time is up).
QString wait_for_answer(const QString &script, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  QString answer;
  while (clock.elapsed() < timeout_ms && (answer = evaluate(script)).isEmpty()) spin(100);
  return answer;
}

// A person looks through a card before exporting: two cameras over two
// days, each camera's recordings of each day on its strip, a thumbnail
// that decodes, and a recording played to its end in the page.
// Screenshots of the timeline and of a preview go to artifacts/.
TEST(DesktopEndToEndTest, BrowseTheCardAndWatchARecording) {
  headless_chromium();
  setenv("TZ", "UTC", 1);
  tzset();
  test_support::qt_app();
  const fs::path bin = bin_dir();
  if (!fs::exists(bin / "mkcard")) GTEST_SKIP() << "mkcard not built";
  test_support::temp_dir run_dir;
  const fs::path dir = run_dir.path();
  for (const char *file : {"request.html", "Error.html", "export.css", "export.js", "timeline.js"})
    fs::copy_file(bin / file, dir / file);
  // Both cameras record a minute at 07:08:09 and at 19:08:09 on
  // 2024-03-05, and at 07:08:09 the next day.
  ASSERT_TRUE(run({(bin / "mkcard").string(), (dir / "card.img").string(), "--recordings", "3", "--length", "60",
                   "--gap", "43140"}));
  setenv("MCARD_CARDS", (dir / "card.img").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

  const fs::path artifacts = fs::current_path() / "artifacts";
  fs::create_directories(artifacts);
  client_run client(dir);
  ASSERT_TRUE(client.started());
  CMainFrame *frame = client.frame();
  frame->showNormal();
  frame->resize(1100, 900);
  ASSERT_TRUE(wait_for_export_page());

  evaluate("document.getElementById('browse').click(); ''");
  EXPECT_EQ(wait_for_answer("document.getElementById('browse-value').textContent"), "2 cameras, 2 days with recordings.");
  // The card line follows the card the listing found.
  EXPECT_EQ(evaluate("document.getElementById('card-value').textContent"), "A camera card is inserted.");
  // Cameras whose serials begin alike are told apart by the ends of their
  // serials, on strips, check boxes and thumbnails, each with a tooltip.
  EXPECT_EQ(evaluate("cardBrowser.shortNames(['1jfiegerukz3a', '1jfiegerukz3b', '1jfieg0000001', 'ab']).join()"),
            "…kz3a,…kz3b,…0001,ab");
  EXPECT_EQ(evaluate("cardBrowser.shortNames(['1jfiegerukz3a', '2jfiegerukz3a']).join()"),
            "1jfiegerukz3a,2jfiegerukz3a");
  EXPECT_EQ(evaluate("Array.prototype.map.call(document.querySelectorAll('#strips span, #cameras label'),"
                     " function (e) { return e.textContent.trim(); }).join()"),
            evaluate("var n = cardBrowser.cameras().map(function (c) { return c.name; }); n.concat(n).join()"));
  EXPECT_EQ(evaluate("var f = document.querySelector('#thumbs figure'), c = cardBrowser.cameras()[0];"
                     "f.querySelector('figcaption').textContent.indexOf(c.name + ' ') === 0 &&"
                     " f.title.indexOf('Camera ' + c.serial + '\\n') === 0 && f.title.split('\\n').length === 3 ? 'told' : f.title"),
            "told");
  EXPECT_EQ(evaluate("cardBrowser.days().map(function (d) { return new Date(d).toISOString().slice(0, 10); }).join()"),
            "2024-03-05,2024-03-06");
  EXPECT_EQ(evaluate("[0, 1].map(function (c) { return cardBrowser.dayRecordings(c).length; }).join()"), "2,2");
  EXPECT_EQ(evaluate("document.getElementById('day-summary').textContent.split(': ').length === 3 ? 'shown' : ''"),
            "shown");
  // The strip is drawn: two bars across the day, in the morning and the evening.
  EXPECT_EQ(evaluate("var c = document.querySelector('canvas[data-camera=\"1\"]');"
                     "var row = c.getContext('2d').getImageData(0, Math.round(24 * (window.devicePixelRatio || 1)), c.width, 1).data;"
                     "var bars = [], inBar = false;"
                     "for (var x = 0; x < c.width; x++) { var bar = row[4 * x] < 120;"
                     "  if (bar && !inBar) bars.push(Math.floor(x / c.width * 24)); inBar = bar; }"
                     "bars.join()"),
            "7,19");

  // A thumbnail of the day decodes: the picture of the first key frame.
  EXPECT_EQ(wait_for_answer("var i = document.querySelector('#thumbs img');"
                            "i && i.complete && i.naturalWidth ? i.naturalWidth + 'x' + i.naturalHeight : ''"),
            "160x120");
  evaluate("document.getElementById('browse-step').scrollIntoView(); ''");
  spin(1000);
  frame->grab().save(QString::fromStdString((artifacts / "desktop-timeline.png").string()));

  // The next day's recording is played to its end: one minute, as recorded.
  evaluate("document.getElementById('day').value = String(cardBrowser.days()[1]);"
           "document.getElementById('day').dispatchEvent(new Event('change'));"
           "var v = document.getElementById('preview'); v.muted = true; v.defaultPlaybackRate = 8;"
           "window.previewEnded = ''; v.addEventListener('ended', function () { window.previewEnded = String(v.duration); });"
           "cardBrowser.play(1, cardBrowser.dayRecordings(1)[0]); ''");
  EXPECT_EQ(evaluate("[0, 1].map(function (c) { return cardBrowser.dayRecordings(c).length; }).join()"), "1,1");
  EXPECT_EQ(wait_for_answer("var v = document.getElementById('preview'); v.currentTime > 2 ? 'playing' : ''"), "playing");
  evaluate("document.getElementById('preview-box').scrollIntoView(false); ''");
  spin(300);
  frame->grab().save(QString::fromStdString((artifacts / "desktop-preview.png").string()));
  const QString duration = wait_for_answer("window.previewEnded");
  EXPECT_NEAR(duration.toDouble(), 60.0, 0.5) << duration.toStdString();
  EXPECT_TRUE(evaluate("document.getElementById('preview').src").startsWith("file://" + QString::fromStdString((dir / "cache").string())));

  // The first camera's evening recording of day 1, chosen on its strip and
  // exported through the page: exactly its file is written.
  const fs::path out = dir / "export";
  folder_picker_replace([&out](std::string *path) {
    *path = out.string();
    return true;
  });
  evaluate("document.getElementById('pick').click();"
           "document.getElementById('day').value = String(cardBrowser.days()[0]);"
           "document.getElementById('day').dispatchEvent(new Event('change'));"
           "var r = cardBrowser.dayRecordings(0)[1]; cardBrowser.select([0], r.start - 60000, r.end + 60000); ''");
  EXPECT_EQ(evaluate("document.getElementById('new-only').checked ? 'on' : 'off'"), "off");  // a new folder
  EXPECT_EQ(evaluate("document.getElementById('selection-line').textContent.split('.')[0]"), "1 file, about 0");
  // "One file for this range" estimates what the cut holds: one second of
  // the recording's first segment counts that second's share of its bytes,
  // not the whole segment.
  EXPECT_EQ(evaluate("var r = cardBrowser.dayRecordings(0)[1], clip = document.getElementById('clip');"
                     "var s = cardBrowser.cameras()[0].segments.filter(function (g) { return g.start <= r.start &&"
                     " g.end > r.start; })[0];"
                     "cardBrowser.select([0], r.start, r.start + 1000); var whole = cardBrowser.estimate();"
                     "clip.checked = true; clip.dispatchEvent(new Event('change')); var cut = cardBrowser.estimate();"
                     "clip.checked = false; clip.dispatchEvent(new Event('change'));"
                     "cardBrowser.select([0], r.start - 60000, r.end + 60000);"
                     "[whole.bytes === s.bytes, cut.files,"
                     " Math.abs(cut.bytes - s.bytes * 1000 / (s.end - s.start)) < 1 ? 'that second' : cut.bytes].join()"),
            "true,1,that second");
  evaluate("document.getElementById('export-range').click(); ''");
  EXPECT_EQ(wait_for_answer("var s = document.getElementById('state').textContent;"
                            "s === 'Finished' || s.indexOf('error') >= 0 ? s : ''"),
            "Finished");
  EXPECT_EQ(evaluate("document.getElementById('files').textContent.split(',')[0]"), "1 video");
  EXPECT_EQ(evaluate("/^\\d+\\.\\d MB of \\d+\\.\\d MB$/.test(document.getElementById('bytes').textContent) ? 'MB' :"
                     " document.getElementById('bytes').textContent"),
            "MB");
  // The same folder again: only new recordings, as it holds an export of
  // this card; there are none, and the page says so.
  EXPECT_EQ(evaluate("document.getElementById('pick').click(); document.getElementById('new-only').checked ? 'on' : 'off'"),
            "on");
  evaluate("var r = cardBrowser.dayRecordings(0)[1]; cardBrowser.select([0], r.start - 60000, r.end + 60000);"
           "document.getElementById('export-range').click(); ''");
  EXPECT_EQ(wait_for_answer("var s = document.getElementById('state'); s.textContent.indexOf('Nothing') === 0 ||"
                            " s.textContent.indexOf('error') >= 0 ? s.textContent + '|' + s.className : ''"),
            "Nothing new on the card|outcome");
  spin(300);
  frame->grab().save(QString::fromStdString((artifacts / "desktop-nothing-new.png").string()));
  // Another folder: the last result no longer stands beside it.
  const fs::path other = dir / "other";
  folder_picker_replace([&other](std::string *path) {
    *path = other.string();
    return true;
  });
  EXPECT_EQ(evaluate("document.getElementById('pick').click();"
                     "[document.getElementById('progress-box').hidden, document.getElementById('open').hidden].join()"),
            "true,true");
  folder_picker_replace(nullptr);
  std::vector<std::string> written;
  for (const auto &e : fs::recursive_directory_iterator(out))
    if (e.path().extension() == ".mp4") written.push_back(fs::relative(e.path(), out).string());
  EXPECT_EQ(written, std::vector<std::string>{"1jfiegerukz3a/video/2024-03-05/2024-03-05_190809_1min.mp4"});
}

// A file of the page that is missing is named on the page, not left as
// buttons that do nothing.
TEST(DesktopEndToEndTest, AMissingPageFileIsNamedOnThePage) {
  headless_chromium();
  test_support::qt_app();
  const fs::path bin = bin_dir();
  test_support::temp_dir run_dir;
  const fs::path dir = run_dir.path();
  for (const char *file : {"request.html", "Error.html", "export.css", "export.js"}) fs::copy_file(bin / file, dir / file);
  client_run client(dir);
  ASSERT_TRUE(client.started());
  EXPECT_EQ(wait_for_answer("var u = document.getElementById('unavailable'); u && !u.hidden ? u.textContent : ''"),
            "The page file timeline.js is missing; install the program again.");
}

// The program itself starts on its start page in the current directory and
// serves it the page functions.
TEST(DesktopEndToEndTest, ProgramServesItsStartPage) {
  headless_chromium();
  const fs::path bin = bin_dir();
  test_support::temp_dir run_dir;
  const fs::path dir = run_dir.path();
  const std::string page =
      "<html><body><script>export_ctrl('ready.txt', check_SDCard() === '0' ? '1' : '2')</script></body></html>";
  write_file(dir / "request.html", page);
  write_file(dir / "Error.html", page);
  write_file(dir / "blank.img", std::string(4096, '\0'));

  const pid_t pid = start_program(dir, {{"MCARD_CARDS", (dir / "blank.img").string()}});
  ASSERT_GT(pid, 0);
  std::string ready;
  for (int i = 0; i < 600 && ready.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream(dir / "data/orvale/page/ready.txt") >> ready;
  }
  stop_program(pid);
  EXPECT_EQ(ready, "1");
  // The browser's profile and cache in the user's folders, the start
  // pages' folder left as it was.
  EXPECT_TRUE(fs::is_directory(dir / "data/orvale/browser"));
  EXPECT_TRUE(fs::is_directory(dir / "cache/orvale/browser"));
  std::set<std::string> left;
  for (const auto &e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"Error.html", "blank.img", "cache", "data", "request.html"}));
}

// The browser's language follows the user's locale (LANG), so the From/To
// fields and every date and time of the page read as the user writes them.
TEST(DesktopEndToEndTest, DatesAndTimesInTheUsersLocale) {
  headless_chromium();
  test_support::qt_app();
  struct row {
    const char *lang, *shown;
  };
  const row rows[] = {
      {"en_US.UTF-8", "en-US|6/2/2024, 8:15:00\u202fAM"},  // a narrow no-break space before AM
      {"en_GB.UTF-8", "en-GB|02/06/2024, 08:15:00"},
      {"de_DE.UTF-8", "de|2.6.2024, 08:15:00"},
  };
  const std::string page = "<html><head><title>-</title></head><body><script>"
                           "document.title = navigator.language + '|' + new Date(2024, 5, 2, 8, 15).toLocaleString();"
                           "</script></body></html>";
  for (const row &r : rows) {
    test_support::temp_dir run_dir;
    const fs::path dir = run_dir.path();
    write_file(dir / "request.html", page);
    write_file(dir / "Error.html", page);
    const int port = free_port();
    const pid_t pid = start_program(dir, {{"LANG", r.lang}, {"LC_ALL", ""}, {"LC_TIME", ""}, {"LANGUAGE", ""},
                                          {"HOME", dir.string()},
                                          {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(port)}});
    ASSERT_GT(pid, 0);
    std::string titles;
    for (int i = 0; i < 600 && titles.find('|') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      titles = page_titles(port);
    }
    stop_program(pid);
    EXPECT_EQ(titles, std::string(r.shown) + "\n") << r.lang;
  }
}

// As root without --no-sandbox the program refuses to start, in one
// sentence, before any browser or window exists.
TEST(DesktopEndToEndTest, ProgramRefusesRootWithoutTheSwitch) {
  if (geteuid() != 0) GTEST_SKIP() << "runs as root";
  test_support::temp_dir run_dir;
  const fs::path dir = run_dir.path();
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    const std::string program = (bin_dir() / "orvale").string();
    execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(err[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(text.find(CTesselApp::kRootRefusal), std::string::npos) << text;
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
