#include "browser/page_bridge.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QStandardPaths>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <QSettings>

#include "browser/cef_objects.h"
#include "shell/folder_picker.h"
#include "tests/support/temp_dir.h"

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Calls a page function as a page would; "<undefined>" for no value.
std::string call(const std::string &name, std::vector<std::string> args = {}) {
  MyV8Handler handler;
  CefV8ValueList values;
  for (const auto &a : args) values.push_back(cef_v8value_create_string(a));
  CefRefPtr<CefV8Value> retval;
  std::string exception;
  if (!handler.Execute(name, CefV8Value::MakeObject(), values, retval, exception)) return "<not handled>";
  if (!retval) return "<undefined>";
  EXPECT_TRUE(retval->IsString()) << name;
  return retval->GetStringValue();
}

class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QStandardPaths::setTestModeEnabled(true);  // the export counter is a user setting
    // A file that is no card: the engine searches only it, never the machine's drives.
    write_file(dir_.path() + "/blank.img", std::string(4096, '\0'));
    setenv("MCARD_CARDS", (dir_.path() + "/blank.img").c_str(), 1);
  }
  void TearDown() override { folder_picker_replace(nullptr); }
  std::string path(const char *name) const { return dir_.path() + "/" + name; }
  test_support::temp_dir dir_;
};

TEST_F(PageBridgeTest, ProgressKeepsLastGoodContent) {
  EXPECT_EQ(call("progress", {path("missing.txt")}), "");  // first call, nothing read yet
  write_file(path("p.txt"), "100");
  EXPECT_EQ(call("progress", {path("p.txt")}), "100");
  write_file(path("p.txt"), "45");
  EXPECT_EQ(call("progress", {path("p.txt")}), "45");  // not "450"
  EXPECT_EQ(call("progress", {path("missing.txt")}), "45");
  write_file(path("empty.txt"), "");
  EXPECT_EQ(call("progress", {path("empty.txt")}), "45");
  write_file(path("big.txt"), std::string(1024, 'x'));
  EXPECT_EQ(call("progress", {path("big.txt")}), "45");
  write_file(path("edge.txt"), std::string(1023, 'y'));
  EXPECT_EQ(call("progress", {path("edge.txt")}), std::string(1023, 'y'));
  write_file(path("utf8.txt"), "Fortschritt: 50 % \xe2\x9c\x93");
  EXPECT_EQ(call("progress", {path("utf8.txt")}), "Fortschritt: 50 % \xe2\x9c\x93");
}

TEST_F(PageBridgeTest, ExportCtrlWritesLeadingInteger) {
  const std::pair<const char *, const char *> cases[] = {
      {"1", "1"},          {"12abc", "12"}, {"abc", "0"},     {"", "0"},
      {"  -7x", "-7"},     {"+42", "42"},   {"\t\n 3", "3"},  {"- 5", "0"},
      {"99999999999", "2147483647"},        {"-99999999999", "-2147483648"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(call("export_ctrl", {path("ctrl.txt"), c.first}), "<undefined>");
    EXPECT_EQ(read_file(path("ctrl.txt")), c.second) << "value \"" << c.first << "\"";
  }
  write_file(path("ctrl.txt"), "123456");
  call("export_ctrl", {path("ctrl.txt"), "5"});
  EXPECT_EQ(read_file(path("ctrl.txt")), "5");  // truncated, no line end
  call("export_ctrl", {path("no/such/dir/ctrl.txt"), "5"});  // logged, nothing else
}

TEST_F(PageBridgeTest, FunctionsAnswerTextsAndUnknownNamesAreNotHandled) {
  folder_picker_replace([this](std::string *out) {
    *out = dir_.path();
    return true;
  });
  EXPECT_EQ(call("myfunc"), dir_.path());
  folder_picker_replace([](std::string *) { return false; });
  EXPECT_EQ(call("myfunc"), "");
  EXPECT_EQ(call("check_SDCard"), "0");
  EXPECT_EQ(call("fun"), "<not handled>");  // known by its function name only
  EXPECT_EQ(call("alert"), "<not handled>");
  // Arguments are cut to 255 units; a missing one reads as "".
  EXPECT_EQ(call("export_ctrl", {path("c.txt")}), "<undefined>");
  EXPECT_EQ(read_file(path("c.txt")), "0");
}

TEST_F(PageBridgeTest, SdExportAnswersAtOnceAndRunsOneExportAtATime) {
  EXPECT_EQ(call("sd_export", {""}), "2");  // empty path: the worker ends without running the tool
  for (int i = 0; i < 500 && page_bridge_export_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(page_bridge_export_running());

  EXPECT_EQ(call("export_cancel"), "0");  // nothing to cancel

  const int started = QSettings().value("Exports/Started", 0).toInt();
  EXPECT_EQ(call("sd_export", {path("out")}), "2");
  EXPECT_EQ(call("sd_export", {path("out2")}), "2");  // refused while the first runs (or after it ended)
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
  EXPECT_GE(now, started + 1);
  EXPECT_NE(status.find("\"exports_started\":" + std::to_string(now)), std::string::npos) << status;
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
  EXPECT_EQ(retval == nullptr, !exception.empty());
  return exception;
}

TEST_F(PageBridgeTest, SelectedExportTakesOnlyASelectionOfTheListedCameras) {
  // Nothing listed (no card): no camera can be named.
  EXPECT_NE(selected_export_refusal(R"({"cameras":["1jfiegerukz3a"],"from_ms":0,"to_ms":1})").find("No such camera"),
            std::string::npos);
  for (const char *bad : {"", "not json", "[1]", R"({"from_ms":5,"to_ms":5})", R"({"from_ms":-1,"to_ms":5})",
                          R"({"from_ms":"0","to_ms":"9"})"})
    EXPECT_NE(selected_export_refusal(bad).find("Not a selection"), std::string::npos) << bad;
}

}  // namespace
