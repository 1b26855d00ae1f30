// The server task that the start task runs and waits for.
#pragma once

namespace mm::program {

// Serves the console until the process ends; returns only when serving has failed.
void RunServerTask();

}  // namespace mm::program
