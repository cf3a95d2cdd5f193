// velto verify STORE: opens every sealed record of a store (signal records,
// device keys, prekeys) with the key of a passphrase, through the session
// store's own code (SessionEngine::check_sealed_records), and names
// each record that does not open. A file store is read as the other
// inspecting commands read it (in-memory copies of its files, no lock); a
// server store over a read-only session.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/wipe.h"
#include "session/session_engine.h"
#include "session/store_backend.h"
#include "velto/commands.h"
#include "velto/page_file_view.h"
#include "velto/text_escape.h"

namespace velto {

namespace {

using session_engine::StoreBackend;

std::string quoted(const std::string& s) {
  std::string out(1, '"');
  out += printable(s);
  out += '"';
  return out;
}

// Reads a line from the terminal with echo off; nullopt at end of input.
std::optional<std::string> read_hidden(const std::string& prompt) {
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  termios old{};
  const bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool got = false;
  for (char c; ::read(STDIN_FILENO, &c, 1) == 1;) {
    got = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (tty) (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::fputs("\n", stderr);
  if (!got) return std::nullopt;
  return line;
}

}  // namespace

std::optional<std::string> verify_passphrase(const std::string& store, Output& o) {
  if (const char* env = std::getenv("VELTO_PASSPHRASE")) return std::string(env);
  if (::isatty(STDIN_FILENO)) {
    auto p = read_hidden("Passphrase for " + printable(store) + ": ");
    if (p) return p;
  }
  o.err +=
      "velto verify: no passphrase: set VELTO_PASSPHRASE, or run velto verify on a terminal to "
      "be asked for it (it is never taken from the command line)\n";
  return std::nullopt;
}

int run_verify(const std::string& store, std::string passphrase, Output& o) {
  const std::string name =
      session_engine::StoreLocation(store).on_server() ? "the server store" : printable(store);
  auto backend = open_for_reading(session_engine::StoreLocation(store));
  if (!backend.ok()) {
    base::secure_wipe(passphrase);
    o.err += "velto verify: " + name + ": " + backend.error() + "\n";
    return kExitFault;
  }
  auto checked = session_engine::SessionEngine::check_sealed_records(**backend, passphrase);
  base::secure_wipe(passphrase);
  if (!checked.ok()) {
    o.err += "velto verify: " + name + ": " + checked.error().to_string() + "\n";
    return kExitFault;
  }
  const session_engine::SealedRecordCheck& c = *checked;
  if (c.wrong_passphrase) {
    o.err += c.key_checked ? std::string(
                                 "velto verify: Wrong passphrase for this store: its key "
                                 "check does not open with it\n")
                           : "velto verify: Wrong passphrase for this store: none of its " +
                                 std::to_string(c.records()) + " sealed records opens with it\n";
    return kExitFault;
  }
  o.out += "sealed records of " + name + " (table: rows, sealed records, opened):\n";
  for (const auto& t : c.tables)
    o.out += "  " + t.table + " " + std::to_string(t.rows) + " rows, " + std::to_string(t.records) +
             " sealed, " + std::to_string(t.opened) + " opened\n";
  for (const auto& f : c.failures)
    o.err += "velto verify: " + f.table + ": account " + quoted(f.account_id) + ", " +
             f.subject_kind + " " + quoted(f.subject) + " (" + f.column +
             "): " + (f.malformed ? "malformed" : "fails authentication") + " (" +
             printable(f.detail) + ")\n";
  if (!c.failures.empty()) {
    o.err += "velto verify: " + std::to_string(c.failures.size()) + " of " +
             std::to_string(c.records()) + " sealed records do not open\n";
    return kExitFault;
  }
  o.out += "every sealed record opens\n";
  return kExitOk;
}

}  // namespace velto
