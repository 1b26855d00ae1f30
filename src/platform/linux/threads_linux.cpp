// Linux: the nice value belongs to a thread (setpriority on its thread id). Nice 10 weighs about a
// tenth of a normal thread: woken threads of normal priority take the processor first, yet on a
// host whose processors are all busy the thread still gets a useful share. SCHED_IDLE is no
// better: the scheduler counts a processor that runs only SCHED_IDLE threads as idle and places
// woken threads there, where they may wait for the next tick.
#include "platform/threads.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace mm::platform {

void LowerCurrentThreadPriority() {
  constexpr int kLowerNice = 10;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLowerNice);
}

}  // namespace mm::platform
