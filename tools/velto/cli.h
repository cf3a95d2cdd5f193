// The command line of velto: `velto COMMAND [OPTIONS] STORE [SQL]`.
// `velto --help` lists the commands, `velto COMMAND --help` describes one.
// An unknown command or option, or a wrong number of arguments, prints a
// usage message to `err` and gives status 2.
#pragma once

#include <string>
#include <vector>

#include "velto/commands.h"

namespace velto {

// `args` excludes the program name.
int run_cli(const std::vector<std::string>& args, Output& o);

}  // namespace velto
