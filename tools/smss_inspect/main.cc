// smss_inspect: shows what the card store reader makes of a card image or
// block device: the store information, every cluster in use and its
// segments.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "tools/smss_inspect/image_device.h"
#include "tools/smss_inspect/inspection.h"

namespace {

const char k_usage[] =
    "usage: smss_inspect IMAGE [--json] [--repair]\n"
    "\n"
    "Shows what the card store reader makes of IMAGE (a card image file or a\n"
    "card's block device): the store information, every cluster in use with\n"
    "its owner id, and the segments of each; which clusters loading repairs\n"
    "and which could not be loaded, with the reason.\n"
    "\n"
    "  --json    print one JSON object instead of text\n"
    "  --repair  write the reader's repairs of stale or broken cluster\n"
    "            summaries to IMAGE. Without it IMAGE is opened read-only and\n"
    "            the repairs go to an in-memory overlay that the rest of the\n"
    "            run reads back, so the output shows the repaired card while\n"
    "            IMAGE stays untouched.\n"
    "\n"
    "The reader's diagnostics go to standard error (see the printf_ex\n"
    "variables). Exit status: 0 a valid store was shown, 1 IMAGE could not be\n"
    "read or holds no valid store, 2 usage error.\n";

// The log writes to standard output; the report keeps it for itself.
FILE *report_stream() {
  FILE *f = os_take_stdout(true);
  return f != nullptr ? f : stdout;
}

}  // namespace

int main(int argc, char **argv) {
  std::string path;
  bool json = false, repair = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--repair") {
      repair = true;
    } else if (a == "-h" || a == "--help") {
      fputs(k_usage, stdout);
      return 0;
    } else if (!a.empty() && a[0] != '-' && path.empty()) {
      path = a;
    } else {
      fprintf(stderr, "smss_inspect: unexpected argument '%s'\n\n%s", a.c_str(), k_usage);
      return 2;
    }
  }
  if (path.empty()) {
    fputs(k_usage, stderr);
    return 2;
  }
  image_device image;
  if (image.open(path, repair) != 0) {
    fprintf(stderr, "smss_inspect: cannot open %s%s: %s\n", path.c_str(), repair ? " for writing" : "",
            strerror(errno));
    return 1;
  }
  FILE *out = report_stream();
  // As the export engine sets it up: a 2048-entry index window per reader,
  // one info entry cached per 128 MiB of card.
  smss_ctrl ctrl = image.ctrl(0, 2048, static_cast<uint32_t>(image.size() / 134217728) + 3);
  inspection in;
  if (inspect(&ctrl, &in) != 0) {
    fprintf(stderr, "smss_inspect: out of memory\n");
    return 1;
  }
  in.device_writes = image.writes();
  in.writes_kept = repair;
  if (json) {
    print_json(out, in);
  } else {
    print_text(out, in);
  }
  fflush(out);
  if (image.write_errors() != 0) fprintf(stderr, "smss_inspect: %llu repair writes failed\n",
                                         static_cast<unsigned long long>(image.write_errors()));
  return in.info.state == 0 ? 0 : 1;
}
