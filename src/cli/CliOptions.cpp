// SPDX-License-Identifier: GPL-3.0-or-later
#include "CliOptions.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <sstream>

#include "ChipTable.h"
#include "ExitCode.h"
#include "RecordsStore.h"
#include "SerialNumber.h"
#include "ServeCommand.h"
#include "StringHelpers.h"

#ifndef ZELMPROG_VERSION
#define ZELMPROG_VERSION "1.0.0"
#endif

const char* const kExitCodeHelp =
    "Exit codes:\n"
    "  0    success\n"
    "  1    usage error (nothing was opened)\n"
    "  2    file error: unreadable, not HEX, bad HEX, too large for the chip\n"
    "  3    port error: missing, cannot be opened, not a terminal, permission\n"
    "       (join the group that owns the port, usually dialout)\n"
    "  4    adapter error: no reply within the bound, hang-up, garbage, a used\n"
    "       count above the chip's flash size\n"
    "  5    chip error: no chip, unknown chip, not the chip asked for with --chip,\n"
    "       a chip that no longer answers \"p\" (taken out after detection)\n"
    "  6    verify difference, blank-check failure, lock mode not taken\n"
    "  7    several boards: some failed (see the table), or all failed for\n"
    "       different reasons\n"
    "  130  stopped by SIGINT or SIGTERM (or SIGHUP), after the exchange under way\n"
    "       and the closing \"w\" and \"r\"\n";

namespace {

// The chip table's names, each after `prefix`, as a list in words.
std::string chipList(const std::string& prefix, const std::string& between,
                     const std::string& beforeLast) {
  std::vector<std::string> names;
  for (const ChipRow& row : kChipTable) names.push_back(prefix + row.name);
  return joinWords(names, between, beforeLast);
}

std::string description() {
  return "zelmprog: programs the flash of " + chipList("AT", ", ", " and ") +
         " microcontrollers\n"
         "through the ZelmProgrammer USB-serial adapter.";
}

// The simulator models the table's chips (a test holds it to them).
std::string footer() {
  return "\nPORT is a name under /dev (ttyUSB0, pts/3), an absolute path (a /dev/serial/by-id\n"
         "name) or " +
         chipList("sim:", ", ", ", ") +
         " (a simulated adapter;\n"
         "sim:CHIP,mute-after=40 arms a fault, any KIND=N of zelm-adapter-sim --fault).\n"
         "Without -P: "
         "$ZELMPROG_PORT, else the only /dev/ttyUSB* or /dev/ttyACM* present.\n"
         "Options may also follow the command and its arguments.\n\n";
}

// "zelmprog: <what>" and the pointer to --help, as a usage error.
ParsedCommandLine usageError(const std::string& what) {
  ParsedCommandLine parsed;
  parsed.exitCode = kExitUsage;
  parsed.err = "zelmprog: " + what + "\nRun 'zelmprog --help' for usage.\n";
  return parsed;
}

// Edits (insert, delete, change, swap of neighbours) from `a` to `b`.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

const Command kCommands[] = {Command::List,       Command::Info,  Command::Erase,  Command::Lock,
                             Command::BlankCheck, Command::Write, Command::Verify, Command::Read};

// "unknown command 'wirte': did you mean write?", or the list when none is close.
ParsedCommandLine unknownCommand(const std::string& word) {
  const std::string suggestion = nearestCommand(word);
  if (!suggestion.empty())
    return usageError("unknown command '" + word + "': did you mean " + suggestion + "?");
  return usageError("unknown command '" + word +
                    "' (list, info, erase, lock, blank-check, write, verify or read)");
}

const CLI::Validator kLockMode(
    [](std::string& value) -> std::string {
      if (value == "2" || value == "3" || value == "4") return {};
      return "lock mode must be 2, 3 or 4, not '" + value + "'";
    },
    "");

// --chip's values: "auto", then the table's chips.
std::string chipChoices(const std::string& between, const std::string& beforeLast) {
  std::vector<std::string> names = chipNames();
  names.insert(names.begin(), "auto");
  return joinWords(names, between, beforeLast);
}

const CLI::Validator kChipName(
    [](std::string& value) -> std::string {
      if (lower(value) == "auto" || !canonicalChipName(value).empty()) return {};
      return "unknown chip '" + value + "' (" + chipChoices(", ", " or ") + ")";
    },
    "");

// A byte as decimal or 0x hex: --fill.
const CLI::Validator kByte(
    [](std::string& value) -> std::string {
      std::uint64_t v = 0;
      if (parseSerialValue(value, v) && v <= 0xFF) return {};
      return "must be a byte, 0 to 255 or 0x00 to 0xFF, not '" + value + "'";
    },
    "");

const CLI::Validator kNumber(
    [](std::string& value) -> std::string {
      std::uint64_t v = 0;
      if (parseSerialValue(value, v)) return {};
      return "must be a number (decimal, or hex after 0x), not '" + value + "'";
    },
    "");

std::uint64_t numberOf(const std::string& text) {
  std::uint64_t v = 0;
  parseSerialValue(text, v);
  return v;
}

}  // namespace

