// Thread scheduling hints.
// Platform specific code is in linux/threads_linux.cpp and win/threads_win.cpp.
#pragma once

namespace mm::platform {

// Lowers the calling thread's scheduling priority, so that threads at the normal priority (the
// network threads) get the processors first when both want them. Best effort: failures are ignored.
void LowerCurrentThreadPriority();

}  // namespace mm::platform
