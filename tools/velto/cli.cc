/*
 * Turns an argument list into the run of one command and an exit status. run_cli looks the command
 * name up to find its help text, and a name without one is refused there. The rest of the list is
 * then split into options and positionals and their number checked, so that the dispatch after it
 * may index them freely. The dispatch runs from special to general: commands that open their store
 * themselves, then stores on a server, then commands that work on file bytes read once. Reports
 * and complaints gather in the caller's Output; nothing here prints.
 */
#include "velto/cli.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/open/open_store.h"

namespace velto {

namespace {

// Goes to `out` when help is asked for, and to `err` behind the complaint when the command is
// absent or unknown. A new command needs a row here, a help text of its own, an entry in run_cli's
// lookup and a branch in run_command before its last return.
constexpr const char* kMainHelp =
    "velto: inspects the files of a store without changing them.\n"
    "\n"
    "usage: velto COMMAND [OPTIONS] STORE [SQL]\n"
    "       velto copy SRC DST\n"
    "       velto rekey STORE\n"
    "\n"
    "STORE is the path of the store's page file; its log is the file beside it\n"
    "(store.db -> store.db.wal, store -> store.wal). Both files are only ever\n"
    "opened read-only, except by salvage and rekey.\n"
    "\n"
    "A store that is open in a process can still be read (info, check, sql, wal\n"
    "take no lock): velto sees the files as they stand on disk at that moment,\n"
    "that is every commit the process has acknowledged, but records it holds in\n"
    "memory (unflushed puts) not at all, and a checkpoint under way may show as\n"
    "a staged snapshot or a log that changes between two runs.\n"
    "\n"
    "commands:\n"
    "  info STORE           page size and count, snapshot size and sealing, tables\n"
    "                       with live rows, indexes, log records by kind\n"
    "  check STORE          verifies every page, the snapshot and every log frame;\n"
    "                       exit status 0 only when all is sound\n"
    "  sql STORE \"SELECT...\" runs SELECT statements over the store loaded in memory\n"
    "  wal STORE            lists the log's records\n"
    "  salvage STORE        makes a store whose log is damaged openable, keeping\n"
    "                       the records before the damage (writes; see its help)\n"
    "  copy SRC DST         copies a closed store's rows to a new store (see its help)\n"
    "  verify STORE         opens every sealed record with the passphrase (from\n"
    "                       VELTO_PASSPHRASE, or asked on the terminal)\n"
    "  rekey STORE          changes the store's passphrase (writes; see its help)\n"
    "\n"
    "info, sql and verify also take a store on a server: a postgresql:// or postgres://\n"
    "URL, read over a read-only session.\n"
    "\n"
    "Run `velto COMMAND --help` for the details of a command.\n"
    "Exit status: 0 success, 1 a damaged or unreadable store or a failed query,\n"
    "2 a usage error or a refused statement.\n";

// Describes the report for a store file. A server URL is also accepted by info, but run_command
// sends it to run_server_info, which has no pages or log to describe.
constexpr const char* kInfoHelp =
    "usage: velto info STORE\n"
    "\n"
    "Prints the page size, the page count, the size of the catalog snapshot in\n"
    "bytes and whether it is sealed (a snapshot that is not JSON text starting\n"
    "with '{'), the tables of the snapshot with their live rows (the row versions\n"
    "a new transaction sees), the indexes (name, table, columns, unique), and the\n"
    "log: its size, its records by kind (Begin, Sql, Commit, Rollback,\n"
    "Checkpoint) and the committed transactions the next open replays over the\n"
    "snapshot. A sealed snapshot's tables cannot be listed without the key.\n"
    "\n"
    "Exit status 1 when a part of the store cannot be read (the rest is shown).\n";

// Frame indexes counted from 0 agree with LogFrame's index, which scan_log assigns. The quoted
// damage message comes from db_engine::log_damaged, so a change of its wording has to be carried
// over here and into the salvage help.
constexpr const char* kCheckHelp =
    "usage: velto check STORE\n"
    "\n"
    "Verifies the page file's header, the id and CRC-32 of every page, that the\n"
    "snapshot's pages are all there and that it parses as a catalog (a sealed\n"
    "snapshot cannot be parsed without the key and is only measured), and every\n"
    "log frame: its length, its CRC-32, its record JSON, increasing sequence\n"
    "numbers and readable statement parameters.\n"
    "\n"
    "The first fault is named with its place: a page number and byte offset with\n"
    "the expected and actual id or checksum, or a log frame index (counted from\n"
    "0) and its byte offset. A damaged log frame with intact records behind it is\n"
    "reported as the engine refuses it (\"Log is damaged at offset N: M later\n"
    "records are intact\"; see velto salvage); a damaged last frame is a torn\n"
    "tail, which open ignores, and is reported as such. A staging area left at the end of the page "
    "file by\n"
    "an interrupted checkpoint is reported, not counted as a fault.\n"
    "\n"
    "Exit status: 0 when all is sound, 1 at the first fault.\n";

// The two kinds of damage named first are those for which scan_log sets fault_blocks_open; a torn
// last frame leaves it false, which is why such a log counts as sound here.
constexpr const char* kSalvageHelp =
    "usage: velto salvage STORE\n"
    "\n"
    "For a store that does not open because its log is damaged (\"Log is damaged\n"
    "at offset N: M later records are intact\", or a record whose checksum\n"
    "matches but which does not parse). Salvage takes the store's lock (a store\n"
    "open in a process is refused), moves the log aside as STORE's log name +\n"
    "\".damaged\" (or \".damaged.1\", ... when that exists), writes the intact\n"
    "records that precede the damage as the new log, then opens the store, which\n"
    "replays them into the page file, and checkpoints. The commits after the\n"
    "damage are not replayed: they stay, as they were, in the damaged log. A\n"
    "sealed snapshot cannot be loaded without its key: the store's next open\n"
    "then replays the new log.\n"
    "\n"
    "A store whose log is sound (a torn last frame included: open ignores it) is\n"
    "left alone. Exit status 0 when the store opens afterwards, 1 otherwise.\n";

// The promise of refusal before the store is read is kept by run_command, which calls
// check_select_only ahead of every read. Moving that call would make this text untrue.
constexpr const char* kSqlHelp =
    "usage: velto sql [--json] STORE \"SELECT ...\"\n"
    "\n"
    "Loads the snapshot and replays the committed log over copies of the files\n"
    "held in memory, then runs the text, which may hold several SELECT\n"
    "statements separated by ';' (the rows of the last are printed). A text\n"
    "holding any other statement, or one that does not parse, is refused with\n"
    "exit status 2 before the store is read.\n"
    "\n"
    "Output: an aligned table with a header line, NULL for null, blobs as\n"
    "x'hex' (lower-case), control characters in text escaped.\n"
    "  --json   a JSON array with one object per row, the column labels as member\n"
    "           names (a repeated label gets _2, _3, ...), blobs as Base64 strings\n"
    "           (standard alphabet, padded), JSON values embedded as they are.\n"
    "\n"
    "Exit status 1 when the store cannot be loaded (a sealed snapshot needs its\n"
    "key) or the query fails.\n";

// Checkpoint records belong to no transaction, so record_txn gives nullopt for them and there is
// no id to list.
constexpr const char* kWalHelp =
    "usage: velto wal STORE\n"
    "\n"
    "Lists the log's records in file order: lsn, kind, transaction id, and for Sql\n"
    "records the SQL text and, on the next line, its parameters as JSON. Control\n"
    "characters in the SQL text are escaped.\n"
    "\n"
    "Exit status 1 when the log holds a damaged frame (the records before it are\n"
    "listed and the fault is named).\n";

// The tables counted are those of kSchemaTables. The key parameters are copied as well, but
// run_copy leaves them out of its row counts. Status 2 stands for a refusal; a store that cannot
// be opened or a copy that fails gives 1.
constexpr const char* kCopyHelp =
    "usage: velto copy SRC DST\n"
    "\n"
    "Copies every row of the store's nine tables from SRC to DST, each a store\n"
    "path or a postgresql:// URL, in either direction. Rows go as they are:\n"
    "sealed records are copied without being unsealed, so the copy opens with\n"
    "the original's passphrase. SRC is only read. DST gets the schema and all\n"
    "rows in one transaction; a DST that already holds accounts is refused\n"
    "(exit status 2).\n"
    "\n"
    "A SRC file is read under the store's lock: a store that a process has open\n"
    "is refused (exit status 2). Copy a running store with the online backup,\n"
    "sessionBackupAsync(handle, destination), in the process that holds it; the\n"
    "backup is a store, which velto copy then takes anywhere. A SRC on a server\n"
    "is read in one snapshot (one repeatable-read transaction), so the copy is\n"
    "consistent while other handles write; their unflushed records are not in it.\n";

// The missing passphrase that gives status 2 is found in run_command, before run_verify is called;
// the other statuses are run_verify's own.
constexpr const char* kVerifyHelp =
    "usage: velto verify STORE\n"
    "\n"
    "Opens every sealed record of the store (signal records, both keys of each\n"
    "device, prekeys) with the key of the store's passphrase, read from the\n"
    "environment variable VELTO_PASSPHRASE, or asked for on the terminal without\n"
    "echo when it is unset; it is never taken from the command line. Prints the\n"
    "rows, sealed records and opened records per table.\n"
    "\n"
    "Each record that does not open is named on stderr: its table, account, and\n"
    "peer, device or prekey, and whether it fails authentication (damaged, or\n"
    "sealed under another key) or is malformed (too short to be sealed). When no\n"
    "record opens at all, the passphrase is wrong: that is one error, not a list.\n"
    "A store in use is read as info and sql read it (its files as they stand on\n"
    "disk); STORE may be a postgresql:// URL.\n"
    "\n"
    "Exit status: 0 when every sealed record opens, 1 otherwise, 2 a usage error\n"
    "or no passphrase.\n";

// Unlike verify, rekey is handed just the store's name by run_command, so obtaining both
// passphrases and choosing among the three statuses is left to run_rekey.
constexpr const char* kRekeyHelp =
    "usage: velto rekey STORE\n"
    "\n"
    "Changes the passphrase of STORE (a path or a postgresql:// URL) and brings a\n"
    "store of the earlier format, whose master key is an unsalted hash of the\n"
    "passphrase, to the salted one: a new random salt, Argon2id with the store's\n"
    "memory and pass counts (the defaults, 64 MiB and 2 passes, for an earlier\n"
    "store), a new key check, and every sealed record sealed again and bound to\n"
    "its place, all in one transaction. A crash at any point leaves the store\n"
    "opening with exactly one of the two passphrases.\n"
    "\n"
    "The current passphrase comes from VELTO_PASSPHRASE and the new one from\n"
    "VELTO_NEW_PASSPHRASE; when a variable is not set and a terminal is\n"
    "attached, it is asked for there without echo (the new one twice). They\n"
    "are never taken from the command line.\n"
    "\n"
    "A file store is locked first: a store open in a process is refused. On a\n"
    "server every account is claimed first: an account another handle holds\n"
    "refuses the rekey. A wrong current passphrase, or a record that does not\n"
    "open under it, changes nothing. Exit status 0 when the store was rekeyed,\n"
    "1 when it was not, 2 when a passphrase could not be had.\n";

// Returns the status as well as writing the message, so a caller can end with `return usage(...)`.
// The help text is appended as it stands and must bring its own final newline.
int usage(Output& o, const std::string& problem, const char* help) {
  o.err += "velto: " + problem + "\n\n" + help;
  return kExitUsage;
}

// Matches the whole argument: `-help` is not a request for help and ends as an unknown option.
bool is_help(std::string_view a) {
  return a == "--help" || a == "-h";
}

// The arguments after a command's name.
struct CommandArgs {
  // In the order given, with options taken out: the store, then the SQL text for sql; source, then
  // destination for copy.
  std::vector<std::string> positional;
  // Keeps its defaults for commands other than sql, since --json is an unknown option to them.
  SqlOptions sql;
};

// Reads the options and positionals after the command name into `out`.
// Returns an exit status when the command ends here (its help asked for, or
// a usage error), nullopt when it is to run.
std::optional<int> read_command_args(const std::vector<std::string>& args, const std::string& cmd,
                                     const char* help, CommandArgs& out, Output& o) {
  // Set by the first `--`, after which each argument is positional, whatever it looks like. `velto
  // info -- -x.db` thus reads a store named -x.db, and a second `--` would itself be a positional.
  bool options_done = false;
  // Starts at 1 because args[0] is the command's name.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && is_help(a)) {
      // The scan runs left to right and stops here, so `velto info --help --bogus` prints the help
      // with status 0, while `velto info --bogus --help` is a usage error.
      o.out += help;
      return kExitOk;
    } else if (!options_done && cmd == "sql" && a == "--json") {
      out.sql.json = true;
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      // A lone `-` is too short to get here and counts as a positional. A SQL text that opens with
      // a `--` comment does get here, and needs a separate `--` argument before it.
      return usage(o, "unknown option '" + a + "' for " + cmd, help);
    } else {
      out.positional.push_back(a);
    }
  }
  // The || binds tighter than the ?:, so this reads (sql or copy) ? 2 : 1.
  const size_t want = cmd == "sql" || cmd == "copy" ? 2 : 1;
  // Too many are refused like too few, which is what lets run_command use positional[1] for sql
  // and copy unchecked. `velto copy a.db` gives "copy takes a source and a destination, 1 given".
  if (out.positional.size() != want)
    return usage(o,
                 cmd + " takes " +
                     (cmd == "copy" ? "a source and a destination"
                      : want == 2   ? "a store path and a SQL text"
                                    : "one store path") +
                     ", " + std::to_string(out.positional.size()) + " given",
                 help);
  return std::nullopt;
}

