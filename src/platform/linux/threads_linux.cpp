// Linux: the nice value belongs to a thread (setpriority on its thread id). The lowest nice value
// rather than SCHED_IDLE: the scheduler counts a processor that runs only SCHED_IDLE threads as
// idle and places woken threads there, where they wait for the next tick before they run.
#include "platform/threads.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace mm::platform {

void LowerCurrentThreadPriority() {
  constexpr int kLowestNice = 19;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLowestNice);
}

}  // namespace mm::platform
