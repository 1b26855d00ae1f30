// Thread scheduling hints.
#pragma once

namespace mm::platform {

// Lowers the calling thread's scheduling priority for the rest of its life, so that any thread
// of normal priority that becomes runnable takes the processor from it. Meant for threads that
// only compute: programs started from such a thread would inherit the priority. Best effort: a
// refusal by the system is ignored.
void LowerCurrentThreadPriority();

}  // namespace mm::platform
