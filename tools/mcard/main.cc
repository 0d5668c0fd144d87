// mcard: exports a camera card's recordings from the command line, as the
// desktop client does.
//
//   mcard export --out DIR [--card PATH]... [--read-only] [SELECTION]
//                [--new-only] [--wait SECONDS] [--hash xxh128|sha256]
//                [--no-clock] [--split MINUTES|none | --clip] [--verify] [--report]
//                [--dry-run [--json]]
//   mcard list [--card PATH]... [SELECTION] [--json]
//   mcard check [--card PATH]...
//   mcard verify DIR [--json | --sums[=xxh128|sha256]]
//   SELECTION: [--camera SERIAL]... [--from TIME] [--to TIME]
//
// Exit codes: 0 success, 1 failure, 2 usage error, 3 no camera card found.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/text_printable.h"
#include "export/mcard.h"
#include "export/engine/mcard_progress.h"
#include "platform/console.h"
#include "platform/volume.h"
#include "tools/mcard/listing.h"
#include "tools/mcard/reports.h"

namespace {

// These are the process's exit codes. mcard_list returns the same numbers as plain integers, so
// the values must stay in step with it. None may be negative, since parse uses -1 for "go on".
enum exit_code { kOk = 0, kFailed = 1, kUsage = 2, kNoCard = 3 };

// Goes to stdout with exit code 0 when asked for. A usage error prints one sentence on stderr
// instead and points here. parse does not read this text, so an option changed there must be
// changed here by hand.
const char kUsageText[] =
    "Usage: mcard export --out DIR [--card PATH]... [--read-only] [SELECTION]\n"
    "                    [--new-only] [--wait SECONDS] [--hash xxh128|sha256]\n"
    "                    [--no-clock] [--split MINUTES|none | --clip] [--verify] [--report]\n"
    "                    [--dry-run [--json]]\n"
    "       mcard list [--card PATH]... [SELECTION] [--json]\n"
    "       mcard check [--card PATH]...\n"
    "       mcard verify DIR [--json | --sums[=xxh128|sha256]]\n"
    "       mcard --help | --version\n"
    "  SELECTION: [--camera SERIAL]... [--from TIME] [--to TIME]\n"
    "  Every command takes --verbose.\n"
    "\n"
    "  export       write the recordings of the card's cameras below DIR as\n"
    "               MP4 files and JPEG snapshots, by camera serial and day,\n"
    "               and record each file in DIR/.mcard/record.db\n"
    "  list         list the cards, their cameras and each camera's recordings,\n"
    "               the clusters that could not be read and those an export\n"
    "               would repair; the card is read only\n"
    "  check        print 1 when a camera card is present, else 0; the card is\n"
    "               read only\n"
    "  verify       read the files DIR's record lists again and report those\n"
    "               missing, changed (size or digest), no longer playable, or\n"
    "               replaced by a link or something that is not a file\n"
    "  --camera SERIAL  only this camera (repeatable; 'mcard list' shows them;\n"
    "               upper or lower case)\n"
    "  --from TIME, --to TIME\n"
    "               only the recordings that overlap this time range; either\n"
    "               may be left out. Segments that overlap are exported whole\n"
    "  TIME         local time YYYY-MM-DD[ HH:MM[:SS]], or YYYY-MM-DDTHH:MM[:SS]\n"
    "               ('2024-03-05 14:00', '2024-03-05T14:00'); a day alone is\n"
    "               its start, and as --to its end, so it takes the whole day.\n"
    "               A local time the clocks skip is refused; one they show\n"
    "               twice (the night they go back) needs its UTC offset after\n"
    "               it, '2024-11-03 01:30-05:00', or the time in UTC with Z,\n"
    "               '2024-11-03T06:30Z'. A time printed on a day the clocks go\n"
    "               back carries its offset; JSON gives each time in ms since\n"
    "               1970 and as ISO 8601 local time with its offset\n"
    "  --new-only   only what DIR does not hold yet from this card (by its\n"
    "               record; files deleted since are not written again)\n"
    "  --wait SECONDS  how long to wait for another export into DIR to end\n"
    "               (default 60)\n"
    "  --hash xxh128|sha256\n"
    "               the digest recorded for each file: XXH3-128 (the default,\n"
    "               checked by xxh128sum) or SHA-256 (checked by sha256sum)\n"
    "  --sums[=xxh128|sha256]\n"
    "               print the recorded digests as xxh128sum and sha256sum\n"
    "               print them, names relative to DIR: in DIR, 'mcard verify .\n"
    "               --sums=xxh128 > SUMS && xxh128sum -c SUMS' checks the files\n"
    "               without mcard; without =ALGORITHM every group is printed,\n"
    "               each headed by a '#' line when DIR holds both\n"
    "  --no-clock   no clock track: by default each MP4 file holds a subtitle\n"
    "               track that players may show, the camera's local date and\n"
    "               time with its UTC offset, one cue a second, none over a gap\n"
    "  --split MINUTES|none\n"
    "               end a file after this many minutes of recording, at the\n"
    "               key frame at or before (default 30); none: files end only\n"
    "               where the recording pauses\n"
    "  --clip       one file per camera of exactly --from to --to (both\n"
    "               needed), not re-encoded: it holds the pictures from the key\n"
    "               frame at or before --from and players show it from --from\n"
    "               to --to; named after its start and exact length. A pause\n"
    "               of more than 30 s ends the file and the next starts after\n"
    "               it. --new-only still takes the clip's recordings whole later\n"
    "  --verify     read each file back from the disk (not from memory) once\n"
    "               written and check it against its digest; a file that\n"
    "               differs is a failure\n"
    "  --report     after the files, write report.html (printable, one table\n"
    "               per camera) and report.json into DIR: the card and its\n"
    "               device, what was asked, per camera the stretches exported\n"
    "               and the gaps between, each file's times and digest, and\n"
    "               the damage the card showed\n"
    "  --dry-run    print the files the export would write, with their\n"
    "               length and estimated size; write nothing\n"
    "  --out DIR    the export folder (made when missing); given twice, the\n"
    "               second folder gets a copy of each file as it is finished,\n"
    "               with its own record, read-back and report (not with\n"
    "               --new-only)\n"
    "  --card PATH  a card's block device (/dev/sdb1, /dev/mmcblk0) or an image\n"
    "               file; may be repeated; without it the removable drives are\n"
    "               searched\n"
    "  --read-only  export without writing to the card: repairs of the card's\n"
    "               summaries are kept in memory (a card that cannot be written\n"
    "               is always read this way, and list and check always are)\n"
    "  --json       machine-readable output\n"
    "  --verbose    the engine's time-stamped log on stderr too (the printf_ex\n"
    "               setting names a log file that gets it always)\n"
    "\n"
    "Ctrl-C (or SIGTERM, SIGHUP) during an export finishes the file being\n"
    "written (to its planned end), records it and stops; a second one stops\n"
    "at once.\n"
    "\n"
    "Exit codes: 0 success, 1 failure (verify: a file is missing, changed or\n"
    "not playable), 2 usage error, 3 no camera card found.\n";

// parse fills this once and the commands then read it as const. The initial values are what a
// command does when the option is absent.
struct options {
  std::string command;
  std::string out;
  bool has_out = false;
  std::string copy_out;  // export: the second --out; "" none
  int outs = 0;          // export: --out given so often
  bool json = false;
  bool read_only = false;
  bool new_only = false;
  bool dry_run = false;
  bool verbose = false;
  bool clock = true;
  bool verify = false;
  bool report = false;
  uint32_t split_minutes = MCARD_SPLIT_MINUTES;
  // Kept beside split_minutes because the number alone cannot tell a given "--split 30" from the
  // default, and --clip must refuse the first but not the second.
  bool has_split = false;
  bool clip = false;
  uint32_t wait_seconds = 60;
  std::string hash;  // export: the digest's algorithm; "" the default
  bool sums = false;
  std::string sums_algorithm;  // "" every group
  // Pointers into argv, not copies. argv lasts as long as main, so they can be handed on as they
  // are.
  std::vector<const char *> cards;
  mcard_selection select;
};

// Returns the exit code so that a caller can report and leave in one statement. The sentence must
// bring its own full stop, because the hint follows directly after it.
int usage_error(const std::string &sentence) {
  fprintf(stderr, "mcard: %s Try 'mcard --help'.\n", sentence.c_str());
  return kUsage;
}

// Parses argv into opt; returns -1 when parsing succeeded, else the exit
// code to end with.
int parse(int argc, char **argv, options *opt) {
  if (argc < 2) return usage_error("No command given.");
  opt->command = argv[1];
  // Tested before the command's name is checked, and whatever follows on the command line is not
  // looked at.
  if (opt->command == "--help" || opt->command == "-h") {
    fputs(kUsageText, stdout);
    return kOk;
  }
  if (opt->command == "--version") {
    printf("mcard %s\n", MCARD_VERSION);
    return kOk;
  }
  const std::string &cmd = opt->command;
  if (cmd != "export" && cmd != "list" && cmd != "check" && cmd != "verify") {
    return usage_error("Unknown command '" + cmd + "'.");
  }
  // An option given to a command that does not take it fails its test in the chain below and falls
  // through to the last branch, which reports it as unknown for that command.
  const bool selects = cmd == "export" || cmd == "list";
  // Whether a bound was given is noted apart from its value, since the checks after the loop must
  // not take a default bound for one the user typed.
  bool has_from = false;
  bool has_to = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kUsageText, stdout);
      return kOk;
    }
    // One test for every option with a value, so each argv[++i] below stays inside argv and is not
    // empty. It runs before the command is considered: "mcard check --out" complains of the
    // missing value. A following word counts as the value even if it starts with a dash.
    const bool takes_value = arg == "--out" || arg == "--card" || arg == "--camera" || arg == "--from" ||
                             arg == "--to" || arg == "--wait" || arg == "--hash" || arg == "--split";
    if (takes_value && (i + 1 >= argc || argv[i + 1][0] == '\0')) {
      return usage_error("Option " + arg + " needs a value.");
    }
    if (arg == "--out" && cmd == "export") {
      if (opt->outs == 2) return usage_error("Option --out is given more than twice.");
      (opt->outs == 0 ? opt->out : opt->copy_out) = argv[++i];
      if (++opt->outs == 2 && opt->copy_out.empty()) opt->copy_out = ".";
      if (opt->outs == 2 && opt->copy_out == opt->out) return usage_error("Option --out names the same folder twice.");
      opt->has_out = true;
    } else if (arg == "--card" && cmd != "verify") {
      opt->cards.push_back(argv[++i]);
    } else if (arg == "--json" && cmd != "check") {
      opt->json = true;
    } else if (arg == "--read-only" && cmd != "verify") {
      // list and check accept it too, although it changes nothing there: main makes the volumes
      // read-only for them anyway.
      opt->read_only = true;
    } else if (arg == "--camera" && selects) {
      const std::string serial = argv[++i];
      // Only the length is checked here. Whether such a camera exists is known once the cards have
      // been searched, and is reported then, also with exit code 2.
      if (serial.size() != MCARD_SN_LEN) {
        return usage_error("A camera serial has 13 characters, such as 1jfiegerukz3a ('mcard list' shows them).");
      }
      opt->select.cameras.push_back(serial);
    } else if ((arg == "--from" || arg == "--to") && selects) {
      const bool to = arg == "--to";
      // A reference to the flag of the option at hand, so one branch serves both bounds and each
      // may be given once.
      bool &given = to ? has_to : has_from;
      if (given) return usage_error("Option " + arg + " is given twice.");
      given = true;
      std::string why;
      // The flag to tells the parser which end of a day is meant when the value is a day without a
      // time: its start for --from, its end for --to.
      if (mcard_time_parse(argv[++i], to, to ? &opt->select.to_ms : &opt->select.from_ms, &why) != 0) {
        return usage_error("Option " + arg + ": " + why);
      }
    } else if (arg == "--new-only" && cmd == "export") {
      opt->new_only = true;
    } else if (arg == "--wait" && cmd == "export") {
      const std::string value = argv[++i];
      // Digits only, as stoul by itself would accept "-5" or "60s". Six digits at most make 999999
      // the largest value, which fits uint32_t, so neither stoul nor the cast can overflow.
      if (value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos) {
        return usage_error("Option --wait needs a number of seconds, such as 60.");
      }
      opt->wait_seconds = static_cast<uint32_t>(std::stoul(value));
    } else if (arg == "--hash" && cmd == "export") {
      opt->hash = argv[++i];
      if (opt->hash != "xxh128" && opt->hash != "sha256") {
        return usage_error("Option --hash takes xxh128 or sha256.");
      }
    } else if ((arg == "--sums" || arg.compare(0, 7, "--sums=") == 0) && cmd == "verify") {
      opt->sums = true;
      // "--sums" has 6 characters and "--sums=" has 7. Plain "--sums" leaves the algorithm empty,
      // which means every group. "--sums=" with nothing after it is empty as well, but its length
      // is above 6, so the next test refuses it.
      opt->sums_algorithm = arg.size() > 7 ? arg.substr(7) : "";
      if (arg.size() > 6 && opt->sums_algorithm != "xxh128" && opt->sums_algorithm != "sha256") {
        return usage_error("Option --sums= takes xxh128 or sha256.");
      }
    } else if (arg == "--verbose") {
      opt->verbose = true;
    } else if (arg == "--split" && cmd == "export") {
      const std::string value = argv[++i];
      opt->has_split = true;
      // "none" is the only way to ask for no limit, as 0 is refused below. There the test for zero
      // stands last: stoul throws on text that is not a number, so it may run only after the
      // digits have been checked. Five digits allow up to 99999 minutes.
      if (value == "none") {
        opt->split_minutes = MCARD_SPLIT_NEVER;
      } else if (value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
                 std::stoul(value) == 0) {
        return usage_error("Option --split takes minutes, such as 30, or none.");
      } else {
        opt->split_minutes = static_cast<uint32_t>(std::stoul(value));
      }
    } else if (arg == "--clip" && cmd == "export") {
      opt->clip = true;
    } else if (arg == "--report" && cmd == "export") {
      opt->report = true;
    } else if (arg == "--verify" && cmd == "export") {
      opt->verify = true;
    } else if (arg == "--no-clock" && cmd == "export") {
      opt->clock = false;
    } else if (arg == "--dry-run" && cmd == "export") {
      opt->dry_run = true;
    } else if (cmd == "verify" && arg[0] != '-' && !opt->has_out) {
      // The first word without a leading dash is the folder. A second one finds has_out set and is
      // reported as an unknown option.
      opt->out = arg;
      opt->has_out = true;
    } else {
      return usage_error("Unknown option '" + arg + "' for " + cmd + ".");
    }
  }
  // Rules between options wait until the loop has seen them all, so their order does not matter:
  // "--json --dry-run" is as good as "--dry-run --json".
  if (cmd == "export" && !opt->has_out) return usage_error("The export needs --out DIR.");
  if (cmd == "verify" && !opt->has_out) return usage_error("verify needs the export folder DIR.");
  if (cmd == "export" && opt->json && !opt->dry_run) return usage_error("Option --json goes with --dry-run.");
  if (opt->new_only && !opt->copy_out.empty()) {
    return usage_error("Option --new-only goes with one --out: each folder's record holds its own files.");
  }
  if (opt->sums && opt->json) return usage_error("Options --sums and --json do not go together.");
  if (opt->clip && (!has_from || !has_to)) return usage_error("Option --clip needs both --from and --to.");
  if (opt->clip && opt->has_split) return usage_error("Options --clip and --split do not go together.");
  // Compared only when both were typed. The same day given to both is not empty: --from takes its
  // start and --to its end, so the two values differ.
  if (has_from && has_to && opt->select.from_ms == opt->select.to_ms) {
    return usage_error("The time range is empty: --from and --to are the same time (a day alone as --to takes the "
                       "whole day).");
  }
  // Both times are printed as they were understood, which shows the user a bound that was read
  // differently from what was meant.
  if (has_from && has_to && opt->select.from_ms > opt->select.to_ms) {
    return usage_error("The time range ends before it starts: --to " + mcard_local_time(opt->select.to_ms) +
                       " is before --from " + mcard_local_time(opt->select.from_ms) + ".");
  }
  // Not an exit code, so main can tell "run the command" from kOk, which --help and --version
  // return.
  return -1;
}

