/*
 * Routes stop signals to one process-wide handler, writes raw text to stderr, and hands the
 * original stdout to a caller as a private stream while descriptor 1 is pointed elsewhere.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

namespace {

std::atomic<os_stop_handler> g_handler{nullptr};

// Runs in signal context, so the stored handler may use only async-signal-safe calls.
void on_signal(int sig) {
  const os_stop_handler handler = g_handler.load();
  if (handler == nullptr) return;
  handler(sig == SIGINT ? OS_STOP_INTERRUPT : sig == SIGHUP ? OS_STOP_HANGUP : OS_STOP_TERMINATE);
}

}  // namespace

int os_on_stop_request(os_stop_handler handler) {
  // Stored before the signals are hooked, so one that arrives at once already finds its handler.
  g_handler.store(handler);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(sig, &sa, nullptr) != 0) return -1;
  }
  return 0;
}

void os_console_say(const char *text, size_t len) {
  while (len != 0) {
    const ssize_t n = write(STDERR_FILENO, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void os_exit_now(int code) { _exit(code); }

bool os_stderr_is_terminal() { return isatty(STDERR_FILENO) != 0; }

FILE *os_take_stdout(bool rest_to_stderr) {
  // Buffered text has to leave before descriptor 1 changes its target.
  fflush(stdout);
  const int fd = dup(STDOUT_FILENO);
  if (fd < 0) return nullptr;
  const int rest = rest_to_stderr ? STDERR_FILENO : open("/dev/null", O_WRONLY | O_CLOEXEC);
  FILE *own = rest >= 0 && dup2(rest, STDOUT_FILENO) >= 0 ? fdopen(fd, "w") : nullptr;
  if (!rest_to_stderr && rest >= 0) close(rest);
  if (own == nullptr) close(fd);
  return own;
}