const char* commandName(Command command) {
  switch (command) {
    case Command::List:
      return "list";
    case Command::Info:
      return "info";
    case Command::Erase:
      return "erase";
    case Command::Lock:
      return "lock";
    case Command::BlankCheck:
      return "blank-check";
    case Command::Write:
      return "write";
    case Command::Verify:
      return "verify";
    case Command::Read:
      return "read";
  }
  return "?";
}

std::string nearestCommand(const std::string& word) {
  const std::string w = lower(word);
  // A slip of one key in a short word, two in a longer one; never a guess.
  const std::size_t most = w.size() >= 5 ? 2 : 1;
  std::string best;
  std::size_t bestDistance = most + 1;
  for (Command command : kCommands) {
    const std::string name = commandName(command);
    const std::size_t d = editDistance(w, name);
    if (d < bestDistance && d < name.size()) {
      best = name;
      bestDistance = d;
    }
  }
  return best;
}

bool Invocation::gangRequested() const {
  return ports.size() > 1 || !portsFrom.empty() || allPorts || failFast || !reportFile.empty() ||
         !logDir.empty() || repeat;
}

std::string canonicalChipName(const std::string& name) {
  const ChipRow* row = chipByName(name);
  return row ? row->name : std::string();
}

bool readWritesHex(const Invocation& invocation) {
  if (invocation.format == ImageFormat::Hex) return true;
  if (invocation.format == ImageFormat::Bin) return false;
  const std::string name = lower(invocation.file);
  return endsWith(name, ".hex") || endsWith(name, ".ihx") || endsWith(name, ".ihex");
}

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  Invocation inv;
  std::string chip = "auto", format, lockAfter, lockMode;

  CLI::App app{description(), "zelmprog"};
  app.set_version_flag("--version", "zelmprog " ZELMPROG_VERSION);
  app.require_subcommand(1, 1);
  app.footer(footer() + kExitCodeHelp);
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
  app.get_formatter()->label("SUBCOMMANDS", "COMMANDS");
  app.get_formatter()->label("Subcommands", "Commands");
  app.get_formatter()->label("Positionals", "Arguments");
  app.get_formatter()->label("TEXT", "");
  app.get_formatter()->label("REQUIRED", "");

  CLI::Option* portOption =
      app.add_option("-P,--port", inv.ports, "adapter port; repeat for several boards")
          ->type_name("PORT")
          ->allow_extra_args(false);
  CLI::Option* chipOption = app.add_option("-c,--chip", chip, "the chip expected (default auto)")
                                ->type_name(chipChoices("|", "|"))
                                ->check(kChipName);
  CLI::Option* formatOption =
      app.add_option("--format", format, "file format (default: input by content, output by name)")
          ->type_name("hex|bin")
          ->check(CLI::IsMember({"hex", "bin"}).description(""));
  auto* quiet = app.add_flag("-q,--quiet", "errors only");
  auto* verbose = app.add_flag("-v,--verbose", "every step");
  quiet->excludes(verbose);
  CLI::Option* jsonOption =
      app.add_flag("--json", inv.json, "JSON Lines events on standard output");
  CLI::Option* logOption =
      app.add_option("--log", inv.logFile, "write the activity log to FILE")->type_name("FILE");

  std::string fill, serialAt, serialStep, serialSize;
  const std::string production = "Production";
  CLI::Option* fillOption =
      app.add_option("--fill", fill, "the gaps of a HEX file hold BYTE (default 0xFF)")
          ->type_name("BYTE")
          ->check(kByte)
          ->group(production);
  CLI::Option* serialOption =
      app.add_option("--serial", inv.serial.startText, "write serial numbers from START")
          ->type_name("START")
          ->check(kNumber)
          ->group(production);
  CLI::Option* serialListOption =
      app.add_option("--serial-list", inv.serial.list, "serial numbers from FILE, one a line")
          ->type_name("FILE")
          ->group(production);
  CLI::Option* serialAtOption =
      app.add_option("--serial-at", serialAt, "the serial number's flash address")
          ->type_name("ADDR")
          ->check(kNumber)
          ->group(production);
  CLI::Option* serialSizeOption =
      app.add_option("--serial-size", serialSize, "its size, 1 to 8 bytes (default 4)")
          ->type_name("N")
          ->check(CLI::IsMember({"1", "2", "3", "4", "5", "6", "7", "8"}).description(""))
          ->group(production);
  CLI::Option* serialFormatOption =
      app.add_option("--serial-format", inv.serial.format, "its form in the flash (default le)")
          ->type_name("le|be|bcd|ascii")
          ->check(CLI::IsMember({"le", "be", "bcd", "ascii"}).description(""))
          ->group(production);
  CLI::Option* serialStepOption =
      app.add_option("--serial-step", serialStep, "from one board's number to the next (default 1)")
          ->type_name("K")
          ->check(kNumber)
          ->group(production);
  CLI::Option* serialOverwriteOption = app.add_flag("--serial-overwrite", inv.serial.overwrite,
                                                    "the number may overwrite bytes the file gives")
                                           ->group(production);
  CLI::Option* recordsOption =
      app.add_option("--records", inv.records,
                     "record every board in DB (an SQLite file or a postgresql:// URL)")
          ->type_name("DB")
          ->group(production);
  CLI::Option* productOption =
      app.add_option("--product", inv.product,
                     "serial numbers never repeat within product NAME (default: one product)")
          ->type_name("NAME")
          ->group(production);
  const std::vector<const CLI::Option*> productionOptions = {
      fillOption,         serialOption,     serialListOption,      serialAtOption, serialSizeOption,
      serialFormatOption, serialStepOption, serialOverwriteOption, recordsOption,  productOption};

  const std::string gang = "Several boards";
  const std::vector<const CLI::Option*> gangOptions = {
      app.add_option("--ports-from", inv.portsFrom, "ports from FILE, one a line")
          ->type_name("FILE")
          ->group(gang),
      app.add_flag("--all-ports", inv.allPorts, "every adapter port that list shows")->group(gang),
      app.add_flag("--fail-fast", inv.failFast, "stop the other boards at the first failure")
          ->group(gang),
      app.add_option("--report", inv.reportFile, "the final table as CSV (.jsonl: JSON Lines)")
          ->type_name("FILE")
          ->group(gang),
      app.add_option("--log-dir", inv.logDir, "one log per board in DIR")
          ->type_name("DIR")
          ->group(gang),
      app.add_flag("--repeat", inv.repeat, "program each new board placed, until SIGINT")
          ->group(gang)};

  struct Sub {
    Command command;
    CLI::App* app;
  };
  std::vector<Sub> subs;
  const auto sub = [&](Command command, const char* help) {
    CLI::App* s = app.add_subcommand(commandName(command), help)->group("Commands");
    s->fallthrough();
    subs.push_back({command, s});
    return s;
  };
  sub(Command::List, "list the ports an adapter may be on (sends nothing)");
  sub(Command::Info, "detect the chip: maker, name, flash size, lock mode, signature");
  sub(Command::Erase, "erase the whole flash");
  sub(Command::Lock, "set lock mode MODE and show the mode read back")
      ->add_option("MODE", lockMode, "2, 3 or 4")
      ->type_name("")
      ->required()
      ->check(kLockMode);
  sub(Command::BlankCheck, "read the whole flash; succeeds only if every byte is 0xFF");
  CLI::App* write = sub(Command::Write, "check FILE against the chip, erase, program, verify");
  write->add_option("FILE", inv.file, "Intel HEX or binary image")->type_name("")->required();
  auto* noVerify = write->add_flag("--no-verify", "skip the verify");
  write->add_option("--lock", lockAfter, "set lock mode MODE after a good verify")
      ->type_name("MODE")
      ->check(kLockMode)
      ->excludes(noVerify);
  sub(Command::Verify, "compare the flash with FILE")
      ->add_option("FILE", inv.file, "Intel HEX or binary image")
      ->type_name("")
      ->required();
  CLI::App* read = sub(Command::Read, "read the flash into FILE (HEX for .hex, .ihx, .ihex)");
  read->add_option("FILE", inv.file, "the file to write")->type_name("")->required();
  read->add_flag("--all", inv.readAll, "the whole flash, not only the bytes in use");
  write->add_option("--save-job", inv.saveJob, "save what this write was given as a job file")
      ->type_name("JOB.toml");

  // Commands without a port.
  struct ToolSub {
    Tool tool;
    CLI::App* app;
  };
  std::vector<ToolSub> tools;
  const auto toolSub = [&](Tool tool, const char* name, const char* helpText) {
    CLI::App* s = app.add_subcommand(name, helpText)->group("Commands");
    s->fallthrough();
    tools.push_back({tool, s});
    return s;
  };
  std::string checksumSize;
  CLI::App* checksum = toolSub(Tool::Checksum, "checksum",
                               "print FILE's CRC-32, byte sum and SHA-256 (sends nothing)");
  checksum->add_option("FILE", inv.file, "Intel HEX or binary image")->type_name("")->required();
  CLI::Option* checksumSizeOption =
      checksum
          ->add_option("--size", checksumSize,
                       "figures over N bytes of flash, unused bytes 0xFF (--chip: its flash)")
          ->type_name("N")
          ->check(kNumber);
  const auto queryOptions = [&](CLI::App* s) -> CLI::App* {
    s->add_option("--from", inv.query.from,
                  "records from TIME on (2027-01-03T19:56:21.724Z, an offset such as +01:00, "
                  "or UTC when none; 2027-01-03 is its midnight)")
        ->type_name("TIME");
    s->add_option("--to", inv.query.to, "records before TIME")->type_name("TIME");
    s->add_option("--number", inv.query.number, "the board of serial number N")->type_name("N");
    s->add_option("--on", inv.query.port, "boards programmed on PORT")->type_name("PORT");
    s->add_option("--result", inv.query.result,
                  "passed, failed or stopped boards only (failed takes the stopped too)")
        ->type_name("RESULT");
    s->add_option("--command", inv.query.command,
                  "records of one command (write, verify, read, run, station, ...), programming "
                  "(write, run, station) or all; stats counts programming by default")
        ->type_name("WORD");
    s->add_flag("--csv", inv.query.csv, "CSV instead of a table");
    return s;
  };
  queryOptions(toolSub(Tool::Records, "records", "list the records of production runs"));
  CLI::Option* htmlOption =
      queryOptions(toolSub(Tool::Stats, "stats", "total, passed, failed, yield, boards an hour"))
          ->add_option("--html", inv.query.html,
                       "write the lot summary to FILE (a page for a browser, prints on A4)")
          ->type_name("FILE");
  CLI::App* serials = toolSub(Tool::Serials, "serials",
                              "settle a serial number in doubt, after its board was checked");
  serials->require_subcommand(1);
  serials->add_subcommand("release", "number N is on no board: hand it out again")
      ->fallthrough()
      ->add_option("N", inv.settleNumber, "the number as written on the board")
      ->type_name("")
      ->required();
  serials->add_subcommand("void", "number N may be on a board: never hand it out again")
      ->fallthrough()
      ->add_option("N", inv.settleNumber, "the number as written on the board")
      ->type_name("")
      ->required();
  toolSub(Tool::Run, "run", "run what the job file JOB fixes")
      ->add_option("JOB", inv.jobFile, "the job file (TOML)")
      ->type_name("")
      ->required();
  // zelmprog serve has a parser of its own (ServeCommand, called from main);
  // here it has its place in the help.
  CLI::App* serve =
      app.add_subcommand("serve", "a station without a window, driven over a control socket")
          ->group("Commands");
  serve->allow_extras();
  std::string helpTopic;
  CLI::App* help = app.add_subcommand("help", "show the use of COMMAND")->group("Commands");
  help->add_option("COMMAND", helpTopic, "the command")->type_name("");
  help->fallthrough();

  // One command's use, with every option that applies to it.
  const auto commandHelp = [&](const Sub& s) {
    const auto own = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
    const CLI::Formatter plain;
    const CLI::Formatter& f = own ? *own : plain;
    const Command c = s.command;
    std::vector<const CLI::Option*> options;
    if (c != Command::List) options.insert(options.end(), {portOption, chipOption});
    if (c == Command::Write || c == Command::Verify || c == Command::Read)
      options.push_back(formatOption);
    for (const CLI::Option* o : s.app->get_options())
      if (o->nonpositional() && o != s.app->get_help_ptr()) options.push_back(o);
    options.insert(options.end(), {quiet, verbose, jsonOption});
    if (c != Command::List) options.push_back(logOption);
    options.push_back(s.app->get_help_ptr());

    std::string usage = "Usage: zelmprog " + std::string(commandName(c));
    std::vector<const CLI::Option*> positionals;
    for (const CLI::Option* o : s.app->get_options())
      if (o->get_positional()) {
        positionals.push_back(o);
        usage += " " + o->get_name();
      }
    std::string text = usage + " [OPTIONS]\n" + s.app->get_description() + "\n";
    if (!positionals.empty()) text += f.make_group("Arguments", true, positionals);
    text += f.make_group("Options", false, options);
    if (c != Command::List) text += f.make_group(production, false, productionOptions);
    if (c != Command::List && c != Command::Read) text += f.make_group(gang, false, gangOptions);
    if (c != Command::List) text += footer();
    return text;
  };
  const auto helpFor = [&](const std::string& name, ParsedCommandLine& result) {
    if (name == "serve") {
      result.exitCode = kExitOk;
      result.out = kServeUsage;
      return true;
    }
    // The use of "help" itself is the whole usage, which names it.
    if (name == "help") {
      result.exitCode = kExitOk;
      result.out = app.get_formatter()->make_help(&app, "zelmprog", CLI::AppFormatMode::Normal);
      return true;
    }
    for (const Sub& s : subs)
      if (name == s.app->get_name()) {
        result.exitCode = kExitOk;
        result.out = commandHelp(s);
        return true;
      }
    // The commands without a port, with the program's options that apply to them.
    for (const ToolSub& t : tools)
      if (name == t.app->get_name()) {
        result.exitCode = kExitOk;
        result.out = t.app->help("zelmprog");
        if (t.tool == Tool::Checksum)
          result.out += "Also: --fill BYTE, --format hex|bin, --json\n";
        else if (t.tool == Tool::Serials)
          result.out +=
              "A number is in doubt when its board failed after the number was written, or "
              "its run ended\nwithout a word; `zelmprog records` lists them. Also: --records "
              "DB, --product NAME\n";
        else if (t.tool == Tool::Run)
          result.out +=
              "Also: -q, -v, --json, --log FILE, --log-dir DIR, --report FILE, "
              "--fail-fast\n";
        else
          result.out +=
              "Also: --records DB (else $ZELMPROG_RECORDS, else the default file), "
              "--json, -q\n";
        return true;
      }
    return false;
  };

  ParsedCommandLine parsed;
  if (argc <= 1) {
    parsed.exitCode = kExitUsage;
    parsed.err = app.help();
    return parsed;
  }
  // "-P=sim:89S52" as "--port=sim:89S52" is: CLI11 takes a short option's
  // value from right after its letter, which would make the port "=sim:89S52".
  std::vector<std::string> words(argv, argv + argc);
  for (std::size_t i = 1; i < words.size() && words[i] != "--"; ++i)
    if (words[i].compare(0, 3, "-P=") == 0) words[i] = "--port=" + words[i].substr(3);
  std::vector<const char*> args;
  args.reserve(words.size());
  for (const std::string& word : words) args.push_back(word.c_str());
  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ParseError& e) {
    // --help and --version are "errors" of code 0 to CLI11.
    if (e.get_exit_code() == 0) {
      // "zelmprog write -h": that command's use.
      if (dynamic_cast<const CLI::CallForHelp*>(&e) && !app.get_subcommands().empty() &&
          helpFor(app.get_subcommands().back()->get_name(), parsed))
        return parsed;
      std::ostringstream out, err;
      app.exit(e, out, err);
      parsed.exitCode = kExitOk;
      parsed.out = out.str();
      parsed.err = err.str();
      return parsed;
    }
    // A word where the command belongs is taken for a stray argument.
    const std::vector<std::string> rest = app.remaining();
    if (app.get_subcommands().empty() && !rest.empty() && rest.front()[0] != '-')
      return unknownCommand(rest.front());
    const std::string what = e.what();
    if (what == "A subcommand is required" && serials->parsed())
      return usageError("serials: say what to do with the number: release N or void N");
    if (what == "A subcommand is required")
      return usageError(
          "a command is required (list, info, erase, lock, blank-check, write, "
          "verify or read)");
    return usageError(what);
  }

  // "zelmprog help" and "zelmprog help COMMAND".
  if (help->parsed()) {
    if (helpFor(helpTopic.empty() ? "help" : helpTopic, parsed)) return parsed;
    return unknownCommand(helpTopic);
  }
  if (serve->parsed())
    return usageError("serve takes its options after it: zelmprog serve [JOB.toml] [OPTIONS]");
  for (const Sub& s : subs)
    if (s.app->parsed()) inv.command = s.command;
  for (const ToolSub& t : tools)
    if (t.app->parsed()) {
      inv.tool = t.tool;
      inv.command = t.tool == Tool::Run ? Command::Write : Command::Info;
    }
  if (inv.tool == Tool::Serials)
    for (const CLI::App* s : serials->get_subcommands())
      if (s->parsed()) inv.settle = s->get_name();
  if (recordsOption->count() && !inv.records.empty()) {
    // The command line shows in ps: a password given there is everyone's.
    if (shownLocation(inv.records) != inv.records)
      return usageError(
          "--records: leave the password out of the URL; libpq reads it from ~/.pgpass, "
          "PGPASSWORD or a service file (postgresql:///?service=NAME)");
  }
  inv.chip = lower(chip) == "auto" ? std::string() : canonicalChipName(chip);
  inv.format = format == "hex"   ? ImageFormat::Hex
               : format == "bin" ? ImageFormat::Bin
                                 : ImageFormat::Auto;
  inv.verbosity = quiet->count()     ? Verbosity::Quiet
                  : verbose->count() ? Verbosity::Verbose
                                     : Verbosity::Normal;
  if (inv.command == Command::Lock) inv.lockMode = std::stoi(lockMode);
  if (inv.command == Command::Write) {
    inv.verify = noVerify->count() == 0;
    if (!lockAfter.empty()) inv.lockMode = std::stoi(lockAfter);
  }

  for (const std::string& port : inv.ports)
    if (port.empty()) return usageError("-P needs a port name");
  if (inv.command == Command::List && (!inv.ports.empty() || inv.gangRequested()))
    return usageError("list looks at every port; it takes no port options");
  if ((inv.command == Command::Read) && inv.gangRequested())
    return usageError("read works on one board; it takes one port");

  if (fillOption->count()) {
    inv.fill = static_cast<unsigned>(numberOf(fill));
    inv.fillGiven = true;
  }
  if (inv.tool == Tool::Run) {
    // A station runs what its job says: the job's settings are not the command line's.
    const std::vector<std::pair<const CLI::Option*, const char*>> fixed = {
        {chipOption, "--chip"},
        {fillOption, "--fill"},
        {serialOption, "--serial"},
        {serialListOption, "--serial-list"},
        {recordsOption, "--records"},
        {productOption, "--product"},
        {formatOption, "--format"},
        {serialAtOption, "--serial-at"},
        {serialSizeOption, "--serial-size"},
        {serialFormatOption, "--serial-format"},
        {serialStepOption, "--serial-step"},
        {serialOverwriteOption, "--serial-overwrite"}};
    for (const auto& f : fixed)
      if (f.first->count())
        return usageError(std::string("run: ") + f.second +
                          " is fixed by the job file; it cannot be given");
    if (inv.repeat) return usageError("run: --repeat is fixed by the job file; it cannot be given");
  }
  SerialOptions& serial = inv.serial;
  serial.enabled = serialOption->count() || serialListOption->count();
  if (serialOption->count()) serial.start = numberOf(serial.startText);
  if (serialAtOption->count()) {
    serial.address = static_cast<std::size_t>(numberOf(serialAt));
    serial.addressGiven = true;
  }
  if (serialSizeOption->count()) serial.size = static_cast<unsigned>(std::stoul(serialSize));
  if (serialStepOption->count()) serial.step = numberOf(serialStep);
  if (serialOption->count() && serialListOption->count())
    return usageError("--serial and --serial-list exclude each other");
  for (const CLI::Option* o : {serialAtOption, serialSizeOption, serialFormatOption,
                               serialStepOption, serialOverwriteOption})
    if (o->count() && !serial.enabled)
      return usageError(o->get_name() + " needs --serial START or --serial-list FILE");
  if (serialStepOption->count() && serialListOption->count())
    return usageError("--serial-step goes with --serial; a list gives its own values");
  if (serial.enabled && !serial.addressGiven)
    return usageError("--serial needs --serial-at ADDR, where the number goes");
  if (serial.enabled && serial.step == 0) return usageError("--serial-step must be 1 or more");
  if (serial.enabled && inv.command != Command::Write)
    return usageError(
        "serial numbers are written by write; " +
        std::string(inv.tool == Tool::None ? commandName(inv.command) : "this command") +
        " takes none");

  // A script's unset variable must not quietly mean the default database.
  if (recordsOption->count() && inv.records.empty())
    return usageError("--records: an empty name names no database");

  // A script's unset variable must not pass for "no page".
  if (htmlOption->count() && inv.query.html.empty())
    return usageError("stats --html needs a file name");
  if (checksumSizeOption->count()) {
    const std::uint64_t size = numberOf(checksumSize);
    if (size == 0 || size > 0x10000)
      return usageError("checksum --size must be 1 to 65536 bytes (0x10000), not " + checksumSize);
    inv.checksumSize = static_cast<std::size_t>(size);
  }
  if (inv.tool == Tool::Checksum || inv.tool == Tool::Records || inv.tool == Tool::Stats ||
      inv.tool == Tool::Serials) {
    if (!inv.ports.empty() || inv.gangRequested())
      return usageError(std::string(inv.tool == Tool::Checksum  ? "checksum"
                                    : inv.tool == Tool::Records ? "records"
                                    : inv.tool == Tool::Serials ? "serials"
                                                                : "stats") +
                        " sends nothing; it takes no port options");
  }

  parsed.run = true;
  parsed.invocation = inv;
  return parsed;
}
