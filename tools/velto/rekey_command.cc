// velto rekey STORE: changes a store's passphrase and brings a store of the
// earlier format to the salted one (SessionEngine::rekey). The
// passphrases come from VELTO_PASSPHRASE and VELTO_NEW_PASSPHRASE or, for a
// variable that is not set, from the terminal without echo; never from the
// command line, where other users of the machine could read them.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/wipe.h"
#include "db/storage/file_env.h"
#include "session/open/open_store.h"
#include "session/session_engine.h"
#include "velto/commands.h"
#include "velto/text_escape.h"

namespace velto {

namespace {

// A line read from the terminal with echo off; nullopt without a terminal.
std::optional<std::string> prompt(const char* label) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios saved{};
  const bool is_tty = tcgetattr(fd, &saved) == 0;
  if (!is_tty) {
    ::close(fd);
    return std::nullopt;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  (void)tcsetattr(fd, TCSAFLUSH, &quiet);
  (void)!::write(fd, label, std::char_traits<char>::length(label));
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  (void)tcsetattr(fd, TCSAFLUSH, &saved);
  (void)!::write(fd, "\n", 1);
  ::close(fd);
  return line;
}

// The passphrase in `var`, else one typed at the terminal (twice when
// `confirm`); a message in `problem` when neither gives one.
std::optional<std::string> passphrase(const char* var, const char* label, bool confirm,
                                      std::string& problem) {
  if (const char* v = std::getenv(var)) return std::string(v);
  auto typed = prompt(label);
  if (!typed) {
    problem = std::string(var) + " is not set and no terminal is attached to ask for it";
    return std::nullopt;
  }
  if (confirm) {
    auto again = prompt("Repeat the new passphrase: ");
    const bool same = again && *again == *typed;
    if (again) base::secure_wipe(*again);
    if (!same) {
      base::secure_wipe(*typed);
      problem = "the two new passphrases differ";
      return std::nullopt;
    }
  }
  return typed;
}

std::string format_name(session_engine::KeyFormat f) {
  return f == session_engine::KeyFormat::Salted ? "salted" : "earlier (unsalted)";
}

}  // namespace

int run_rekey(const std::string& store, Output& o) {
  const session_engine::StoreLocation at(store);
  const bool server = at.on_server();
  const std::string shown = server ? "the server store" : printable(store);
  auto fail = [&](const std::string& text) {
    o.err += "velto rekey: " + shown + ": " + text + "\n";
    return kExitFault;
  };
  // A path that holds no store is refused before anything is made there.
  if (!server && !db_engine::FileEnv::posix().exists(store)) return fail("no such store");

  std::string problem;
  auto current = passphrase("VELTO_PASSPHRASE", "Current passphrase: ", false, problem);
  if (!current) {
    o.err += "velto rekey: " + problem + "\n";
    return kExitUsage;
  }
  auto next = passphrase("VELTO_NEW_PASSPHRASE", "New passphrase: ", true, problem);
  if (!next) {
    base::secure_wipe(*current);
    o.err += "velto rekey: " + problem + "\n";
    return kExitUsage;
  }

  auto r = session_engine::rekey_store(at, *current, *next, std::nullopt);
  base::secure_wipe(*current);
  base::secure_wipe(*next);
  if (!r.ok()) return fail(r.error().to_string() + " (nothing was changed)");
  o.out += "rekeyed " + shown + ": " + std::to_string(r->records) +
           (r->records == 1 ? " sealed record" : " sealed records") + " sealed again; format " +
           format_name(r->from) + " -> salted (Argon2id, " +
           std::to_string(r->kdf.memory_bytes >> 20) + " MiB, " + std::to_string(r->kdf.passes) +
           " passes)\n";
  return kExitOk;
}

}  // namespace velto
