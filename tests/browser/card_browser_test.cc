// The card browser on a generated card: two cameras over two days, listed
// by recordings; thumbnails made on the worker and kept; previews played
// back as the export writes them; and everything the page passes checked
// against the listing.
#include "browser/card_browser.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUrl>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "export/mcard.h"
#include "platform/volume.h"
#include "tests/support/ffmpeg_tools.h"
#include "tests/support/temp_dir.h"
#include "tools/mkcard/testcard.h"

namespace {

// Times are milliseconds since the Unix epoch. kDay2 is exactly 24 hours after kDay1, so both fall
// at the same time of day in UTC.
constexpr uint64_t kDay1 = 1709622489000ull;  // 2024-03-05 07:08:09 UTC
constexpr uint64_t kDay2 = kDay1 + 86400000ull;
constexpr uint64_t kMinute = 60000;

// Built on first use and shared by the tests that follow, since the static lives as long as the
// process. A key frame every 5 frames at 5 frames a second gives one per second.
const testcard::media &picture_media() {
  static const testcard::media m([] {
    testcard::media_options o;
    o.width = 640;
    o.height = 360;
    o.fps = 5;
    o.gop = 5;
    return o;
  }());
  return m;
}

// Each pair is a recording's start in milliseconds and its number of one-minute segments. The
// segments are strung together in the order given, across recordings. The owner number is laid out
// with its highest byte first: 0x12345678 becomes 12, 34, 56, 78.
testcard::cluster_spec camera(uint32_t owner, uint32_t key, const std::vector<std::pair<uint64_t, int>> &recordings) {
  testcard::cluster_spec c;
  for (int i = 0; i < 4; ++i) c.owner_id[i] = static_cast<uint8_t>(owner >> (24 - 8 * i));
  c.sort_key = key;
  for (const auto &r : recordings)
    for (auto &s : testcard::recording(picture_media(), r.first, kMinute, r.second, 0x08)) c.segments.push_back(std::move(s));
  return c;
}

QJsonObject json_of(const std::string &text) { return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object(); }

// Gives each test its own temporary directory holding a generated card image, and registers that
// image as the single card. The browser then works as it would for the page: ListCard() comes
// first, because thumbnails and previews are checked against the listing, and results made on the
// worker are fetched by asking again through wait_for().
class CardBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "browser_tests";
    static char *argv[] = {name, nullptr};
    // Qt keeps references to argc and argv for the life of the application object, hence the
    // statics. The object is created once for the process and never deleted.
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  }
  void SetUp() override {
    ASSERT_TRUE(picture_media().ok()) << picture_media().error();
    QStandardPaths::setTestModeEnabled(false);
    // Sends the cache into the test's own directory, which works only with Qt's test mode off, as
    // that mode uses a location of its own. The preview test checks for this path.
    setenv("XDG_CACHE_HOME", (dir_.path() + "/cache").c_str(), 1);
    // Camera A: two recordings on day 1 (3 and 2 minutes), one on day 2;
    // camera B: one on day 1, two on day 2.
    testcard::card_spec card;
    // Each camera has seven segments, and a cluster takes three. Camera A's 3, 2 and 2 thus fall
    // as 3, then 2 + 1, then 1; camera B's 2, 1 and 4 as 2 + 1, then 3, then 1. The cluster and
    // segment numbers used in the tests rest on this layout.
    card.clusters = {camera(0x12345678, 1, {{kDay1, 3}, {kDay1 + 60 * kMinute, 2}, {kDay2, 2}}),
                     camera(0x9abcdef0, 1, {{kDay1 + 5 * kMinute, 2}, {kDay2, 1}, {kDay2 + 30 * kMinute, 4}})};
    card_ = dir_.path() + "/card.img";
    std::string error;
    ASSERT_EQ(testcard::write_card(card_, card, &error), 0) << error;
    const char *paths[] = {card_.c_str()};
    ASSERT_EQ(os_volume_name_cards(paths, 1), 0);
  }
  void TearDown() override {
    browser_.Shutdown();
    // The naming outlives the fixture, so it is taken back here; otherwise it would still point at
    // an image whose directory is about to go.
    os_volume_name_cards(nullptr, 0);
  }

  // The camera's recordings and its first cluster's segments.
  QJsonObject camera_of(const QJsonObject &listing, int index) {
    return listing["cards"].toArray()[0].toObject()["cameras"].toArray()[index].toObject();
  }

  // Asks until the worker has made it.
  std::string wait_for(const std::function<std::string()> &ask) {
    // Waits up to 600 times 50 ms, about 30 seconds. The text returned after that is not empty, so
    // callers must check what they got and not merely that something came.
    for (int i = 0; i < 600; ++i) {
      const std::string answer = ask();
      if (!answer.empty()) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "<timed out>";
  }

  // Members are destroyed in reverse order, so browser_ stays last: it goes first, while the
  // mutex, the flag and the directory it uses still exist.
  test_support::temp_dir dir_;
  std::string card_;
  std::mutex engine_;
  bool export_running_ = false;
  // The lambda reads the flag at each call, so a test can start and end an export by setting
  // export_running_.
  CardBrowser browser_{&engine_, [this]() { return export_running_; }};
};

