// mcard: exports a camera card's recordings from the command line, as the
// desktop client does.
//
//   mcard export --out DIR [--card PATH]...
//   mcard list [--card PATH]... [--json]
//   mcard check [--card PATH]...
//
// Exit codes: 0 success, 1 failure, 2 usage error, 3 no camera card found.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "export/mcard.h"
#include "export/mcard_progress.h"
#include "platform/volume.h"

namespace {

enum exit_code { kOk = 0, kFailed = 1, kUsage = 2, kNoCard = 3 };

const char kUsageText[] =
    "Usage: mcard export --out DIR [--card PATH]...\n"
    "       mcard list [--card PATH]... [--json]\n"
    "       mcard check [--card PATH]...\n"
    "       mcard --help | --version\n"
    "\n"
    "  export       write every recording of the card's cameras below DIR as\n"
    "               MP4 files and JPEG snapshots, by camera serial and day\n"
    "  list         list the cameras whose recordings are on the card\n"
    "  check        tell whether a camera card is present\n"
    "  --out DIR    the export folder (made when missing)\n"
    "  --card PATH  a card's block device (/dev/sdb1, /dev/mmcblk0) or an image\n"
    "               file; may be repeated; without it the removable drives are\n"
    "               searched\n"
    "  --json       machine-readable output\n"
    "\n"
    "Exit codes: 0 success, 1 failure, 2 usage error, 3 no camera card found.\n";

struct options {
  std::string command;
  std::string out;
  bool has_out = false;
  bool json = false;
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
    } else {
      return usage_error("Unknown option '" + arg + "' for " + opt->command + ".");
    }
  }
  if (opt->command == "export" && !opt->has_out) return usage_error("The export needs --out DIR.");
  return -1;
}

int run_export(const options &opt) {
  // The argument vector the desktop client builds for the engine.
  std::vector<std::string> args = {"SD.exe", "-path", opt.out, "-cid_s", "0", "-cid_e", "0",
                                   "-sid_s", "0",     "-sid_e", "0",    "-fmt",  "mp4"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  mcard_tool(static_cast<int>(args.size()), argv.data());

  mcard_progress p{};
  mcard_progress_get(&p);
  if (p.cards_found == 0 && p.state != MCARD_STATE_FAILED) {
    fputs("mcard: No camera card found; insert the card in a card reader or name it with --card.\n", stderr);
    return kNoCard;
  }
  if (p.state != MCARD_STATE_DONE) {
    fprintf(stderr, "mcard: %s\n", p.last_error[0] != '\0' ? p.last_error : "The export did not finish.");
    return kFailed;
  }
  printf("Exported %u of %u cameras to %s: %u files, %u snapshots.\n", p.cameras_done, p.cameras_total,
         opt.out.c_str(), p.files_written, p.snapshots_written);
  return kOk;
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
  if (opt.command == "export") return run_export(opt);
  fprintf(stderr, "mcard: The '%s' command is not yet available.\n", opt.command.c_str());
  return kFailed;
}
