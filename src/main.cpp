// movrik-manage: command words act on the manager's own service; no word runs the console.
#include "program/entry.hpp"

int main(int argc, char** argv) { return mm::program::Main(argc, argv); }