TEST_F(CardBrowserTest, ListsEachCameraByRecordings) {
  const QJsonObject listing = json_of(browser_.ListCard());
  const QJsonArray cameras = listing["cards"].toArray()[0].toObject()["cameras"].toArray();
  ASSERT_EQ(cameras.size(), 2);
  // The segment counts per recording as set up in SetUp(). Each segment lasts one minute, so a
  // count of 3 must give a duration of 180000 ms.
  const std::vector<std::vector<int>> segments = {{3, 2, 2}, {2, 1, 4}};
  for (int c = 0; c < 2; ++c) {
    const QJsonArray recordings = cameras[c].toObject()["recordings"].toArray();
    ASSERT_EQ(recordings.size(), 3) << c;
    for (int r = 0; r < 3; ++r) {
      const QJsonObject rec = recordings[r].toObject();
      EXPECT_EQ(rec["segments"].toInt(), segments[c][r]) << c << "/" << r;
      EXPECT_EQ(rec["duration_ms"].toInteger(), segments[c][r] * static_cast<qint64>(kMinute));
    }
  }
  EXPECT_EQ(cameras[0].toObject()["serial"].toString(), QStringLiteral("1jfiegerukz3a"));
  // The one shape of a card listing: the card, its store, times as text.
  const QJsonObject card = listing["cards"].toArray()[0].toObject();
  EXPECT_EQ(card["path"].toString().toStdString(), card_);
  EXPECT_EQ(card["store"].toObject()["total_clusters"].toInt(), 25);
  EXPECT_EQ(card["skipped_count"].toInt(), 0);
  const QJsonObject first = cameras[0].toObject()["clusters"].toArray()[0].toObject();
  EXPECT_TRUE(first["listed"].toBool());
  EXPECT_EQ(first["segments"].toArray()[0].toObject()["start_iso"].toString(),
            cameras[0].toObject()["recordings"].toArray()[0].toObject()["start_iso"].toString());
  // Camera B's last recording runs from its second cluster into its third.
  const QJsonArray clusters = cameras[1].toObject()["clusters"].toArray();
  // Four segments starting at the head of the second cluster fill its three places and leave one
  // for the third, so the recording ends in segment 0 there.
  const QJsonObject last = cameras[1].toObject()["recordings"].toArray()[2].toObject();
  EXPECT_EQ(last["cid"].toInt(), clusters[1].toObject()["cid"].toInt());
  EXPECT_EQ(last["sid"].toInt(), 0);
  EXPECT_EQ(last["cid_to"].toInt(), clusters[2].toObject()["cid"].toInt());
  EXPECT_EQ(last["sid_to"].toInt(), 0);
}

