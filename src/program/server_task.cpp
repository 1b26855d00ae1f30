// The server task: the web console's HTTP server.
#include "program/server_task.hpp"

#include "server/routes.hpp"

namespace mm::program {

void RunServerTask() { server::RunServer(); }

}  // namespace mm::program