// First Ctrl-C, SIGTERM or SIGHUP (the terminal closed): finish the file
// being written to its planned end, record it, then stop. A second Ctrl-C
// stops at once: every file finished is recorded already, and the next
// export into the folder removes what this one leaves.
std::atomic<int> g_interrupts{0};
// Atomic because the stop handler sets it while the export's thread may be reading it through the
// job's pointer. Nothing sets it back to 0.
std::atomic<int> g_cancel{0};  // the job's cancel flag

// fetch_add returns the count before this request, so just the first request sees 0. Every kind
// counts: Ctrl-C after a SIGTERM ends the process at once. A SIGTERM or SIGHUP after a Ctrl-C only
// sets the flag again and repeats the message.
void on_interrupt(os_stop_request why) {
  if (g_interrupts.fetch_add(1) == 0 || why != OS_STOP_INTERRUPT) {
    g_cancel.store(1);
    // A fixed text with its length known at compile time, so the handler neither formats nor
    // allocates while it interrupts other work. The - 1 leaves out the terminating zero.
    static const char kSaid[] =
        "\nmcard: stopping after the file being written, at its planned end (Ctrl-C again stops at once)\n";
    os_console_say(kSaid, sizeof kSaid - 1);
  } else {
    // 130 is 128 + 2, the code by which shells report a program ended by SIGINT.
    os_exit_now(130);
  }
}

