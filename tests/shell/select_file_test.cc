#include "shell/select_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "shell/folder_picker.h"
#include "tests/support/temp_dir.h"

namespace {

class SelectFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file that is no card: the engine searches only it, never the machine's drives.
    std::ofstream(dir_.path() + "/blank.img", std::ios::binary) << std::string(4096, '\0');
    setenv("MCARD_CARDS", (dir_.path() + "/blank.img").c_str(), 1);
  }
  void TearDown() override { folder_picker_replace(nullptr); }
  test_support::temp_dir dir_;
};

TEST_F(SelectFileTest, ToolArgumentsAreTheThirteenEntryCommandLine) {
  EXPECT_EQ(CSelectFile::ToolArguments("C:/out"),
            (std::vector<std::string>{"SD.exe", "-path", "C:/out", "-cid_s", "0", "-cid_e", "0", "-sid_s", "0",
                                      "-sid_e", "0", "-fmt", "mp4"}));
}

TEST_F(SelectFileTest, RunExportRewritesBackslashesInPlace) {
  CSelectFile sf;
  char empty[] = "";
  EXPECT_EQ(sf.RunExport(empty), CSelectFile::kNothingRun);
  EXPECT_EQ(sf.RunExport(nullptr), CSelectFile::kNothingRun);
  std::string path = dir_.path() + "\\out\\day";
  EXPECT_EQ(sf.RunExport(path.data()), CSelectFile::kNoCard);
  EXPECT_EQ(path, dir_.path() + "/out/day");
  // No card: the tool ran, wrote nothing and said so.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/out"));
}

TEST_F(SelectFileTest, BrowseFolderKeepsTheLastChoice) {
  CSelectFile sf;
  EXPECT_STREQ(sf.ExportFolder(), "");
  folder_picker_replace([](std::string *out) {
    *out = "/media/exports/\xe5\xbd\x95\xe5\x83\x8f";  // a non-ASCII folder name reaches the page unchanged
    return true;
  });
  sf.BrowseFolder();
  EXPECT_STREQ(sf.ExportFolder(), "/media/exports/\xe5\xbd\x95\xe5\x83\x8f");
  folder_picker_replace([](std::string *) { return false; });
  sf.BrowseFolder();
  EXPECT_STREQ(sf.ExportFolder(), "");  // cancelled: emptied
  folder_picker_replace([](std::string *out) {
    *out = std::string(300, 'a');  // longer than the field holds: treated as no path
    return true;
  });
  sf.BrowseFolder();
  EXPECT_STREQ(sf.ExportFolder(), "");
}

TEST_F(SelectFileTest, CheckSdCardWithoutCardAnswersNo) {
  CSelectFile sf;
  EXPECT_FALSE(sf.CheckSDCard());
}

}  // namespace
