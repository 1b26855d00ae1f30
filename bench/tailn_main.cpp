// Times Tailn on a given file: `tailn [--runs R] [--print] FILE [N]` calls Tailn(FILE, N) (N 50 by
// default) R times and writes the fastest and the median time to standard error; with --print,
// the lines themselves go to standard output, each followed by a line feed, as `tail -n N` writes
// them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tailn.hpp"

namespace {

int usage() {
  std::fputs("usage: tailn [--runs R] [--print] FILE [N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  bool print = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--print") {
      print = true;
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.empty() || positional.size() > 2 || runs < 1) return usage();
  const std::string& file = positional[0];
  const int n = positional.size() == 2 ? std::atoi(positional[1].c_str()) : 50;

  std::vector<double> micros;
  std::vector<std::string> lines;
  for (int run = 0; run < runs; ++run) {
    const auto begun = std::chrono::steady_clock::now();
    auto result = mm::tools::Tailn(file, n);
    const auto took = std::chrono::steady_clock::now() - begun;
    if (!result.ok()) {
      std::fprintf(stderr, "tailn: %s\n", result.error().message().c_str());
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    lines = std::move(result).value();
  }
  if (print) {
    for (const auto& line : lines) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    }
  }
  std::sort(micros.begin(), micros.end());
  std::fprintf(stderr, "Tailn(%s, %d): %zu lines; fastest %.1f us, median %.1f us over %d run(s)\n",
               file.c_str(), n, lines.size(), micros.front(), micros[micros.size() / 2], runs);
  return 0;
}