// Rounds to the nearest second and takes a negative time as 0: 59.6 gives 1:00, 3725 gives
// 1:02:05. The hours appear only from 3600 s on.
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
  // The average since the job began, time spent searching or waiting included. In the first half
  // second it stays 0, because so short a time gives a meaningless rate, and a rate of 0 also
  // hides the time left. With 300 of 1200 MB done after 60 s the rate is 5 MB/s, and 900 / 5 = 180
  // s shows as "3:00 left".
  const double rate = elapsed > 0.5 ? mb_done / elapsed : 0;
  const std::string left = rate > 0 && mb_total > mb_done ? clock_text((mb_total - mb_done) / rate) + " left" : "";
  // The total can still be 0, and dividing by it would give no usable fraction for the bar.
  const double fraction = p.bytes_total != 0 ? static_cast<double>(p.bytes_done) / static_cast<double>(p.bytes_total) : 0;
  const int width = 20;
  // Cut off, not rounded, so the bar is full only when the bytes are done: 0.49 * 20 = 9.8 gives 9
  // marks. bytes_done must not exceed bytes_total, or the count of dots below would be negative.
  const int filled = static_cast<int>(fraction * width);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '.');
  // The carriage return draws over the previous line and the closing escape code erases what a
  // longer one left behind. The camera shown is the one in work, counted from 1: with 2 of 3 done
  // it says 3/3, and with 3 done it stays there.
  fprintf(stderr, "\r[%s] camera %u/%u  segment %u/%u  %.1f/%.1f MB  %.1f MB/s  %s\033[K", bar.c_str(),
          p.cameras_done < p.cameras_total ? p.cameras_done + 1 : p.cameras_total, p.cameras_total, p.segments_done,
          p.segments_total, mb_done, mb_total, rate, left.c_str());
  fflush(stderr);
}

