/*
 * Checks the export module from its argument parser up to the whole tool. Arguments go from an
 * argv through mcard_args_parse() into mcard_job_args, then through mcard_job_args_set() into a
 * card node, which mcard_data_save() checks before it exports. The module tests build card nodes
 * by hand, hang them in the module's ring and release them through the module. Several failures
 * return the same -1, so the tests capture stdout and tell them apart by the message.
 */
#include "export/mcard.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export/engine/mcard_internal.h"
#include "export/engine/mcard_progress.h"
#include "tests/support/temp_dir.h"

namespace {

// Owns the strings of a C argv. The pointers lead into args, so the holder must outlive the call
// that uses them, and args must not change after construction. The closing null pointer is left
// out of argc().
struct argv_holder {
  std::vector<std::string> args;
  std::vector<char *> ptrs;
  explicit argv_holder(std::vector<std::string> a) : args(std::move(a)) {
    for (std::string &s : args) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(args.size()); }
  char **argv() { return ptrs.data(); }
};

std::vector<std::string> bridge_vector(const std::string &path, const std::string &fmt = "mp4") {
  return {"SD.exe", "-path", path, "-cid_s", "0", "-cid_e", "0", "-sid_s", "0", "-sid_e", "0", "-fmt", fmt};
}

// The first -path wins, and other options are passed over: fmt stays empty even where
// bridge_vector() gives one.
TEST(McardArgs, OnlyThePathIsRead) {
  // 3 + 297 = 300 characters, too many for the field: 255 are kept and path[255] holds the
  // terminator.
  const std::string long_path = "/x/" + std::string(297, 'p');
  struct {
    std::vector<std::string> args;
    std::string path;
  } const cases[] = {
      {bridge_vector("/media/out"), "/media/out"},
      {bridge_vector("/media/out", "h264"), "/media/out"},
      {{"SD.exe", "-path", "/first", "-path", "/second"}, "/first"},
      {{"SD.exe", "-cid_s", "3", "-path"}, ""},         // "-path" with nothing after it
      {{"SD.exe", "-PATH", "/upper", "-path_", "/x"}, ""},  // exact comparison
      {{"SD.exe", "/loose"}, ""},
      {{"SD.exe", "-path", long_path}, long_path.substr(0, 255)},
  };
  for (const auto &c : cases) {
    argv_holder h(c.args);
    mcard_job_args args{};
    EXPECT_EQ(mcard_args_parse(&args, h.argc(), h.argv()), 0);
    EXPECT_EQ(std::string(args.path), c.path);
    EXPECT_EQ(args.path[255], '\0');
    EXPECT_EQ(args.fmt[0], '\0');
  }
}

TEST(McardArgs, ProgramNameAloneTakesTheDefaultFolder) {
  // The default folder is taken from the environment here; it is unset again after the parse so
  // that later tests do not inherit it.
  setenv("MCARD_DEFAULT_PATH", "/srv/exports", 1);
  argv_holder h({"SD.exe"});
  mcard_job_args args{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(mcard_args_parse(&args, h.argc(), h.argv()), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("MCARD_DEFAULT_PATH");
  EXPECT_STREQ(args.path, "/srv/exports");
  EXPECT_NE(out.find("] warn: mcard_args_parse(argc:1) default path[/srv/exports]. mcard:"), std::string::npos) << out;
}

TEST(McardJob, ArgsSetAndCheck) {
  mcard_mnode mnode{};
  mcard_job_args args{};
  args.cid_s = 1;
  args.cid_e = 4;
  args.sid_s = 2;
  args.sid_e = 9;
  strcpy(args.path, "/out");
  strcpy(args.fmt, "h264");
  ASSERT_EQ(mcard_job_args_set(&mnode, &args), 0);
  EXPECT_EQ(mnode.args.cid_e, 4);
  EXPECT_EQ(mnode.args.sid_e, 9);
  // split_min was left 0 in args, which stands for the default; the 5 set below is kept as given.
  EXPECT_EQ(mnode.args.split_min, MCARD_SPLIT_MINUTES);
  EXPECT_STREQ(mnode.args.path, "/out");
  args.split_min = 5;
  ASSERT_EQ(mcard_job_args_set(&mnode, &args), 0);
  EXPECT_EQ(mnode.args.split_min, 5u);
  EXPECT_EQ(mcard_job_args_set(nullptr, &args), -1);
  EXPECT_EQ(mcard_job_args_set(&mnode, nullptr), -1);

  // A format other than mp4, or fields without their terminator, are refused.
  for (int bad = 0; bad < 3; ++bad) {
    mcard_mnode m = mnode;
    // The copied node still has h264 from the call above. Starting from mp4 leaves each round with
    // just one bad field.
    strcpy(m.args.fmt, "mp4");
    if (bad == 0) strcpy(m.args.fmt, "h264");
    if (bad == 1) memset(m.args.path, 'p', sizeof m.args.path);
    if (bad == 2) memset(m.args.fmt, 'f', sizeof m.args.fmt);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mcard_data_save(&m), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(") error param mcard:"), std::string::npos) << bad;
  }
  // A sound job passes the check; this node has no camera to export, which
  // the export itself refuses.
  mcard_mnode ok = mnode;
  strcpy(ok.args.fmt, "mp4");
  testing::internal::CaptureStdout();
  // This also returns -1, so only the output shows how far the job got. The two searched names
  // differ by one underscore, and neither contains the other: the parameter check stayed silent
  // and the inner function spoke.
  EXPECT_EQ(mcard_data_save(&ok), -1);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said.find("mcard_data_save(mnode:"), std::string::npos) << said;
  EXPECT_NE(said.find("mcard__data_save(mnode:"), std::string::npos) << said;
}

// A card node as the search would leave it, with one mounted camera.
mcard_mnode *fake_card(mcard_mod *mod, const char *sn) {
  auto *mnode = static_cast<mcard_mnode *>(calloc(1, sizeof(mcard_mnode)));
  mnode->mod = mod;
  mnode->cls_cap = 4;
  mnode->cls_arr = static_cast<smss_cluster_desc *>(calloc(4, sizeof(smss_cluster_desc)));
  mnode->cls_cnt = 2;
  auto *cam = static_cast<mcard_sn_node *>(calloc(1, sizeof(mcard_sn_node)));
  cam->mnode = mnode;
  // Copies exactly MCARD_SN_LEN bytes without looking for a terminator, so sn must be at least
  // that long.
  memcpy(cam->sn, sn, MCARD_SN_LEN);
  cam->cls1.type = 1;
  cam->cls1.count = 2;
  cam->cls1.items = static_cast<smss_cluster_desc **>(calloc(32, sizeof(smss_cluster_desc *)));
  // The items point into cls_arr, in reverse order, and own nothing themselves.
  cam->cls1.items[0] = &mnode->cls_arr[1];
  cam->cls1.items[1] = &mnode->cls_arr[0];
  cam->cls2.type = 2;
  // A ring of one: the camera is its own neighbour on both sides, and counts must agree with it.
  cam->next = cam;
  cam->prev = cam;
  mnode->sn_nodes.list = cam;
  mnode->sn_nodes.counts = 1;
  return mnode;
}

// Puts the node in the ring and raises the count with it, since the two must stay in step. From
// then on mcard_destroy() releases the card.
void append_card(mcard_mod *mod, mcard_mnode *mnode) {
  mcard__ring_append(&mod->mnodes, mnode);
  ++mod->mnode_cnt;
}

TEST(McardModule, CreateWithoutCardAndDestroy) {
  mcard_mod *mod = mcard_create();
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(mod->mnode_cnt, 0u);
  EXPECT_EQ(mod->mnodes, nullptr);
  ASSERT_NE(mod->bounce, nullptr);
  ASSERT_NE(mod->seg_buf, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mod->bounce) % 4096, 0u);
  // Reading the last byte shows that each buffer has its full size and is zeroed up to its end.
  EXPECT_EQ(mod->bounce[MCARD_BUF_SIZE - 1], 0);
  EXPECT_EQ(mod->seg_buf[MCARD_BUF_SIZE - 1], 0);
  EXPECT_EQ(mcard_destroy(mod), 0);
  EXPECT_EQ(mcard_destroy(nullptr), -1);
}