// Runs a command whose arguments read well.
int run_command(const std::string& cmd, const CommandArgs& a, const char* help, Output& o) {
  const std::vector<std::string>& positional = a.positional;
  // A refused statement is refused before the store is read.
  if (cmd == "sql") {
    // Any status but kExitOk ends the command; the complaint has gone to `o` by then. This covers
    // server stores too, as it comes before the branch for them.
    if (int rc = check_select_only(positional[1], o); rc != kExitOk) return rc;
  }
  // Has to precede the server test below, which looks at the first name alone: either end of a
  // copy may be a file or a URL. run_copy also takes the source's lock before reading it, so the
  // files must not be read here.
  if (cmd == "copy") return run_copy(positional[0], positional[1], o);
  if (cmd == "verify") {
    std::optional<std::string> passphrase = verify_passphrase(positional[0], o);
    // verify_passphrase has put the reason in o.err, so the status is all that is left to give.
    if (!passphrase) return kExitUsage;
    return run_verify(positional[0], std::move(*passphrase), o);
  }
  if (cmd == "rekey") return run_rekey(positional[0], o);
  // Of the commands still possible here, info and sql have a server form. check, wal and salvage
  // work on a page file and a log, and are refused with status 2 before anything is opened.
  if (session_engine::StoreLocation(positional[0]).on_server()) {
    if (cmd == "info") return run_server_info(positional[0], o);
    if (cmd == "sql") return run_server_sql(positional[0], positional[1], a.sql, o);
    return usage(o, cmd + " works on store files only", help);
  }
  // One read serves whichever command follows, so they share this error path and its message names
  // the command.
  auto files = read_store_files(positional[0]);
  if (!files.ok()) {
    o.err += "velto " + cmd + ": " + files.error() + "\n";
    return kExitFault;
  }
  if (cmd == "info") return run_info(files.value(), o);
  if (cmd == "check") return run_check(files.value(), o);
  if (cmd == "wal") return run_wal(files.value(), o);
  if (cmd == "salvage") return run_salvage(files.value(), o);
  // Just sql is left: run_cli let through eight names and the other seven have returned. A new
  // command without a branch above would land here and index a second positional it may not have.
  return run_sql(files.value(), positional[1], a.sql, o);
}

}  // namespace

