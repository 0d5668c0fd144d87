/*
 * Puts a thin layer over the platform's thread start and monotonic clock; a null routine is
 * refused before any thread is started, and both failures are logged.
 */
#include "core/mthread.h"

#include <cerrno>
#include <cstring>

#include "core/printf_ex.h"
#include "platform/os.h"

PRINTF_EX_MODULE(g_px, "lib.mlib.mcore.mthread");

uint64_t mthread_create(mthread_routine routine, void *data) {
  // %p takes a void pointer, so the function pointer is converted for the messages.
  void *const routine_p = reinterpret_cast<void *>(routine);
  if (routine == nullptr) {
    PX_CORE(g_px, PX_ERR, "mthread", "err:mthread_create(routine[%p], data[%p]) failed with invalid param. %s:%d\r\n",
            routine_p, data);
    return 0;
  }
  const uint64_t id = os_thread_start(routine, data);
  if (id == 0) {
    PX_CORE(g_px, PX_ERR, "mthread",
            "err:mthread_create(routine[%p], data[%p]) failed when CreateThread() with syserr[%s]. %s:%d\r\n",
            routine_p, data, strerror(errno));
  }
  return id;
}

uint64_t time_tick_ms() { return os_monotonic_ms(); }
