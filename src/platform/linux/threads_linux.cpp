// Linux: a thread's nice value is per thread (setpriority on its thread id).
#include "platform/threads.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace mm::platform {

void LowerCurrentThreadPriority() {
  constexpr int kWorkerNice = 19;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
}

}  // namespace mm::platform