// Calls itself at most once, to turn `velto help sql` into `velto sql --help`.
int run_cli(const std::vector<std::string>& args, Output& o) {
  if (args.empty()) return usage(o, "no command given", kMainHelp);
  const std::string& cmd = args[0];
  if (is_help(cmd) || cmd == "help") {
    // The is_help test keeps `velto --help --help` from being rewritten into itself without end.
    // An unknown name, as in `velto help bogus`, fails in the inner call with status 2.
    if (args.size() > 1 && !is_help(args[1])) {
      std::vector<std::string> sub{args[1], "--help"};
      return run_cli(sub, o);
    }
    o.out += kMainHelp;
    return kExitOk;
  }
  // Doubles as the list of known commands: nullptr means the name is none of them.
  const char* help = cmd == "info"      ? kInfoHelp
                     : cmd == "check"   ? kCheckHelp
                     : cmd == "sql"     ? kSqlHelp
                     : cmd == "wal"     ? kWalHelp
                     : cmd == "salvage" ? kSalvageHelp
                     : cmd == "copy"    ? kCopyHelp
                     : cmd == "verify"  ? kVerifyHelp
                     : cmd == "rekey"   ? kRekeyHelp
                                        : nullptr;
  if (!help) return usage(o, "unknown command '" + cmd + "'", kMainHelp);

  CommandArgs parsed;
  // A value here means the command has ended, possibly with success: asking for help yields
  // kExitOk, so the test is for presence, not for a nonzero status.
  if (auto rc = read_command_args(args, cmd, help, parsed, o)) return *rc;
  return run_command(cmd, parsed, help, o);
}

}  // namespace velto