// The search's notes on the cards, one "mcard: " line each.
void print_notes(const std::string &notes) {
  size_t start = 0;
  while (start < notes.size()) {
    // For the last line without a newline, end is npos. substr then stops at the end of the text,
    // and start is set to the size to end the loop. A newline at the very end adds no empty line.
    const size_t end = notes.find('\n', start);
    fprintf(stderr, "mcard: %s\n", notes.substr(start, end - start).c_str());
    start = end == std::string::npos ? notes.size() : end + 1;
  }
}

// The advice to use --card is left out when the user has already named cards.
void no_card(const options &opt) {
  fputs(opt.cards.empty() ? "mcard: No camera card found; insert the card in a card reader or name it with --card.\n"
                          : "mcard: No camera card found.\n",
        stderr);
}

// "3 files" or "1 file".
std::string count_of(uint32_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "3 of 5 files", or "3 files" when all were written.
std::string part_of(uint32_t done, uint32_t planned, const char *one, const char *many) {
  // Also taken when more was written than planned or when no plan is known (0). Otherwise the noun
  // follows the planned number: "0 of 1 file", "3 of 5 files".
  if (done >= planned) return count_of(done, one, many);
  return std::to_string(done) + " of " + count_of(planned, one, many);
}

// Finishing is not enough: a camera that ended without a failure but with fewer files than
// planned, as after a stop, is not complete.
bool camera_complete(const mcard_camera_result &c) {
  return c.started && c.finished && c.failures == 0 && c.files_written >= c.files_planned;
}

// What one camera got: "12 of 20 files, 3 snapshots, 1 failure", or "not
// started".
std::string camera_text(const mcard_camera_result &c) {
  if (!c.started) return "not started";
  std::string text = part_of(c.files_written, c.files_planned, "file", "files") + ", " +
                     count_of(c.snapshots_written, "snapshot", "snapshots");
  if (c.failures != 0) text += ", " + count_of(c.failures, "failure", "failures");
  return text;
}

// The first summary line: the cameras exported whole, the files written of
// those planned, and each camera's own count when they did not all end
// alike.
std::string summary_line(const options &opt, const mcard_result &r, double seconds) {
  // Used as it is only when the result has no entries per camera. planned is then 0 too, so the
  // line gives the files written without "of".
  uint32_t complete = r.cameras_done;
  uint32_t planned = 0;
  for (const mcard_camera_result &c : r.cameras) planned += c.files_planned;
  if (!r.cameras.empty()) {
    complete = 0;
    // Counted anew with camera_complete, so a camera that ended with failures is not called
    // exported.
    for (const mcard_camera_result &c : r.cameras) complete += camera_complete(c) ? 1 : 0;
  }
  std::string line = std::string(r.outcome == MCARD_OUTCOME_CANCELLED ? "Stopped after exporting " : "Exported ") +
                     std::to_string(complete) + " of " + count_of(r.cameras_total, "camera", "cameras") + " to " +
                     text_printable(opt.out) + " in " + clock_text(seconds) + ": " +
                     part_of(r.files_written, planned, "file", "files") + ", " +
                     count_of(r.snapshots_written, "snapshot", "snapshots");
  // With one camera the detail would repeat the totals. With several it reads like "; camera A: 12
  // of 20 files, 3 snapshots; B: not started".
  if (r.cameras.size() > 1 && complete != r.cameras.size()) {
    for (size_t i = 0; i < r.cameras.size(); ++i) {
      line += (i == 0 ? "; camera " : "; ") + r.cameras[i].serial + ": " + camera_text(r.cameras[i]);
    }
  }
  return line + ".";
}

// What went wrong in one export folder, and what was checked and written
// there besides the files.
void print_folder(FILE *out, const options &opt, const std::string &folder, const mcard_result &r) {
  if (r.disk_full != 0) fputs("Stopped: disk full.\n", out);
  if (r.folders_failed != 0) {
    fprintf(out, "%s could not be made (or held a link).\n",
            count_of(r.folders_failed, "folder", "folders").c_str());
  }
  if (r.files_failed != 0) {
    fprintf(out, "%s could not be created.\n", count_of(r.files_failed, "file", "files").c_str());
  }
  if (r.writes_failed != 0) {
    // One errno is kept for the whole group, so the cause in brackets is not given per write.
    fprintf(out, "%s failed (%s); no partial file was kept.\n", count_of(r.writes_failed, "write", "writes").c_str(),
            strerror(r.write_errno));
  }
  if (r.renames_failed != 0) {
    fprintf(out, "%s could not be given %s name.\n", count_of(r.renames_failed, "file", "files").c_str(),
            r.renames_failed == 1 ? "its" : "their");
  }
  if (r.manifest_failed != 0) {
    fprintf(out, "%s could not be recorded in %s/.mcard/record.db.\n",
            count_of(r.manifest_failed, "file", "files").c_str(), text_printable(folder).c_str());
  }
  // Adding both counts lets the line appear even when every file read back was wrong, and keeps it
  // away when none was read back.
  if (opt.verify && r.files_verified + r.verify_failed != 0) {
    std::string line = "Read back from the disk: " + count_of(r.files_verified, "file", "files") + " as written";
    if (r.verify_failed != 0) line += ", " + count_of(r.verify_failed, "file", "files") + " NOT as written:";
    // With mismatches the line ends in the colon added above and the names follow it; without any
    // it is closed with a full stop.
    fprintf(out, "%s\n", r.verify_failed == 0 ? (line + ".").c_str() : line.c_str());
    for (const std::string &name : r.verify_mismatched) fprintf(out, "  %s\n", text_printable(name).c_str());
  }
  if (r.report_written) fprintf(out, "Wrote report.html and report.json into %s.\n", text_printable(folder).c_str());
  if (r.report_failed != 0) fputs("The report could not be written.\n", out);
  if (!r.first_failure.empty()) {
    fprintf(out, "The first failure: %s (--verbose names each).\n", text_printable(r.first_failure).c_str());
  }
}

// The summary: what was written, then each kind of failure and damage.
void print_summary(FILE *out, const options &opt, const mcard_result &r, double seconds) {
  fprintf(out, "%s\n", summary_line(opt, r, seconds).c_str());
  if (r.outcome == MCARD_OUTCOME_CANCELLED && !r.reason.empty()) fprintf(out, "%s\n", r.reason.c_str());
  if (r.segments_selected != 0) {
    fprintf(out, "Read %.1f MB of the card for %.1f MB of selected recordings.\n",
            static_cast<double>(r.card_bytes_read) / 1e6, static_cast<double>(r.bytes_selected) / 1e6);
  }
  // Only for a job that ran to its end. One that was stopped or failed may have selected nothing
  // for another reason, which this sentence would hide.
  if (r.segments_selected == 0 && r.outcome == MCARD_OUTCOME_DONE) {
    fputs(opt.new_only ? "Nothing to export: nothing new on the card since the last export into this folder.\n"
                       : "Nothing selected: no recording of the chosen cameras overlaps the time range.\n",
          out);
  }
  if (r.temps_removed != 0) {
    fprintf(out, "Removed %s that a stopped export had left.\n",
            count_of(r.temps_removed, "temporary file", "temporary files").c_str());
  }
  if (r.files_adopted != 0) {
    fprintf(out, "Recorded %s that a stopped export had finished but not recorded (not written again).\n",
            count_of(r.files_adopted, "file", "files").c_str());
  }
  if (r.recordings_skipped != 0) {
    fprintf(out, "Skipped %s without recordings on the card.\n", count_of(r.recordings_skipped, "camera", "cameras").c_str());
  }
  // Called for the main folder here and for each copy below, so the failures of the two folders
  // are not mixed.
  print_folder(out, opt, opt.out, r);
  for (const mcard_result &c : r.copy) {
    // The plan is taken from the main result's cameras, since the copy is meant to get the same
    // files. A copy that fell behind thus shows as "3 of 5 files".
    uint32_t planned = 0;
    for (const mcard_camera_result &cam : r.cameras) planned += cam.files_planned;
    fprintf(out, "Copied to %s: %s, %s.\n", text_printable(opt.copy_out).c_str(),
            part_of(c.files_written, planned, "file", "files").c_str(),
            count_of(c.snapshots_written, "snapshot", "snapshots").c_str());
    print_folder(out, opt, opt.copy_out, c);
  }
  // From here on the counts concern the card and not a folder, so they come from the main result
  // and are printed once, after the folders.
  if (r.segments_unreadable != 0) {
    fprintf(out, "Skipped %s that could not be read from the card.\n",
            count_of(r.segments_unreadable, "segment", "segments").c_str());
  }
  if (r.records_broken != 0) {
    fprintf(out, "Skipped %s of recordings at broken records; --verbose names them.\n",
            count_of(r.records_broken, "damaged stretch", "damaged stretches").c_str());
  }
  if (r.bytes_lost != 0) {
    fprintf(out, "%.1f MB (%llu bytes) of recordings could not be read from the card.\n",
            static_cast<double>(r.bytes_lost) / 1e6, static_cast<unsigned long long>(r.bytes_lost));
  }
  if (r.clusters_repaired != 0) {
    fprintf(out, "Repaired the summaries of %s on the card.\n",
            count_of(r.clusters_repaired, "cluster", "clusters").c_str());
  }
  if (r.clusters_skipped != 0) {
    fprintf(out, "Skipped %s of recordings that could not be read from the card; 'mcard list' names them.\n",
            count_of(r.clusters_skipped, "cluster", "clusters").c_str());
  }
  if (r.snapshots_failed != 0) {
    fprintf(out, "%s could not be made from the card's picture; --verbose says why.\n",
            count_of(r.snapshots_failed, "snapshot", "snapshots").c_str());
  }
}

int run_export(const options &opt, FILE *out) {
  // Installed before the worker starts, so that a stop request finds the handler in place from the
  // job's first moment.
  os_on_stop_request(on_interrupt);

  mcard_job job;
  job.folder = opt.out;
  job.copy_folder = opt.copy_out;
  job.select = opt.select;
  job.new_only = opt.new_only;
  job.wait_seconds = opt.wait_seconds;
  job.digest = opt.hash;
  job.clock = opt.clock;
  job.verify = opt.verify;
  job.report = opt.report;
  job.program = std::string("mcard ") + MCARD_VERSION;
  job.split_minutes = opt.split_minutes;
  job.clip = opt.clip;
  job.cancel = &g_cancel;
  // The job holds plain pointers to this and to g_cancel. Both must outlive the worker, which is
  // why the function joins it before any return.
  mcard_job_progress progress;
  job.progress = &progress;
  // The worker fills this without taking the lock. This thread must not read it until the join;
  // while the job runs, it reads only progress.
  mcard_result result{};
  std::mutex lock;
  std::condition_variable ended;
  bool finished = false;
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] {
    mcard_export(job, &result);
    // finished changes under the lock that the waiting side holds while it tests it. Otherwise the
    // change could fall between that test and the wait, and the notification would be missed.
    std::lock_guard<std::mutex> hold(lock);
    finished = true;
    ended.notify_all();
  });
  // The bar moves the cursor with control codes, which would only clutter a log file.
  const bool terminal = os_stderr_is_terminal();
  bool drawn = false;
  bool said_waiting = false;
  for (;;) {
    {
      // The bar is redrawn five times a second; the end is seen at once.
      std::unique_lock<std::mutex> hold(lock);
      // Tests finished before waiting, so a job that has already ended leaves the loop at once;
      // after 200 ms without an end it returns false. The inner block releases the lock before
      // anything is drawn, so slow terminal output does not hold up the worker's last step.
      if (ended.wait_for(hold, std::chrono::milliseconds(200), [&] { return finished; })) break;
    }
    const mcard_progress p = progress.get();
    // Said once per run, because said_waiting is not reset. A value of 2 names the copy's folder,
    // any other value except 0 the main one.
    if (p.waiting != 0 && !said_waiting) {
      fprintf(stderr, "mcard: Waiting for another export into %s\u2026\n",
              text_printable(p.waiting == 2 ? opt.copy_out : opt.out).c_str());
      said_waiting = true;
    }
    if (terminal && p.state == MCARD_STATE_EXPORTING) {
      draw_bar(p, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      drawn = true;
    }
  }
  worker.join();
  // Erases the bar, which has no newline of its own, so the messages below start on an empty line.
  if (drawn) fputs("\r\033[K", stderr);

  print_notes(result.cards_note);
  // The two cases that have exit codes of their own come first. main reports a missing card itself
  // for a dry run and for list, but not for an export, so it is said here.
  if (result.outcome == MCARD_OUTCOME_NO_CARD) {
    no_card(opt);
    return kNoCard;
  }
  if (result.camera_unknown) {
    fprintf(stderr, "mcard: %s\n", result.reason.c_str());
    return kUsage;
  }
  // A job refused or stopped before it touched the folder has no summary:
  // its one sentence says why.
  bool touched = result.files_adopted + result.temps_removed + result.files_written + result.snapshots_written != 0;
  // A camera that was started counts even when it gave no file, so that its failures are shown in
  // the full summary.
  for (const mcard_camera_result &c : result.cameras) touched = touched || c.started;
  // A job that is done goes on to the summary even if it wrote nothing, as that is where "Nothing
  // to export" and "Nothing selected" are printed.
  if (result.outcome != MCARD_OUTCOME_DONE && !touched) {
    // A stop the user asked for is told on the normal output, a refusal on stderr; the exit code
    // is 1 for both.
    if (result.outcome == MCARD_OUTCOME_CANCELLED) {
      fprintf(out, "%s\n", result.reason.empty() ? "Stopped before anything was written." : result.reason.c_str());
    } else {
      fprintf(stderr, "mcard: %s\n", result.reason.empty() ? "The export did not start." : result.reason.c_str());
    }
    return kFailed;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  print_summary(out, opt, result, seconds);
  if (result.outcome == MCARD_OUTCOME_FAILED || result.outcome == MCARD_OUTCOME_CARD_REMOVED) {
    // The summary names the files; the log is --verbose here.
    const bool files = result.reason == MCARD_FILES_FAILED_TEXT;
    // Decides whether read-back mismatches are the only trouble. In each folder verify_failed is
    // compared with the sum of all its failure counts, itself included, so they are equal only
    // when the others are 0: 2 mismatches and 1 failed write give 2 against 3.
    bool only_copies = true;
    uint32_t mismatched = 0;
    std::vector<const mcard_result *> folders{&result};
    for (const mcard_result &c : result.copy) folders.push_back(&c);
    for (const mcard_result *f : folders) {
      mismatched += f->verify_failed;
      only_copies = only_copies && f->verify_failed == f->files_failed + f->folders_failed + f->writes_failed +
                                                           f->renames_failed + f->manifest_failed + f->verify_failed +
                                                           f->report_failed &&
                    f->disk_full == 0;
    }
    // A folder without failures passes the comparison too, 0 being equal to 0, so at least one
    // mismatch is required as well.
    only_copies = only_copies && mismatched != 0;
    // The two fixed sentences stand in for the reason only when it is the general text about
    // failed files. A more exact reason is printed as it is.
    fprintf(stderr, "mcard: %s\n",
            files && only_copies ? "Some files on the disk differ from what was written; the summary says which."
            : files ? "Some files could not be written; the summary says which."
                  : result.reason.empty() ? "The export did not finish." : result.reason.c_str());
    return kFailed;
  }
  // A job stopped part-way gets here too: it has had its summary, and still returns kFailed.
  return result.outcome == MCARD_OUTCOME_DONE ? kOk : kFailed;
}

// A search that fails counts as no card, so a script gets a 0 or a 1 in either case. mcard_list
// returns 1 for such a failure instead.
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
  // kOk is 0 and must end the run as well, since --help and --version have already printed their
  // answer.
  if (parsed >= 0) return parsed;

  // The paths are named before a command runs, because the commands that use cards begin by
  // searching for them. The limit counts the first and the last letter, hence the + 1.
  if (!opt.cards.empty() && os_volume_name_cards(opt.cards.data(), static_cast<int>(opt.cards.size())) != 0) {
    return usage_error("Too many --card paths (at most " +
                       std::to_string(OS_VOLUME_LAST_LETTER - OS_VOLUME_FIRST_LETTER + 1) + ").");
  }
  // list, check and a dry run only look: they never write to the card.
  os_volume_set_read_only(opt.read_only || opt.command != "export" || opt.dry_run ? 1 : 0);

  // The commands print what a script reads, and their own messages on
  // stderr; the engine's log (when no log file is configured) goes to stderr
  // only with --verbose, so that it neither mixes with the output nor
  // repeats the messages.
  FILE *out = os_take_stdout(opt.verbose);
  if (out == nullptr) {
    perror("mcard: standard output");
    return kFailed;
  }
  int rc = kOk;
  if (opt.command == "export" && opt.dry_run) {
    // Only the folder and the choices that shape the plan are set. Digest, read-back, report,
    // cancel flag and progress are left alone because nothing is written, and the copy folder goes
    // straight to the printer.
    mcard_job job;
    job.folder = opt.out;
    job.select = opt.select;
    job.new_only = opt.new_only;
    job.split_minutes = opt.split_minutes;
    job.clip = opt.clip;
    mcard_preview preview;
    mcard_export_preview(job, &preview);
    print_notes(preview.cards_note);
    // With an unknown camera no preview is printed, so the output stays empty and the reason goes
    // to stderr.
    rc = preview.camera_unknown ? kUsage
                                : mcard_print_preview(out, opt.json, opt.new_only, preview, opt.out, opt.copy_out);
    if (preview.camera_unknown) fprintf(stderr, "mcard: %s\n", preview.reason.c_str());
    if (rc == kNoCard) no_card(opt);
  } else if (opt.command == "export") {
    rc = run_export(opt, out);
  } else if (opt.command == "verify") {
    rc = opt.sums ? mcard_print_sums(out, opt.out, opt.sums_algorithm) : mcard_print_verify(out, opt.json, opt.out);
  } else {
    std::string notes;
    // Only mcard_list fills notes. After check it is empty and print_notes prints nothing.
    rc = opt.command == "check" ? run_check(out) : mcard_list(out, opt.json, opt.select, &notes);
    print_notes(notes);
    // check has already answered with its 0, so the sentence is for list alone.
    if (opt.command == "list" && rc == kNoCard) no_card(opt);
  }
  // Buffered output may reach its target only now, so a full disk can show up here first. That
  // failure replaces rc, or a script would take a cut-off listing for a whole one.
  if (fclose(out) != 0) return kFailed;
  return rc;
}