TEST_F(CardBrowserTest, KnowsAFolderThatHoldsAnExportOfTheCard) {
  const std::string folder = dir_.path() + "/out";
  EXPECT_FALSE(browser_.ExportedBefore(folder));  // nothing listed yet
  browser_.ListCard();
  EXPECT_FALSE(browser_.ExportedBefore(folder));  // no such folder
  // The browser lets go of the card before the export opens it. What it knows of the listing must
  // survive this, since ExportedBefore() is asked below without another ListCard().
  browser_.Shutdown();  // the export takes the card
  mcard_job job;
  job.folder = folder;
  // Exports day 2 alone: a partial export is enough for the folder to be recognised.
  job.select.from_ms = kDay2;
  mcard_result result{};
  ASSERT_EQ(mcard_export(job, &result), MCARD_OUTCOME_DONE) << result.reason;
  EXPECT_TRUE(browser_.ExportedBefore(folder));
  EXPECT_FALSE(browser_.ExportedBefore(dir_.path()));
}

TEST_F(CardBrowserTest, WithoutCardOrWhileExportingListsNothingNew) {
  const std::string first = browser_.ListCard();
  export_running_ = true;
  // substr(1) drops the earlier answer's opening brace, so that {"cards":...} is expected back as
  // {"busy":true,"cards":...}.
  EXPECT_EQ(browser_.ListCard(), "{\"busy\":true," + first.substr(1));  // what the page had
  export_running_ = false;
  const std::string blank = dir_.path() + "/blank.img";
  // The comma expression creates the file through a temporary stream before its path is passed on,
  // because resize_file needs an existing file. The result is 4096 zero bytes with no store in
  // them.
  std::filesystem::resize_file((std::ofstream(blank), blank), 4096);
  const char *paths[] = {blank.c_str()};
  ASSERT_EQ(os_volume_name_cards(paths, 1), 0);
  EXPECT_EQ(browser_.ListCard(), "{\"cards\":[]}");
}

TEST_F(CardBrowserTest, ThumbnailIsASmallJpegOfTheFirstKeyFrameAndKept) {
  const QJsonObject cam = camera_of(json_of(browser_.ListCard()), 0);
  const std::string serial = cam["serial"].toString().toStdString();
  const QJsonObject cluster = cam["clusters"].toArray()[0].toObject();
  const std::string cid = std::to_string(cluster["cid"].toInt());
  std::string answer, error;
  ASSERT_TRUE(browser_.Thumbnail(serial, cid, "1", &answer, &error)) << error;
  // True with an empty answer means the request was accepted and the picture is still being made;
  // a refusal returns false.
  EXPECT_EQ(answer, "");  // being made: the page does not wait
  answer = wait_for([&]() {
    std::string a, e;
    browser_.Thumbnail(serial, cid, "1", &a, &e);
    return a;
  });
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(answer.rfind(prefix, 0), 0u) << answer.substr(0, 64);
  QImage picture;
  ASSERT_TRUE(picture.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(answer.substr(prefix.size()))), "JPEG"));
  EXPECT_EQ(picture.width(), CardBrowser::kThumbnailWidth);
  // The picture is 640 by 360, so a height of 180 shows that the proportions were kept.
  EXPECT_EQ(picture.height(), 180);
  // Kept: the next look answers at once, the same picture.
  std::string again;
  // Asked once, without wait_for(), so a picture that had to be made again would come back empty
  // and fail the comparison.
  ASSERT_TRUE(browser_.Thumbnail(serial, cid, "1", &again, &error));
  EXPECT_EQ(again, answer);
}

