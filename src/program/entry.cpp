#include "program/entry.hpp"
namespace mm::program { int Main(int, char**) { return 0; } }
