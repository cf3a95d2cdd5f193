// velto: the store inspector's entry point (see cli.h).
#include <cstdio>
#include <string>
#include <vector>

#include "velto/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  velto::Output o;
  int rc = velto::run_cli(args, o);
  std::fwrite(o.out.data(), 1, o.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(o.err.data(), 1, o.err.size(), stderr);
  return rc;
}
