// Linux: what a detached child does between fork and exec, shared by the local service manager
// and SpawnDetached. Only async-signal-safe calls: the parent may have many threads.
#pragma once

namespace mm::platform {

// The highest descriptor number to close when close_range is not available. Call before fork.
int MaxDescriptorCount();

// In the forked child: a session of its own, no blocked signal and every signal at its default
// action, standard input, output and error on the null device, every other descriptor closed but
// `keep_fd` (the close-on-exec pipe that reports a failed exec to the parent).
void DetachForExec(int keep_fd, int max_fd);

}  // namespace mm::platform