TEST(McardModule, CameraAndCardRelease) {
  mcard_mod *mod = mcard_create();
  ASSERT_NE(mod, nullptr);
  mcard_mnode *a = fake_card(mod, "1jfiegerukz3a");
  mcard_mnode *b = fake_card(mod, "1jfieaaaaaaaa");
  append_card(mod, a);
  append_card(mod, b);
  ASSERT_EQ(len_str_dup(&mod->target_sn, MCARD_SN_LEN, "1jfiegerukz3a"), 0);

  EXPECT_EQ(mcard_sn_find(a, &mod->target_sn), a->sn_nodes.list);
  EXPECT_EQ(mcard_sn_find(b, &mod->target_sn), nullptr);
  // The first 12 characters match camera a's serial, so only the length can rule it out: a prefix
  // is not a match.
  len_str shorter{12, const_cast<char *>("1jfiegerukz3")};
  EXPECT_EQ(mcard_sn_find(a, &shorter), nullptr);

  // Releases the camera and the module's target serial, but card a itself stays in the ring for
  // mcard_destroy().
  EXPECT_EQ(mcard_node(a), 0);
  EXPECT_EQ(a->sn_nodes.counts, 0u);
  EXPECT_EQ(a->sn_nodes.list, nullptr);
  EXPECT_EQ(mod->target_sn.data, nullptr);
  EXPECT_EQ(mcard_node(nullptr), -1);

  // b still has its camera: the module's release takes it too.
  EXPECT_EQ(mcard_destroy(mod), 0);
}

TEST(McardTool, NoCardExportsNothing) {
  test_support::temp_dir dir;
  const std::string cwd = std::filesystem::current_path();
  // The second run names no folder, so the working directory is moved to the empty one, where
  // files written to a relative path would be noticed.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  for (auto vec : {bridge_vector(dir.path() + "/out"), std::vector<std::string>{"SD.exe"}}) {
    argv_holder h(vec);
    testing::internal::CaptureStdout();
    mcard_job_progress progress;
    EXPECT_EQ(mcard_tool(h.argc(), h.argv(), &progress), 0);
    testing::internal::GetCapturedStdout();
    const mcard_progress p = progress.get();
    EXPECT_EQ(p.state, MCARD_STATE_DONE);
    EXPECT_EQ(p.cards_found, 0u);
    EXPECT_EQ(p.cameras_total, 0u);
    // Not even the out folder may be created when there is nothing to export.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  // Must come before the end of the test, where dir goes out of scope and should no longer be the
  // working directory.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

}  // namespace
