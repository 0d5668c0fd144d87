// mcard: exports a camera card's recordings from the command line, as the
// desktop client does.
//
//   mcard export --out DIR [--card PATH]... [--read-only]
//   mcard list [--card PATH]... [--json]
//   mcard check [--card PATH]...
//
// Exit codes: 0 success, 1 failure, 2 usage error, 3 no camera card found.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "export/mcard.h"
#include "export/mcard_progress.h"
#include "platform/volume.h"
#include "tools/mcard/listing.h"

namespace {

enum exit_code { kOk = 0, kFailed = 1, kUsage = 2, kNoCard = 3 };

const char kUsageText[] =
    "Usage: mcard export --out DIR [--card PATH]... [--read-only]\n"
    "       mcard list [--card PATH]... [--json]\n"
    "       mcard check [--card PATH]...\n"
    "       mcard --help | --version\n"
    "\n"
    "  export       write every recording of the card's cameras below DIR as\n"
    "               MP4 files and JPEG snapshots, by camera serial and day\n"
    "  list         list the cards, their cameras and each camera's recordings,\n"
    "               the clusters that could not be read and those an export\n"
    "               would repair; the card is read only\n"
    "  check        print 1 when a camera card is present, else 0; the card is\n"
    "               read only\n"
    "  --out DIR    the export folder (made when missing)\n"
    "  --card PATH  a card's block device (/dev/sdb1, /dev/mmcblk0) or an image\n"
    "               file; may be repeated; without it the removable drives are\n"
    "               searched\n"
    "  --read-only  export without writing to the card: repairs of the card's\n"
    "               summaries are kept in memory (a card that cannot be written\n"
    "               is always read this way, and list and check always are)\n"
    "  --json       machine-readable output\n"
    "\n"
    "Ctrl-C during an export finishes the file being written and stops; a\n"
    "second Ctrl-C stops at once.\n"
    "\n"
    "Exit codes: 0 success, 1 failure, 2 usage error, 3 no camera card found.\n";

struct options {
  std::string command;
  std::string out;
  bool has_out = false;
  bool json = false;
  bool read_only = false;
  std::vector<const char *> cards;
};

int usage_error(const std::string &sentence) {
  fprintf(stderr, "mcard: %s Try 'mcard --help'.\n", sentence.c_str());
  return kUsage;
}

// Parses argv into opt; returns -1 when parsing succeeded, else the exit
// code to end with.
int parse(int argc, char **argv, options *opt) {
  if (argc < 2) return usage_error("No command given.");
  opt->command = argv[1];
  if (opt->command == "--help" || opt->command == "-h") {
    fputs(kUsageText, stdout);
    return kOk;
  }
  if (opt->command == "--version") {
    printf("mcard %s\n", MCARD_VERSION);
    return kOk;
  }
  if (opt->command != "export" && opt->command != "list" && opt->command != "check") {
    return usage_error("Unknown command '" + opt->command + "'.");
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kUsageText, stdout);
      return kOk;
    }
    const bool takes_value = arg == "--out" || arg == "--card";
    if (takes_value && (i + 1 >= argc || argv[i + 1][0] == '\0')) {
      return usage_error("Option " + arg + " needs a value.");
    }
    if (arg == "--out" && opt->command == "export") {
      if (opt->has_out) return usage_error("Option --out is given twice.");
      opt->out = argv[++i];
      opt->has_out = true;
    } else if (arg == "--card") {
      opt->cards.push_back(argv[++i]);
    } else if (arg == "--json" && opt->command == "list") {
      opt->json = true;
    } else if (arg == "--read-only") {
      opt->read_only = true;
    } else {
      return usage_error("Unknown option '" + arg + "' for " + opt->command + ".");
    }
  }
  if (opt->command == "export" && !opt->has_out) return usage_error("The export needs --out DIR.");
  return -1;
}

// First Ctrl-C: finish the file being written, then stop. Second: stop now.
std::atomic<int> g_interrupts{0};

void on_interrupt(int) {
  if (g_interrupts.fetch_add(1) == 0) {
    mcard_cancel_request(MCARD_CANCEL_AFTER_FILE);
    static const char kSaid[] = "\nmcard: stopping after the file being written (Ctrl-C again stops at once)\n";
    ssize_t ignored = write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
    (void)ignored;
  } else {
    _exit(130);
  }
}