TEST_F(CardBrowserTest, RefusesWhatIsNotInTheListing) {
  std::string answer, error;
  // This is camera A's real serial, the one ListsEachCameraByRecordings expects, so the refusal
  // comes from the missing listing and not from an unknown camera.
  EXPECT_FALSE(browser_.Thumbnail("1jfiegerukz3a", "2", "0", &answer, &error));  // nothing listed yet
  const QJsonObject cam = camera_of(json_of(browser_.ListCard()), 0);
  const std::string serial = cam["serial"].toString().toStdString();
  const std::string cid = std::to_string(cam["clusters"].toArray()[0].toObject()["cid"].toInt());
  // Beside unknown cameras, clusters and segments, these cover text that a lenient number parser
  // would let through: a sign, a trailing letter, nothing at all, a leading space and a value
  // beyond 32 bits.
  struct { std::string serial, cid, sid; } bad[] = {
      {"1aaaaaaaaaaaa", cid, "0"}, {serial, "999", "0"},  {serial, cid, "99"},     {serial, cid, "-1"},
      {serial, cid, "1x"},         {serial, cid, ""},     {serial, " " + cid, "0"}, {serial, cid, "99999999999"},
  };
  for (const auto &b : bad) {
    // Cleared each time, so that a message left by the previous case cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(browser_.Thumbnail(b.serial, b.cid, b.sid, &answer, &error)) << b.serial << " " << b.cid << " " << b.sid;
    EXPECT_FALSE(error.empty());
  }
  // A preview is one recording: camera A's second cluster holds the end of
  // day 1 and the start of day 2.
  const std::string cid2 = std::to_string(cam["clusters"].toArray()[1].toObject()["cid"].toInt());
  // Segment 1 of that cluster is the last minute of day 1 and segment 2 the first of day 2. An
  // empty last cluster goes with a range inside one cluster; the next two calls run backwards,
  // first by segment and then by cluster.
  EXPECT_FALSE(browser_.Preview(serial, cid2, "1", "2", "", &answer, &error));
  EXPECT_EQ(error, "The segments are not one recording");
  EXPECT_FALSE(browser_.Preview(serial, cid2, "1", "0", "", &answer, &error));
  EXPECT_FALSE(browser_.Preview(serial, cid2, "0", "0", cid, &answer, &error));  // an earlier cluster
}

TEST_F(CardBrowserTest, PreviewPlaysTheRecordingAndGoesAtShutdown) {
  ASSERT_TRUE(test_support::ffmpeg_tools_available());
  const QJsonObject cam = camera_of(json_of(browser_.ListCard()), 1);
  const std::string serial = cam["serial"].toString().toStdString();
  // Camera B's last recording, four minutes: from the second cluster's
  // first segment to the third cluster's.
  const QJsonArray clusters = cam["clusters"].toArray();
  // The ranges below depend on this layout, so a change in how the card is filled stops the test
  // here with a clear cause.
  ASSERT_EQ(clusters.size(), 3);
  ASSERT_EQ(clusters[1].toObject()["segments"].toArray().size(), 3);
  const std::string cid = std::to_string(clusters[1].toObject()["cid"].toInt());
  const std::string cid_to = std::to_string(clusters[2].toObject()["cid"].toInt());
  const std::string url = wait_for([&]() {
    std::string a, e;
    // Checked on each round: while the preview is being made the call must still return true, with
    // an empty answer.
    EXPECT_TRUE(browser_.Preview(serial, cid, "0", "0", cid_to, &a, &e)) << e;
    return a;
  });
  const std::string file = QUrl(QString::fromStdString(url)).toLocalFile().toStdString();
  ASSERT_TRUE(std::filesystem::is_regular_file(file)) << url;
  EXPECT_EQ(file.rfind(dir_.path() + "/cache/", 0), 0u) << file;
  auto probe = test_support::ffprobe_streams(file);
  ASSERT_EQ(probe.status, 0) << probe.output;
  // Picture, sound and the clock's subtitles, last.
  ASSERT_EQ(probe.streams.size(), 3u) << probe.output;
  EXPECT_EQ(probe.streams[2]["codec_type"], "subtitle");
  // Four one-minute segments make 240 seconds. Picture and sound are held to that within half a
  // second; the subtitles' length is not checked.
  for (int i = 0; i < 2; ++i)
    EXPECT_NEAR(std::stod(probe.streams[i]["duration"]), 240.0, 0.5) << probe.streams[i]["codec_type"];
  EXPECT_EQ(test_support::ffmpeg_decode(file).status, 0);
  browser_.Shutdown();
  EXPECT_FALSE(std::filesystem::exists(file));
  // And the browser serves again: the preview is made anew.
  EXPECT_EQ(QUrl(QString::fromStdString(wait_for([&]() {
              std::string a, e;
              browser_.Preview(serial, cid, "0", "0", cid_to, &a, &e);
              return a;
            }))).toLocalFile().toStdString().rfind(dir_.path() + "/cache/", 0),
            0u);
}

}  // namespace
