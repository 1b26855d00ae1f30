// Thread scheduling hints.
#pragma once

namespace mm::platform {

// Lowers the calling thread's scheduling priority for the rest of its life, so that threads of
// normal priority that become runnable take the processor first, without starving it on a busy
// host. Meant for threads that only compute: programs started from such a thread would inherit
// the priority. Best effort: a refusal by the system is ignored.
void LowerCurrentThreadPriority();

}  // namespace mm::platform