std::string clock_text(double seconds) {
  const long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

// One line on the terminal: cameras, segments, bytes, rate, time left.
void draw_bar(const mcard_progress &p, double elapsed) {
  const double mb_done = static_cast<double>(p.bytes_done) / 1e6;
  const double mb_total = static_cast<double>(p.bytes_total) / 1e6;
  const double rate = elapsed > 0.5 ? mb_done / elapsed : 0;
  const std::string left = rate > 0 && mb_total > mb_done ? clock_text((mb_total - mb_done) / rate) + " left" : "";
  const double fraction = p.bytes_total != 0 ? static_cast<double>(p.bytes_done) / static_cast<double>(p.bytes_total) : 0;
  const int width = 20;
  const int filled = static_cast<int>(fraction * width);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '.');
  fprintf(stderr, "\r[%s] camera %u/%u  segment %u/%u  %.1f/%.1f MB  %.1f MB/s  %s\033[K", bar.c_str(),
          p.cameras_done < p.cameras_total ? p.cameras_done + 1 : p.cameras_total, p.cameras_total, p.segments_done,
          p.segments_total, mb_done, mb_total, rate, left.c_str());
  fflush(stderr);
}

int run_export(const options &opt) {
  // The argument vector the desktop client builds for the engine.
  std::vector<std::string> args = {"SD.exe", "-path", opt.out, "-cid_s", "0", "-cid_e", "0",
                                   "-sid_s", "0",     "-sid_e", "0",    "-fmt",  "mp4"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);

  std::atomic<bool> finished{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread job([&] {
    mcard_tool(static_cast<int>(args.size()), argv.data());
    finished = true;
  });
  const bool terminal = isatty(STDERR_FILENO) != 0;
  bool drawn = false;
  while (!finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    mcard_progress p{};
    mcard_progress_get(&p);
    if (terminal && p.state == MCARD_STATE_EXPORTING) {
      draw_bar(p, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      drawn = true;
    }
  }
  job.join();
  if (drawn) fputs("\r\033[K", stderr);

  mcard_progress p{};
  mcard_progress_get(&p);
  if (p.cards_found == 0 && p.state != MCARD_STATE_FAILED) {
    fputs("mcard: No camera card found; insert the card in a card reader or name it with --card.\n", stderr);
    return kNoCard;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%s %u of %u cameras to %s in %s: %u files, %u snapshots.\n",
         p.state == MCARD_STATE_CANCELLED ? "Stopped after exporting" : "Exported", p.cameras_done, p.cameras_total,
         opt.out.c_str(), clock_text(seconds).c_str(), p.files_written, p.snapshots_written);
  if (p.recordings_skipped != 0) {
    printf("Skipped %u camera%s without recordings on the card.\n", p.recordings_skipped,
           p.recordings_skipped == 1 ? "" : "s");
  }
  if (p.segments_failed != 0) {
    printf("Skipped all or part of %u broken or unreadable segment%s; the log names them.\n", p.segments_failed,
           p.segments_failed == 1 ? "" : "s");
  }
  if (p.clusters_skipped != 0) {
    printf("Skipped %u cluster%s of recordings that could not be read from the card; 'mcard list' names them.\n",
           p.clusters_skipped, p.clusters_skipped == 1 ? "" : "s");
  }
  if (p.snapshots_failed != 0) {
    printf("%u snapshot%s could not be made; the log says why.\n", p.snapshots_failed,
           p.snapshots_failed == 1 ? "" : "s");
  }
  if (p.state == MCARD_STATE_CANCELLED) return kFailed;
  if (p.state != MCARD_STATE_DONE) {
    fprintf(stderr, "mcard: %s\n", p.last_error[0] != '\0' ? p.last_error : "The export did not finish.");
    return kFailed;
  }
  return kOk;
}

// list and check print what a script reads; the engine's log goes to
// stderr meanwhile, so that it cannot mix with it.
FILE *script_output() {
  fflush(stdout);
  const int fd = dup(STDOUT_FILENO);
  if (fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return nullptr;
  return fdopen(fd, "w");
}

int run_check(FILE *out) {
  mcard_mod *mod = mcard_create();
  const bool found = mod != nullptr && mod->mnode_cnt != 0;
  if (mod != nullptr) mcard_destroy(mod);
  fputs(found ? "1\n" : "0\n", out);
  return found ? kOk : kNoCard;
}

}  // namespace

int main(int argc, char **argv) {
  options opt;
  const int parsed = parse(argc, argv, &opt);
  if (parsed >= 0) return parsed;

  if (!opt.cards.empty() && os_volume_name_cards(opt.cards.data(), static_cast<int>(opt.cards.size())) != 0) {
    return usage_error("Too many --card paths (at most " +
                       std::to_string(OS_VOLUME_LAST_LETTER - OS_VOLUME_FIRST_LETTER + 1) + ").");
  }
  // list and check only look: they never write to the card.
  os_volume_set_read_only(opt.read_only || opt.command != "export" ? 1 : 0);
  if (opt.command == "export") return run_export(opt);

  FILE *out = script_output();
  if (out == nullptr) {
    perror("mcard: standard output");
    return kFailed;
  }
  const int rc = opt.command == "check" ? run_check(out) : mcard_list(out, opt.json);
  if (fclose(out) != 0) return kFailed;
  return rc;
}
