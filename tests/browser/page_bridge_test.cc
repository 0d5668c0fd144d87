/*
 * Calls the functions a page can use through MyV8Handler::Execute and checks both their answers
 * and what they leave on disk: page files, videos, sums and reports. The fixture gives each test a
 * temporary folder, an emptied page-data folder and a blank card image named in MCARD_CARDS. An
 * export needs a folder chosen beforehand, so the tests replace the folder picker with a lambda
 * and go through the page's own pick function. Exports run on after the call has answered, so
 * results are read only once page_bridge_export_running() turns false or its polling runs out.
 */
#include "browser/page_bridge.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <QStandardPaths>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <QSettings>

#include "browser/cef_objects.h"
#include "browser/page_files.h"
#include "export/record/mcard_verify.h"
#include "shell/folder_picker.h"
#include "tests/support/ffmpeg_tools.h"
#include "tests/support/temp_dir.h"
#include "tools/mkcard/testcard.h"

namespace {

// A file that can't be opened reads as "", just like an empty one, so comparing with "" would not
// prove that the file exists.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is written out
// before the next call reads the file. Older content is truncated.
void write_file(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Calls a page function as a page would; "<undefined>" for no value,
// "<exception: text>" when it raises one.
std::string call(const std::string &name, std::vector<std::string> args = {}) {
  // Each call gets a new handler, so whatever must last from one call to the next, such as the
  // picked folder, can't rest in this object.
  MyV8Handler handler;
  CefV8ValueList values;
  for (const auto &a : args) values.push_back(cef_v8value_create_string(a));
  CefRefPtr<CefV8Value> retval;
  std::string exception;
  // False means that the name is unknown. A known function that fails still returns true and fills
  // in exception, so the two cases get different texts.
  if (!handler.Execute(name, CefV8Value::MakeObject(), values, retval, exception)) return "<not handled>";
  if (!exception.empty()) {
    // An exception and a return value exclude each other.
    EXPECT_EQ(retval, nullptr) << name;
    return "<exception: " + exception + ">";
  }
  // A null value without an exception is a success with nothing to tell, as export_ctrl gives. It
  // has to stay apart from "", which progress gives for a missing file.
  if (!retval) return "<undefined>";
  EXPECT_TRUE(retval->IsString()) << name;
  return retval->GetStringValue();
}

// With start position 0, rfind can match only at the front, so an answer that merely contains the
// marker further on does not count.
bool raised(const std::string &answer) { return answer.rfind("<exception: ", 0) == 0; }

class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QStandardPaths::setTestModeEnabled(true);  // the export counter and the page files are the user's
    // Files of an earlier test would upset the checks for missing files and the count of entries
    // in the folder.
    std::filesystem::remove_all(page_files_dir());
    // A last folder left in the settings would let sd_export start in a test that has picked
    // nothing.
    QSettings().remove("Export/LastFolder");
    // A file that is no card: the engine searches only it, never the machine's drives.
    write_file(dir_.path() + "/blank.img", std::string(4096, '\0'));
    // The final 1 overwrites the value an earlier test has set, such as a card with a recording.
    setenv("MCARD_CARDS", (dir_.path() + "/blank.img").c_str(), 1);
  }
  void TearDown() override {
    folder_picker_replace(nullptr);
    // Waits up to 2000 times 10 ms, about 20 s. dir_ is destroyed after TearDown, and an export
    // still running would reach into the next test as well.
    for (int i = 0; i < 2000 && page_bridge_export_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string path(const char *name) const { return dir_.path() + "/" + name; }
  // The only card: one camera with one 10-second recording.
  void use_card_of_one_recording() {
    // Builds the card image in the test's folder and then points MCARD_CARDS at it, so it has to
    // run before the export that should find it.
    testcard::card_spec card;
    testcard::cluster_spec camera;
    camera.owner_id[3] = 1;
    camera.sort_key = 1;
    const testcard::media media{testcard::media_options{}};
    // A failed ASSERT leaves only this method, not the test. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(media.ok()) << media.error();
    // The recording starts at 1709622489000 ms and lasts 10000 ms, so it ends at 1709622499000.
    // The clip in ExportChoicesReachTheJob is cut to fit inside these times.
    camera.segments = testcard::recording(media, 1709622489000ull, 10000, 1, 0);
    card.clusters = {camera};
    std::string error;
    ASSERT_EQ(testcard::write_card(path("card.img"), card, &error), 0) << error;
    setenv("MCARD_CARDS", path("card.img").c_str(), 1);
  }
  static std::string page_file(const char *name) { return page_files_dir() + "/" + name; }
  // Lets fun() pick folder.
  static void pick(const std::string &folder) {
    // The replacement stays in force after pick() has returned, so the lambda holds its own copy
    // of folder instead of a reference to the argument.
    folder_picker_replace([folder](std::string *out) {
      *out = folder;
      return true;
    });
    // Replacing the picker chooses nothing yet; only this call makes the folder the picked one,
    // which sd_export then accepts.
    EXPECT_EQ(call("myfunc"), folder);
  }
  test_support::temp_dir dir_;
};

TEST_F(PageBridgeTest, ProgressReadsThePagesOwnFileOnly) {
  EXPECT_EQ(call("progress", {"p.txt"}), "");  // missing
  // By now the folder that SetUp removed exists again, although the file asked for does not. The
  // mask leaves just the permission bits, which must be exactly 0700: nothing for the group or
  // others.
  EXPECT_EQ(std::filesystem::status(page_files_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  write_file(page_file("p.txt"), "100");
  EXPECT_EQ(call("progress", {"p.txt"}), "100");
  // A shorter text after a longer one: if the last byte of "100" survived in a buffer, the answer
  // would be "450".
  write_file(page_file("p.txt"), "45");
  EXPECT_EQ(call("progress", {"p.txt"}), "45");  // not "450"
  EXPECT_EQ(call("progress", {"missing.txt"}), "");  // never the previous file's text
  write_file(page_file("empty.txt"), "");
  EXPECT_EQ(call("progress", {"empty.txt"}), "");
  // 1023 bytes is the longest text that is answered; one byte more raises an exception instead of
  // giving a cut text.
  write_file(page_file("edge.txt"), std::string(1023, 'y'));
  EXPECT_EQ(call("progress", {"edge.txt"}), std::string(1023, 'y'));
  write_file(page_file("big.txt"), std::string(1024, 'x'));
  EXPECT_TRUE(raised(call("progress", {"big.txt"})));
  // The check mark takes three bytes in UTF-8, and they must come back unchanged.
  write_file(page_file("utf8.txt"), "Fortschritt: 50 % \xe2\x9c\x93");
  EXPECT_EQ(call("progress", {"utf8.txt"}), "Fortschritt: 50 % \xe2\x9c\x93");
}

// Every name but a plain one is refused by both functions, and nothing is
// read or written outside the page-data folder.
TEST_F(PageBridgeTest, PageFileNamesArePlainNamesInThePageDataFolder) {
  write_file(path("victim.txt"), "secret");
  // ok.txt holds 7 from here on. The refused names below are tried with 9, so a write that slipped
  // through to this file would show.
  EXPECT_EQ(call("export_ctrl", {"ok.txt", "7"}), "<undefined>");
  // Climbs to the root, where further steps up stay at the root, and then follows the absolute
  // path. Joined to the folder's name unchecked, it would lead to victim.txt.
  const std::string rel = "../../../../../../../../../.." + path("victim.txt");
  // Covers absolute and climbing paths, dot names, the empty name, separators, 65 characters where
  // 64 still pass, and characters such as a space, a backslash or a final line end.
  const std::string bad[] = {path("victim.txt"), rel, "../ok.txt", "..", ".", "", "a/ok.txt", "ok.txt/",
                             std::string(65, 'a'), "two words", "na\xc3\xafve", "a\\b", "~", "$HOME", "ok.txt\n"};
  for (const std::string &name : bad) {
    const std::string read = call("progress", {name});
    EXPECT_TRUE(raised(read)) << "progress(\"" << name << "\") gave " << read;
    // The exception's own text must not carry the file's content either.
    EXPECT_EQ(read.find("secret"), std::string::npos) << name;
    EXPECT_TRUE(raised(call("export_ctrl", {name, "9"}))) << "export_ctrl(\"" << name << "\")";
  }
  EXPECT_EQ(read_file(path("victim.txt")), "secret");
  EXPECT_EQ(read_file(page_file("ok.txt")), "7");
  EXPECT_EQ(call("progress", {std::string(64, 'a')}), "");  // the longest name
  EXPECT_EQ(call("export_ctrl", {"A-z_0.9", "3"}), "<undefined>");
  EXPECT_EQ(read_file(page_file("A-z_0.9")), "3");

  // A link planted in the folder is replaced, never written through.
  std::filesystem::create_symlink(path("victim.txt"), page_file("link.txt"));
  EXPECT_EQ(call("export_ctrl", {"link.txt", "5"}), "<undefined>");
  EXPECT_EQ(read_file(path("victim.txt")), "secret");
  EXPECT_EQ(read_file(page_file("link.txt")), "5");
  EXPECT_FALSE(std::filesystem::is_symlink(page_file("link.txt")));
  // Only the files named: no temporaries left.
  size_t entries = 0;
  for (const auto &entry : std::filesystem::directory_iterator(page_files_dir())) entries += entry.exists() ? 1 : 0;
  // These are ok.txt, A-z_0.9 and link.txt. The name of 64 letters was only read, which makes no
  // file.
  EXPECT_EQ(entries, 3u);

  // A page-data folder open to others is not used.
  std::filesystem::permissions(page_files_dir(), std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
                               std::filesystem::perm_options::add);
  // Read and search rights for the group are enough to refuse both functions, even for a file that
  // was served before. The last check reads the file directly and still finds the 7.
  EXPECT_TRUE(raised(call("progress", {"ok.txt"})));
  EXPECT_TRUE(raised(call("export_ctrl", {"ok.txt", "1"})));
  EXPECT_EQ(read_file(page_file("ok.txt")), "7");
}

TEST_F(PageBridgeTest, ExportCtrlWritesLeadingInteger) {
  // Leading white space and one sign are accepted, then digits up to the first other character; no
  // digits give 0. So "12abc" becomes 12, and "- 5" becomes 0 because a space follows the sign.
  // Values beyond 32 bits stop at the limit: 99999999999 becomes 2147483647.
  const std::pair<const char *, const char *> cases[] = {
      {"1", "1"},          {"12abc", "12"}, {"abc", "0"},     {"", "0"},
      {"  -7x", "-7"},     {"+42", "42"},   {"\t\n 3", "3"},  {"- 5", "0"},
      {"99999999999", "2147483647"},        {"-99999999999", "-2147483648"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(call("export_ctrl", {"ctrl.txt", c.first}), "<undefined>");
    EXPECT_EQ(read_file(page_file("ctrl.txt")), c.second) << "value \"" << c.first << "\"";
  }
  // Six digits are there before one is written; without truncation the file would read "523456".
  write_file(page_file("ctrl.txt"), "123456");
  call("export_ctrl", {"ctrl.txt", "5"});
  EXPECT_EQ(read_file(page_file("ctrl.txt")), "5");  // replaced, no line end
}

TEST_F(PageBridgeTest, FunctionsAnswerTextsAndUnknownNamesAreNotHandled) {
  pick(dir_.path());
  // A picker that returns false is a cancelled dialog. myfunc must then answer "" and not repeat
  // the folder picked just before.
  folder_picker_replace([](std::string *) { return false; });
  EXPECT_EQ(call("myfunc"), "");
  // The image holds 4096 zero bytes, so there is no card to report.
  EXPECT_EQ(call("check_SDCard"), "0");
  EXPECT_EQ(call("fun"), "<not handled>");  // known by its function name only
  EXPECT_EQ(call("alert"), "<not handled>");
  // Arguments are cut to 255 units; a missing one reads as "".
  EXPECT_EQ(call("export_ctrl", {"c.txt"}), "<undefined>");
  // The empty value has no digits and so is written as 0.
  EXPECT_EQ(read_file(page_file("c.txt")), "0");
}

// An export goes only into the folder the user picked (this run, or the
// last pick stored); every other path raises the same exception and
// starts nothing.
TEST_F(PageBridgeTest, SdExportOnlyIntoThePickedFolder) {
  const std::string picked = path("picked");
  const std::string stored = path("stored");
  std::filesystem::create_directories(picked);
  // "picked" is only the last part of the allowed path, while picked + "/sub" and picked +
  // "/../other" begin with the whole of it. Neither a match by name nor one by prefix may let them
  // pass.
  const std::string refused[] = {"", "relative", "picked", ".", path("other"), picked + "/sub", picked + "/../other",
                                 "/", "/etc"};
  for (const std::string &folder : refused)
    EXPECT_EQ(call("sd_export", {folder}), "<exception: Choose the export folder first>") << folder;
  // The selection is well formed, so the exception comes from the missing folder and not from
  // reading the JSON.
  EXPECT_EQ(call("sd_export_selected", {R"({"from_ms":0,"to_ms":1})"}), "<exception: Choose the export folder first>");
  EXPECT_FALSE(page_bridge_export_running());

  // Takes the place of a pick made in an earlier run; the folder itself does not exist yet. The
  // call below adds a slash at the end, which must still count as the same folder.
  QSettings().setValue("Export/LastFolder", QString::fromStdString(stored));
  EXPECT_EQ(call("sd_export", {stored + "/"}), "2");  // the stored pick, as written
  // sd_export also answers "2" while another export runs, so the stored folder's export has to end
  // before the picked folder gets its turn.
  for (int i = 0; i < 2000 && page_bridge_export_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pick(picked);
  // The same paths again, now with a folder picked: the pick opens that folder alone, not its
  // children or neighbours.
  for (const std::string &folder : refused)
    EXPECT_TRUE(raised(call("sd_export", {folder}))) << folder;
  EXPECT_EQ(call("sd_export", {picked}), "2");
  for (int i = 0; i < 2000 && page_bridge_export_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Nothing was made where the refused paths point.
  EXPECT_FALSE(std::filesystem::exists(path("other")));
  EXPECT_FALSE(std::filesystem::exists(picked + "/sub"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/relative"));
}

TEST_F(PageBridgeTest, SdExportAnswersAtOnceAndRunsOneExportAtATime) {
  EXPECT_EQ(call("export_cancel"), "0");  // nothing to cancel
  pick(path("out"));
  // The counter is kept in the settings and may carry counts from earlier exports, so only its
  // growth is checked.
  const int started = QSettings().value("Exports/Started", 0).toInt();
  EXPECT_EQ(call("sd_export", {path("out")}), "2");
  EXPECT_EQ(call("sd_export", {path("out")}), "2");  // refused while the first runs (or after it ended)
  for (int i = 0; i < 2000 && page_bridge_export_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(page_bridge_shutdown(0));
  // No card: a failure that says so, not a finished export.
  const std::string status = call("export_status");
  EXPECT_NE(status.find("\"running\":false"), std::string::npos) << status;
  EXPECT_NE(status.find("\"cards\":0"), std::string::npos) << status;
  EXPECT_NE(status.find("\"state\":\"failed\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"error\":\"No camera card found; nothing exported\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"no_card\":true"), std::string::npos) << status;
  const int now = QSettings().value("Exports/Started", 0).toInt();
  // At least one more, not exactly one: the second call may have started an export of its own if
  // the first had already ended.
  EXPECT_GE(now, started + 1);
  EXPECT_NE(status.find("\"exports_started\":" + std::to_string(now)), std::string::npos) << status;
}

// An export into a folder another export holds (the first or the second)
// says that it waits, and which, and a cancel ends the wait without
// writing anything.
TEST_F(PageBridgeTest, ExportStatusSaysWhenTheExportWaitsForTheFolder) {
  ASSERT_NO_FATAL_FAILURE(use_card_of_one_recording());
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "second folder" : "first folder");
    // In the first round both names mean the same folder, "held". In the second the export goes to
    // "free", which nobody holds, and its copy to "held-second".
    const std::string out = path(second ? "free" : "held"), held_folder = path(second ? "held-second" : "held");
    std::filesystem::create_directories(held_folder + "/.mcard");
    // O_CLOEXEC keeps the descriptor out of programs started during the test; an inherited one
    // would keep the lock alive after the close below.
    const int held = open((held_folder + "/.mcard/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // A flock belongs to the open file, not to the process, so the export meets this lock when it
    // opens the file itself, although both run in one process.
    ASSERT_EQ(flock(held, LOCK_EX), 0);  // as a script's flock(1) holds it
    pick(out);
    if (second) {
      // myfunc and pick_copy_folder ask the same picker, so it is swapped between the two calls.
      folder_picker_replace([held_folder](std::string *chosen) {
        *chosen = held_folder;
        return true;
      });
      ASSERT_EQ(call("pick_copy_folder"), held_folder);
      ASSERT_EQ(call("sd_export", {out, "xxh128", R"({"copy_to":")" + held_folder + "\"}"}), "2");
    } else {
      ASSERT_EQ(call("sd_export", {out}), "2");
    }
    std::string status;
    for (int i = 0; i < 2000; ++i) {
      status = call("export_status");
      // Ends as soon as the wait shows, or when the export is over without one, so that a failure
      // is reported at once with the last status.
      if (status.find("\"waiting\":true") != std::string::npos || !page_bridge_export_running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(status.find("\"waiting\":true"), std::string::npos) << status;
    EXPECT_NE(status.find(second ? "\"waiting_second\":true" : "\"waiting_second\":false"), std::string::npos)
        << status;
    // "1" says that there was an export to cancel; with none running the answer is "0".
    EXPECT_EQ(call("export_cancel"), "1");
    for (int i = 0; i < 2000 && page_bridge_export_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The lock is held until the export is over, so it was the cancel that ended the wait and not
    // a lock set free.
    close(held);
    status = call("export_status");
    EXPECT_NE(status.find("\"waiting\":false"), std::string::npos) << status;
    EXPECT_NE(status.find("\"state\":\"cancelled\""), std::string::npos) << status;
    // The test does not make "free" itself. directory_iterator throws on a missing folder, so the
    // calls above must have created it.
    for (const std::string &folder : {out, held_folder})
      for (const auto &e : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(e.path().filename(), ".mcard") << "written while waiting: " << e.path();
  }
}

// The page's choices "SHA-256 for hand-over", "Show the time in the video",
// "Check the copy after writing" and "Write a report" reach the job by either
// way of starting it, "One file for this range" with a selection; left out,
// the digest is the default, the clock on and the others off.
TEST_F(PageBridgeTest, ExportChoicesReachTheJob) {
  ASSERT_NO_FATAL_FAILURE(use_card_of_one_recording());
  // One way of starting an export and what it must leave behind: the digest in the sums, a
  // subtitle track for the clock, the count of files read back and the report files.
  struct way {
    const char *folder;
    const char *function;
    std::vector<std::string> extra;  // after the folder (sd_export) or the selection
    bool sha256, clock, verify, report;
    const char *video_ends = "_10sec.mp4";  // the recording whole, or the clip's 5 s
  };
  // Rows that leave a choice out check its default. The range 0 to 9000000000000 takes in the
  // whole recording. The clip runs from 2 s to 7 s into it: 1709622496000 - 1709622491000 = 5000
  // ms, hence the name ending "_5sec.mp4".
  const way ways[] = {
      {"whole", "sd_export", {}, false, true, false, false},
      {"whole-sha", "sd_export", {"sha256"}, true, true, false, false},
      {"whole-empty", "sd_export", {"xxh128", "{}"}, false, true, false, false},
      {"whole-all", "sd_export", {"sha256", R"({"clock":false,"verify":true,"report":true})"}, true, false, true, true},
      {"whole-report", "sd_export", {"xxh128", R"({"report":true})"}, false, true, false, true},
      {"selected-sha", "sd_export_selected", {R"({"from_ms":0,"to_ms":9000000000000,"digest":"sha256"})"}, true, true,
       false, false},
      {"selected", "sd_export_selected", {R"({"from_ms":0,"to_ms":9000000000000,"digest":"xxh128"})"}, false, true,
       false, false},
      {"selected-all", "sd_export_selected",
       {R"({"from_ms":0,"to_ms":9000000000000,"clock":false,"verify":true,"report":true})"}, false, false, true, true},
      {"selected-verify", "sd_export_selected", {R"({"from_ms":0,"to_ms":9000000000000,"verify":true})"}, false, true,
       true, false},
      {"selected-clip", "sd_export_selected", {R"({"from_ms":1709622491000,"to_ms":1709622496000,"clip":true})"}, false,
       true, false, false, "_5sec.mp4"},
  };
  for (const way &w : ways) {
    SCOPED_TRACE(w.folder);
    const std::string out = path(w.folder);
    pick(out);
    std::vector<std::string> args = w.extra;
    // sd_export is told the folder as its first argument; sd_export_selected gets only the
    // selection and writes into the folder picked last.
    if (std::string(w.function) == "sd_export") args.insert(args.begin(), out);
    ASSERT_EQ(call(w.function, args), "2");
    for (int i = 0; i < 3000 && page_bridge_export_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mcard_sums_report sums;
    ASSERT_EQ(0, mcard_verify_sums(out, nullptr, nullptr, nullptr, &sums)) << sums.reason;
    // The video must be counted under the chosen digest and nothing under the other, so a file
    // listed with both would fail too.
    EXPECT_EQ(1u, w.sha256 ? sums.sha256 : sums.xxh128);  // the one video
    EXPECT_EQ(0u, w.sha256 ? sums.xxh128 : sums.sha256);
    const std::string status = call("export_status");
    EXPECT_NE(status.find("\"state\":\"done\""), std::string::npos) << status;
    // The comma belongs to the match: without it, "verified":1 would also be found in
    // "verified":10.
    EXPECT_NE(status.find(w.verify ? "\"verified\":1," : "\"verified\":0,"), std::string::npos) << status;
    EXPECT_NE(status.find("\"not_as_written\":0"), std::string::npos) << status;
    // Checked in both directions: a report that was not asked for fails as well as one that is
    // missing.
    EXPECT_EQ(w.report, std::filesystem::is_regular_file(out + "/report.html"));
    EXPECT_EQ(w.report, std::filesystem::is_regular_file(out + "/report.json"));
    std::vector<std::string> videos;
    for (const auto &e : std::filesystem::recursive_directory_iterator(out))
      if (e.path().extension() == ".mp4") videos.push_back(e.path().string());
    // Must stop the test here on a mismatch, since videos[0] is read next.
    ASSERT_EQ(videos.size(), 1u);
    const std::string ends = w.video_ends;
    EXPECT_EQ(videos[0].substr(videos[0].size() - ends.size()), ends);
    const auto probe = test_support::ffprobe_streams(videos[0]);
    ASSERT_EQ(probe.status, 0) << probe.output;
    size_t subtitles = 0;
    for (const auto &stream : probe.streams) subtitles += stream.at("codec_type") == "subtitle" ? 1 : 0;
    // The clock is a subtitle stream inside the video, so the number of such streams tells whether
    // it was put in.
    EXPECT_EQ(subtitles, w.clock ? 1u : 0u) << probe.output;
  }
  // A second folder the user picked gets the same file, recorded in its own
  // record, and the status and the notice tell what each folder got.
  for (const std::string function : {"sd_export", "sd_export_selected"}) {
    SCOPED_TRACE(function);
    // The function's name is part of both folders, so the second round does not find the files of
    // the first.
    const std::string out = path("first-") + function, copy = path("second-") + function;
    pick(out);
    folder_picker_replace([copy](std::string *chosen) {
      *chosen = copy;
      return true;
    });
    ASSERT_EQ(call("pick_copy_folder"), copy);
    // Read back in both folders when asked, snapshots too.
    const bool verify = function == "sd_export";
    // Only the sd_export round asks for the check; the other shows that a copy without it counts 0
    // files as verified.
    const std::string to = "\"copy_to\":\"" + copy + "\"" + (verify ? ",\"verify\":true" : "");
    ASSERT_EQ(call(function, function == "sd_export" ? std::vector<std::string>{out, "xxh128", "{" + to + "}"}
                                                     : std::vector<std::string>{R"({"from_ms":0,"to_ms":9000000000000,)" + to + "}"}),
              "2");
    for (int i = 0; i < 3000 && page_bridge_export_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t snapshots = 0;
    // The test does not fix how many snapshots an export makes. They are counted in the second
    // folder, and the status and the notice must then agree with that number.
    for (const auto &e : std::filesystem::recursive_directory_iterator(copy)) snapshots += e.path().extension() == ".jpg";
    const std::string counts = "\"files\":1,\"snapshots\":" + std::to_string(snapshots) + ",";
    // With the check on, the video and each snapshot count: 3 snapshots give "verified":4. Without
    // it the count is 0.
    const std::string checked = "\"verified\":" + std::to_string(verify ? 1 + snapshots : 0) + ",\"not_as_written\":0";
    const std::string status = call("export_status");
    EXPECT_NE(status.find("\"state\":\"done\""), std::string::npos) << status;
    EXPECT_NE(status.find(counts), std::string::npos) << status;
    EXPECT_NE(status.find(checked), std::string::npos) << status;
    // The second folder's object repeats the same counts and has an error text of its own, which
    // is empty when all went well.
    EXPECT_NE(status.find("\"copy\":{\"folder\":\"" + copy + "\"," + counts + checked + ",\"error\":\"\"}"),
              std::string::npos)
        << status;
    // The beginning is added in the comparison below. With 3 snapshots the whole text is "1 videos
    // and 3 snapshots in" the first folder, then "1 videos and 3 snapshots copied to" the second.
    const std::string both = " snapshots in " + out + "; 1 videos and " + std::to_string(snapshots) +
                             " snapshots copied to " + copy;
    EXPECT_EQ(LastExportNotice(), std::make_pair(std::string("Export finished"),
                                                 "1 videos and " + std::to_string(snapshots) + both));
    for (const std::string &folder : {out, copy}) {
      mcard_sums_report sums;
      // Each folder is checked by itself, so the copy needs its own list of sums and can't lean on
      // the first folder's.
      ASSERT_EQ(0, mcard_verify_sums(folder, nullptr, nullptr, nullptr, &sums)) << folder << ": " << sums.reason;
      EXPECT_EQ(1u, sums.xxh128) << folder;
    }
    for (const auto &e : std::filesystem::recursive_directory_iterator(out)) {
      if (e.path().extension() != ".mp4" && e.path().extension() != ".jpg") continue;
      const std::string name = std::filesystem::relative(e.path(), out).string();
      // The relative path leads to the same place in the copy. A file missing there would read as
      // "" and so differ from the original.
      EXPECT_EQ(read_file(e.path().string()), read_file(copy + "/" + name)) << name;
    }
  }
  // Only the folder picked as the second one is taken, and not for what is
  // new only; a cancelled pick leaves none.
  pick(path("whole"));
  const std::string picked = path("second-sd_export_selected");  // the last pick
  // A folder that was not picked, a bare name instead of the full path and a value that is no text
  // all get the same words.
  const std::pair<std::string, const char *> refused[] = {
      {R"({"copy_to":")" + path("elsewhere") + "\"}", "The export's choice copy_to must be the folder picked with pick_copy_folder()"},
      {R"({"copy_to":"second-sd_export"})", "The export's choice copy_to must be the folder picked with pick_copy_folder()"},
      {R"({"copy_to":true})", "The export's choice copy_to must be the folder picked with pick_copy_folder()"},
  };
  for (const auto &c : refused)
    EXPECT_EQ(call("sd_export", {path("whole"), "xxh128", c.first}), std::string("<exception: ") + c.second + ">");
  // Here copy_to is the picked folder, so the refusal is for combining it with new_only.
  EXPECT_EQ(call("sd_export_selected", {R"({"from_ms":0,"to_ms":9,"new_only":true,"copy_to":")" + picked + "\"}"}),
            "<exception: Only what is new goes into one folder: new_only and copy_to do not go together>");
  folder_picker_replace([](std::string *) { return false; });
  EXPECT_EQ(call("pick_copy_folder"), "");
  EXPECT_TRUE(raised(call("sd_export", {path("whole"), "xxh128", R"({"copy_to":")" + picked + "\"}"})));
  pick(path("whole"));
  EXPECT_EQ(call("sd_export", {path("whole"), "md5"}), "<exception: The digest must be \"xxh128\" or \"sha256\">");
  // Malformed choices are refused, as a malformed digest is.
  pick(path("whole"));
  // Numbers, texts and null are not turned into true or false. The digest is an argument of its
  // own in sd_export, so it is unknown among these choices, although sd_export_selected takes it
  // as a field.
  const std::pair<const char *, const char *> bad[] = {
      {"not json", "Not a choice of the export: not json"},
      {"[true]", "Not a choice of the export: [true]"},
      {R"({"clock":1})", "The export's choice clock must be true or false"},
      {R"({"verify":"yes"})", "The export's choice verify must be true or false"},
      {R"({"report":null})", "The export's choice report must be true or false"},
      {R"({"digest":"sha256"})", "Unknown choice of the export: digest"},
  };
  for (const auto &c : bad)
    EXPECT_EQ(call("sd_export", {path("whole"), "xxh128", c.first}), std::string("<exception: ") + c.second + ">")
        << c.first;
  // None of the refused calls may have left an export running.
  EXPECT_FALSE(page_bridge_export_running());
}

// A failure in the second folder is told with its folder and cause, on the
// page and on the desktop, and the first folder's files are counted still.
TEST_F(PageBridgeTest, SecondFolderFailureIsToldWithItsFolder) {
  ASSERT_NO_FATAL_FAILURE(use_card_of_one_recording());
  const std::string out = path("first"), copy = path("planted");
  // This export serves only to learn what the camera's folder is called, so that a link can be
  // planted under that name before the export that is tested.
  pick(path("probe"));
  ASSERT_EQ(call("sd_export", {path("probe")}), "2");
  for (int i = 0; i < 3000 && page_bridge_export_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken from the folder the export made; names with a leading dot, such as .mcard, are passed
  // over.
  std::string serial;
  for (const auto &e : std::filesystem::directory_iterator(path("probe")))
    if (e.is_directory() && e.path().filename().string()[0] != '.') serial = e.path().filename().string();
  ASSERT_FALSE(serial.empty());
  // The second folder's video folder is a link someone planted.
  std::filesystem::create_directories(copy + "/" + serial);
  std::filesystem::create_directories(path("elsewhere"));
  std::filesystem::create_directory_symlink(path("elsewhere"), copy + "/" + serial + "/video");
  pick(out);
  folder_picker_replace([copy](std::string *chosen) {
    *chosen = copy;
    return true;
  });
  ASSERT_EQ(call("pick_copy_folder"), copy);
  ASSERT_EQ(call("sd_export", {out, "xxh128", R"({"copy_to":")" + copy + "\"}"}), "2");
  for (int i = 0; i < 3000 && page_bridge_export_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The link's target stays empty: the export stopped at the link instead of writing through it.
  EXPECT_TRUE(std::filesystem::is_empty(path("elsewhere")));
  const std::string why = "In the second folder, " + copy + "/" + serial + "/video: it is a link or not a folder.";
  const std::string status = call("export_status");
  EXPECT_NE(status.find("\"state\":\"failed\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"files\":1,"), std::string::npos) << status;
  EXPECT_NE(status.find("\"error\":\"" + why + "\""), std::string::npos) << status;
  // The status counts both folders apart: one file in the first, none in the second.
  EXPECT_NE(status.find("\"copy\":{\"folder\":\"" + copy + "\",\"files\":0,"), std::string::npos) << status;
  const auto notice = LastExportNotice();
  EXPECT_EQ(notice.first, "Export failed");
  // The notice is compared in pieces, because the numbers of snapshots between them are not known
  // here. rfind with 0 ties the cause to the very beginning.
  EXPECT_EQ(notice.second.rfind(why + " 1 videos and ", 0), 0u) << notice.second;
  EXPECT_NE(notice.second.find(" in " + out + "; 0 videos and "), std::string::npos) << notice.second;
}

}  // namespace

namespace {

// sd_export_selected's exception for a selection, or "" when it started.
std::string selected_export_refusal(const std::string &json) {
  MyV8Handler handler;
  CefRefPtr<CefV8Value> retval;
  std::string exception;
  EXPECT_TRUE(handler.Execute("sd_export_selected", CefV8Value::MakeObject(), {cef_v8value_create_string(json)}, retval,
                              exception));
  // There must be either a value or an exception, so an empty text returned from here does mean
  // that the export was accepted.
  EXPECT_EQ(retval == nullptr, !exception.empty());
  return exception;
}

TEST_F(PageBridgeTest, SelectedExportTakesOnlyASelectionOfTheListedCameras) {
  // With a folder picked, the refusals below can't be the one about choosing the export folder
  // first.
  pick(path("out"));
  // Nothing listed (no card): no camera can be named.
  EXPECT_NE(selected_export_refusal(R"({"cameras":["1jfiegerukz3a"],"from_ms":0,"to_ms":1})").find("No such camera"),
            std::string::npos);
  // Each wrong selection and the words its exception must hold.
  const std::pair<const char *, const char *> bad[] = {
      {"", "Not a selection"},
      {"not json", "Not a selection"},
      {"[1]", "Not a selection"},
      {R"({"from_ms":5,"to_ms":5})", "Not a selection"},
      {R"({"to_ms":5})", "Not a selection"},
      {R"({"from_ms":-1,"to_ms":5})", "field from_ms"},
      {R"({"from_ms":"0","to_ms":"9"})", "field from_ms"},
      {R"({"from_ms":0,"to_ms":9.5})", "field to_ms"},
      {R"({"from_ms":0,"to_ms":1e300})", "field to_ms"},
      {R"({"cameras":"1jfiegerukz3a","from_ms":0,"to_ms":9})", "field cameras"},
      {R"({"cameras":[7],"from_ms":0,"to_ms":9})", "field cameras"},
      {R"({"cameras":{},"from_ms":0,"to_ms":9})", "field cameras"},
      {R"({"new_only":"yes","from_ms":0,"to_ms":9})", "field new_only"},
      {R"({"new_only":1,"from_ms":0,"to_ms":9})", "field new_only"},
      {R"({"digest":"md5","from_ms":0,"to_ms":9})", "field digest"},
      {R"({"digest":true,"from_ms":0,"to_ms":9})", "field digest"},
      {R"({"verify":"yes","from_ms":0,"to_ms":9})", "field verify"},
      {R"({"clock":0,"from_ms":0,"to_ms":9})", "field clock"},
      {R"({"report":[],"from_ms":0,"to_ms":9})", "field report"},
      {R"({"clip":"yes","from_ms":0,"to_ms":9})", "field clip"},
      {R"({"from_ms":0,"to_ms":9,"camera":[]})", "Unknown field in the selection: camera"},
      {R"({"from_ms":0,"to_ms":9,"path":"/tmp"})", "Unknown field in the selection: path"},
  };
  // An export that started would give "", in which none of the words are found, so it fails here
  // too. Among the rows, 5 to 5 is refused as an empty range, 9.5 as no whole number and 1e300 as
  // far too large for a time.
  for (const auto &c : bad) EXPECT_NE(selected_export_refusal(c.first).find(c.second), std::string::npos) << c.first;
  // Has to come before the last call, which does start an export.
  EXPECT_FALSE(page_bridge_export_running());
  // A well-formed selection of no named camera (all of them) starts.
  EXPECT_EQ(selected_export_refusal(R"({"cameras":[],"from_ms":0,"to_ms":9,"new_only":false})"), "");
}

}  // namespace
