// Process start-up and the command words.
#pragma once

namespace mm::program {

// The process entry: start-up, then a command word or the run. Gives the exit status.
int Main(int argc, char** argv);

}  // namespace mm::program
