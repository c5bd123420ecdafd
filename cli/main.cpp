// sw40913-cli: the adapter's commands for scripts and production lines.
// This room holds the command line only: its options, the dispatch to the
// commands (commands/), the station (station/) and the line's database
// and web page (line/), and the wiring of a line's database into the
// station, which itself never depends on a database client.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "base/cancel.h"
#include "base/console.h"
#include "commands/commands.h"
#include "commands/doctor.h"
#include "commands/host.h"
#include "commands/image_identity.h"
#include "commands/keys.h"
#include "host/master_folder.h"
#include "line/db_commands.h"
#include "line/db_doctor.h"
#include "line/line_database.h"
#include "line/pg.h"
#include "station/station.h"
#ifndef _WIN32
#include "line/web/serve.h"
#endif
#include "base/utc_time.h"
#include "base/utf8_path.h"
#include "link/firmware_update.h"
#include "link/parameters.h"
namespace cli {

namespace {

namespace fs = std::filesystem;

std::string ExitCodeHelp() {
  std::string text = "Exit codes:\n";
  for (const commands::ExitCodeMeaning& entry : commands::kExitCodeMeanings) {
    char code[8];
    std::snprintf(code, sizeof code, "%5d  ", entry.code);
    text += code + std::string(entry.meaning) + "\n";
  }
  return text;
}

// A number text as the window accepts it, checked before any port opens:
// a text that does not convert writes nothing.
CLI::Validator NumberText(int bits) {
  // For CLI11 an empty string returned means that the text is accepted; any other becomes the
  // error shown. The lambda copies bits because the option keeps the validator and runs it later,
  // at the parse. The text stays as typed, so whoever needs the value converts it again, as
  // RunStation does.
  return CLI::Validator(
      [bits](std::string& text) -> std::string {
        if (devlink::ParseNumberText(text, bits)) return {};
        return "\"" + text + "\" is not a " + std::to_string(bits) +
               "-bit number (decimal, or hexadecimal after $, 0x or x)";
      },
      "NUMBER");
}

void AddRequiredNumber(CLI::App* command, const std::string& name, std::string& text,
                       const std::string& help, int bits) {
  // add_option binds text by reference and the parse fills it in later, so the string must outlive
  // this call. The callers keep theirs in shared structs that the command's run holds as well.
  command->add_option(name, text, help)->required()->check(NumberText(bits));
}

std::vector<std::string> ListTexts(std::span<const char* const> list, int count) {
  // Takes the first count entries; count must not exceed what the list holds. The USB and the
  // M-Bus rates are both cut this way from kBaudRates, so each is a leading part of the same
  // table.
  return {list.begin(), list.begin() + count};
}

// A SHA-256 digest: 64 hexadecimal digits, taken in lower case.
CLI::Validator Sha256Digest() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const std::optional<std::string> digest = commands::Sha256Text(text);
        if (!digest) return "\"" + text + "\" is not a SHA-256 digest (64 hexadecimal digits)";
        text = *digest;
        return {};
      },
      "HEX");
}

// A USB vendor:product pair, four hexadecimal digits each, taken in lower
// case as the system shows them.
CLI::Validator UsbPair() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // The length is tested first, so text[4] exists when it is read. The characters pass
        // through unsigned char because isxdigit and tolower are undefined for the negative values
        // that bytes above 0x7F can give.
        const bool valid = text.size() == 9 && text[4] == ':' &&
                           std::all_of(text.begin(), text.end(), [](unsigned char c) {
                             return c == ':' || std::isxdigit(c);
                           });
        if (!valid) return "\"" + text + "\" is not VID:PID (four hexadecimal digits each)";
        // Attached with transform, so the option keeps the changed text: 1A2B:3C4D is stored as
        // 1a2b:3c4d.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return {};
      },
      "VID:PID");
}

// A libpq connection string or URI without a password in it; the error
// never repeats the text, which may hold one.
CLI::Validator Conninfo() {
  return CLI::Validator(
      [](std::string& text) {
        // CLI11's way: an empty text for a value it takes.
        const base::Status usable = line::pg::CheckConninfo(text);
        return usable ? std::string() : usable.error().text;
      },
      "CONNINFO");
}

// A duration as a renewal is valid for: "90s", "12h", "1d".
CLI::Validator DurationText() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (base::ParseDuration(text)) return {};
        return "\"" + text + "\" is not a duration: 1 to 9999 s, m, h or d (\"1d\")";
      },
      "DURATION");
}

// The options given before the command, which every command sees.
struct Common {
  // In the order typed. RunLeaf compares their number with the command's PortUse before it runs
  // anything, so an empty port from FirstTarget can reach only the doctor, where --port is
  // optional.
  std::vector<std::string> ports;
  bool trace = false;
  bool json = false;

  // The port of a command that takes one.
  commands::Target FirstTarget() const {
    return {ports.empty() ? std::string() : ports.front(), trace};
  }
};

// How many --port a command takes.
enum class PortUse { none, optional, one, many };

// A command at the end of the command line, and how to run it. The values
// its options fill in live as long as its run, which holds them.
struct Leaf {
  CLI::App* app;
  std::string name;
  PortUse ports;
  std::function<commands::CommandResult()> run;
};
using Leaves = std::vector<Leaf>;

void DeclareCommonOptions(CLI::App& app, Common& common) {
  app.set_version_flag("--version", std::string(base::kProgramName) + " " + SW40913_VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(ExitCodeHelp());
  app.add_option("--port", common.ports,
                 "serial port: a name under /dev (ttyUSB0) or a path, on Windows COM5; "
                 "update takes it several times to update adapters in parallel")
      ->allow_extra_args(false);
  app.add_flag("--trace", common.trace,
               "write every frame sent and every reply received, time-stamped, to standard error");
  app.add_flag("--json", common.json, "print the result as one JSON object on standard output");
}

void AddPortsCommand(CLI::App& app, Leaves& leaves) {
  leaves.push_back({app.add_subcommand("ports", "list the serial ports present"), "ports",
                    PortUse::none, [] { return commands::ListPorts(); }});
}

void AddBootCheckCommand(CLI::App& app, const Common& common, Leaves& leaves) {
  leaves.push_back(
      {app.add_subcommand("boot-check", "ask for the boot loader; exit 0 when it answered"),
       "boot-check", PortUse::one,
       [&common] { return commands::BootCheck(common.FirstTarget()); }});
}

void AddSettingsCommands(CLI::App& app, const Common& common, Leaves& leaves) {
  CLI::App* settings = app.add_subcommand("settings", "the adapter's serial settings");
  settings->require_subcommand(1);
  leaves.push_back({settings->add_subcommand("read", "read and show the settings"), "settings read",
                    PortUse::one,
                    [&common] { return commands::ReadSettings(common.FirstTarget()); }});
  CLI::App* write = settings->add_subcommand("write", "write the four settings");
  const auto choice = std::make_shared<commands::SettingsChoice>();
  const auto usbBauds = ListTexts(devlink::kBaudRates, devlink::kUsbBaudCount);
  const auto mbusBauds = ListTexts(devlink::kBaudRates, devlink::kMBusBaudCount);
  const auto parities = ListTexts(devlink::kParities, devlink::kParities.size());
  write->add_option("--usb-baud", choice->usbBaud, "USB baud rate")
      ->required()
      ->check(CLI::IsMember(usbBauds));
  write->add_option("--usb-parity", choice->usbParity, "USB parity")
      ->required()
      ->transform(CLI::IsMember(parities, CLI::ignore_case));
  write->add_option("--mbus-baud", choice->mbusBaud, "M-Bus baud rate")
      ->required()
      ->check(CLI::IsMember(mbusBauds));
  write->add_option("--mbus-parity", choice->mbusParity, "M-Bus parity")
      ->required()
      ->transform(CLI::IsMember(parities, CLI::ignore_case));
  leaves.push_back({write, "settings write", PortUse::one, [&common, choice] {
                      return commands::WriteSettings(common.FirstTarget(), *choice);
                    }});
}

// A service parameter's two commands: "NAME read" and "NAME write TEXT".
struct ParameterCommands {
  const char* name;
  const char* help;
  const char* readHelp;
  const char* writeHelp;
  const char* textHelp;
  int bits;  // of the number text
  commands::CommandResult (*read)(const commands::Target&);
  commands::CommandResult (*write)(const commands::Target&, const std::string&);
};

void AddParameterCommands(CLI::App& app, const Common& common, const ParameterCommands& parameter,
                          Leaves& leaves) {
  const std::string name = parameter.name;
  CLI::App* group = app.add_subcommand(name, parameter.help);
  group->require_subcommand(1);
  // The function pointer is copied into the lambda: parameter refers to a temporary of
  // DeclareCommands that is gone when the command runs.
  leaves.push_back({group->add_subcommand("read", parameter.readHelp), name + " read", PortUse::one,
                    [&common, command = parameter.read] { return command(common.FirstTarget()); }});
  CLI::App* write = group->add_subcommand("write", parameter.writeHelp);
  const auto text = std::make_shared<std::string>();
  // The parse refuses a text that does not convert; the write function then receives the text, not
  // a number.
  AddRequiredNumber(write, "TEXT", *text, parameter.textHelp, parameter.bits);
  leaves.push_back(
      {write, name + " write", PortUse::one, [&common, text, command = parameter.write] {
         return command(common.FirstTarget(), *text);
       }});
}

void AddWriteAllCommand(CLI::App& app, const Common& common, Leaves& leaves) {
  CLI::App* writeAll =
      app.add_subcommand("write-all", "write the protection word and the MAC address in one frame");
  struct Texts {
    std::string protection, mac;
  };
  const auto texts = std::make_shared<Texts>();
  AddRequiredNumber(writeAll, "PROTECTION", texts->protection, "32-bit number", 32);
  AddRequiredNumber(writeAll, "MAC", texts->mac, "number, low 48 bits used", 64);
  leaves.push_back({writeAll, "write-all", PortUse::one, [&common, texts] {
                      return commands::WriteAll(common.FirstTarget(), texts->protection,
                                                texts->mac);
                    }});
}

// The options of the update, which the station takes as well.
struct UpdateArguments {
  std::string image;
  commands::UpdateSetup setup;
};

void DeclareUpdateOptions(CLI::App* command, UpdateArguments& arguments) {
  // capture_default_str takes the default for the help from the image text as it is at this
  // moment, so it has to be set before this call. arguments is bound by reference and must live
  // until the command has run.
  command->add_option("--image", arguments.image, "firmware image")->capture_default_str();
  // 0 is a valid value with a meaning of its own, hence NonNegativeNumber and not PositiveNumber.
  command
      ->add_option("--retries", arguments.setup.retryBound,
                   "failures of one block in a row that end the update (0: no limit)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  command
      ->add_option("--expect-sha256", arguments.setup.expectedSha256,
                   "refuse any image whose SHA-256 is not this one, before anything is sent")
      ->transform(Sha256Digest());
}

void AddUpdateCommand(CLI::App& app, const Common& common, const std::string& defaultImage,
                      Leaves& leaves) {
  CLI::App* update =
      app.add_subcommand("update",
                         "write the firmware image, read it back and compare; --port several times "
                         "updates adapters in parallel");
  const auto arguments = std::make_shared<UpdateArguments>(UpdateArguments{defaultImage, {}});
  DeclareUpdateOptions(update, *arguments);
  leaves.push_back({update, "update", PortUse::many, [update, &common, arguments] {
                      commands::UpdateSetup setup = arguments->setup;
                      setup.trace = common.trace;
                      const fs::path path = base::Utf8Path(arguments->image);
                      // The user is told to put the image there: the folder is.
                      if (update->count("--image") == 0) host::MakeImageFolder(path);
                      // Messages name the image by its full path.
                      std::error_code error;
                      const fs::path absolute = fs::absolute(path, error);
                      return commands::Update(common.ports, error ? path : absolute, setup);
                    }});
}

void AddDoctorCommand(CLI::App& app, const Common& common, const std::string& defaultImage,
                      Leaves& leaves) {
  CLI::App* doctor = app.add_subcommand(
      "doctor",
      "check the port (or every port present), the user's right to open it, programs that "
      "hold or disturb it, the image and its folder, and with --port the boot loader; each "
      "problem with its fix");
  const auto image = std::make_shared<std::string>(defaultImage);
  doctor->add_option("--image", *image, "firmware image")->capture_default_str();
  const auto db = std::make_shared<std::string>();
  doctor
      ->add_option("--db", *db,
                   "also check the line's database as a station uses it (libpq connection "
                   "string or URI): a server that takes writes, the schema, TLS and the "
                   "server's certificate, asynchronous standbys, a pooler in transaction mode")
      ->check(Conninfo());
  leaves.push_back({doctor, "doctor", PortUse::optional, [doctor, &common, image, db] {
                      const commands::Target target = common.FirstTarget();
                      commands::DoctorOptions options;
                      options.port = target.port;
                      options.trace = target.trace;
                      options.image = base::Utf8Path(*image);
                      if (doctor->count("--image") == 0) host::MakeImageFolder(options.image);
                      if (doctor->count("--db") != 0) {
                        options.database = [db] { return line::DatabaseFindings(*db); };
                      }
                      return commands::Doctor(options);
                    }});
}

// What the station's options fill in; its run makes StationOptions of it.
struct StationArguments {
  UpdateArguments update;
  station::StationOptions options;
  std::string protection;  // a 32-bit number text; empty: none written
  std::string db;
  int onDoneSeconds = static_cast<int>(station::StationOptions().onDoneBound.count());
};

void DeclareStationWatchOptions(CLI::App* station, station::WatchRules& watch) {
  station
      ->add_option("--match", watch.matches,
                   "only USB serial ports of this vendor:product (hexadecimal); repeatable")
      ->transform(UsbPair());
  station
      ->add_option("--watch", watch.globs,
                   "watch the paths this glob matches instead of the USB serial ports; "
                   "repeatable")
      ->excludes("--match");
}

// What the station gives each adapter and where it records it.
void DeclareStationLedgerOptions(CLI::App* station, StationArguments& arguments) {
  station::StationOptions& options = arguments.options;
  CLI::Option* protection = station
                                ->add_option("--protection", arguments.protection,
                                             "protection word to write to each adapter")
                                ->check(NumberText(32));
  CLI::Option* pool =
      station->add_option("--mac-pool", options.macPool,
                          "pool file of MAC addresses (with --db: the name of a pool in the "
                          "database): each adapter gets the next one");
  CLI::Option* journal = station->add_option("--journal", options.journal,
                                             "append one JSON line per adapter to this file");
  CLI::Option* db =
      station
          ->add_option("--db", arguments.db,
                       "keep the MAC pool and the records in this PostgreSQL database (libpq "
                       "connection string or URI; no password in it: use the password file)")
          ->excludes(journal)
          ->check(Conninfo());
  // The project's version brings the image, the protection word and the
  // pool: given here as well, one of the two would be ignored.
  station
      ->add_option("--project", options.project,
                   "with --db: give every adapter the project's released version (its image, "
                   "protection word and MAC pool), and a new release from the next adapter on")
      ->needs(db)
      ->excludes("--image")
      ->excludes("--expect-sha256")
      ->excludes(protection)
      ->excludes(pool);
  station->add_option("--trust", options.trust,
                      "with --project: the trust file, the public keys whose signatures make a "
                      "version and a release (docs/line.md)");
}

commands::CommandResult RunStation(const StationArguments& arguments, const Common& common) {
  station::StationOptions options = arguments.options;
  if (options.project.empty() != options.trust.empty()) {
    return commands::Refused(
        commands::kExitUsageError, options.project.empty() ? "--trust" : "--project",
        options.project.empty()
            ? "goes with --project"
            : "needs --trust FILE: the keys this station takes signatures of, one a "
              "line, \"author \" or \"approver \" followed by the key's public line "
              "(sw40913-cli key show KEYFILE prints it); see docs/line.md");
  }
  options.image = arguments.update.image;
  options.update = arguments.update.setup;
  options.update.trace = common.trace;
  options.json = common.json;
  options.onDoneBound = std::chrono::seconds(arguments.onDoneSeconds);
  if (!arguments.protection.empty()) {
    options.protection =
        static_cast<std::uint32_t>(devlink::ParseNumberText(arguments.protection, 32).value());
  }
  // The station's line: its database, wired in here so the station
  // itself never depends on a database client.
  const std::unique_ptr<station::Line> line =
      arguments.db.empty() ? nullptr : line::LineDatabase(arguments.db);
  return station::Station(options, line.get());
}

void AddStationCommand(CLI::App& app, const Common& common, const std::string& defaultImage,
                       Leaves& leaves) {
  CLI::App* station = app.add_subcommand(
      "station",
      "production station: update (and provision) every adapter plugged in, until Ctrl-C");
  const auto arguments = std::make_shared<StationArguments>();
  arguments->update.image = defaultImage;
  station::StationOptions& options = arguments->options;
  DeclareUpdateOptions(station, arguments->update);
  DeclareStationWatchOptions(station, options.watch);
  DeclareStationLedgerOptions(station, *arguments);
  station->add_option("--on-done", options.onDone,
                      "run this command for each finished adapter, its record as one JSON line "
                      "on standard input; no shell: words split at blanks, quotes group them");
  station
      ->add_option("--on-done-timeout", arguments->onDoneSeconds,
                   "seconds after which the --on-done command is killed")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  options.spool = "sw40913-spool.jsonl";
  station
      ->add_option("--spool", options.spool,
                   "with --db: where records wait while the database is away")
      ->capture_default_str();
  leaves.push_back({station, "station", PortUse::none,
                    [&common, arguments] { return RunStation(*arguments, common); }});
}

// The keys that people sign the line's versions and releases with.
void AddKeyCommands(CLI::App& app, Leaves& leaves) {
  CLI::App* key = app.add_subcommand("key", "Ed25519 keys for signing the line's firmware");
  key->require_subcommand(1);
  struct Texts {
    std::string out, name, file;
  };
  const auto texts = std::make_shared<Texts>();
  CLI::App* made = key->add_subcommand(
      "new", "make a key pair: the private key in a new file only you can read, its public line "
             "in FILE.pub and on standard output");
  made->add_option("--out", texts->out, "the private key's file (never overwritten)")->required();
  made->add_option("--name", texts->name,
                   "the key's name in its public line (default: the file's name)");
  leaves.push_back({made, "key new", PortUse::none,
                    [texts] { return commands::KeyNew(base::Utf8Path(texts->out), texts->name); }});
  CLI::App* show = key->add_subcommand("show", "print the public line of a private key file");
  show->add_option("FILE", texts->file, "the private key's file")->required();
  leaves.push_back({show, "key show", PortUse::none,
                    [texts] { return commands::KeyShow(base::Utf8Path(texts->file)); }});
}

// What the options of the db commands fill in; only one command runs.
struct DbArguments {
  std::string conninfo;
  std::string poolName, poolFirst, poolLast;
  std::string since, reportStation, findKey;
  line::NewVersion newVersion;
#ifndef _WIN32
  line::web::ServeOptions serve;
#endif
  std::string projectName, releaseWhy, key, lineName;
  int projectVersion = 0;
  long long releaseSigned = 0;  // --sign: the release another approver signs
  line::Approver approver;
  std::string renewalValid = "1d";
  bool asSuperuser = false;
};
using SharedDbArguments = std::shared_ptr<DbArguments>;

void DeclareDbOption(CLI::App* command, DbArguments& arguments) {
  command
      ->add_option("--db", arguments.conninfo,
                   "libpq connection string or URI; PG* variables and the password file "
                   "fill in the rest")
      ->required()
      ->check(Conninfo());
}

void AddDbPoolCommands(CLI::App* db, const SharedDbArguments& arguments, Leaves& leaves) {
  CLI::App* pool = db->add_subcommand("pool", "the MAC pools");
  pool->require_subcommand(1);
  CLI::App* add = pool->add_subcommand("add", "add a pool of the MACs FIRST to LAST");
  DeclareDbOption(add, *arguments);
  add->add_option("NAME", arguments->poolName, "the pool's name")->required();
  AddRequiredNumber(add, "FIRST", arguments->poolFirst, "first MAC address", 64);
  AddRequiredNumber(add, "LAST", arguments->poolLast, "last MAC address", 64);
  leaves.push_back({add, "db pool add", PortUse::none, [arguments] {
                      return line::DbPoolAdd(arguments->conninfo, arguments->poolName,
                                             arguments->poolFirst, arguments->poolLast);
                    }});
  CLI::App* list = pool->add_subcommand("list", "the pools: given and left");
  DeclareDbOption(list, *arguments);
  leaves.push_back({list, "db pool list", PortUse::none,
                    [arguments] { return line::DbPoolList(arguments->conninfo); }});
}

// The stations' records: a report over them and the records of one unit.
void AddDbRecordCommands(CLI::App* db, const SharedDbArguments& arguments, Leaves& leaves) {
  CLI::App* report =
      db->add_subcommand("report", "per station and image: units, passed, failed, median time");
  DeclareDbOption(report, *arguments);
  report->add_option("--since", arguments->since,
                     "only records from this date or time on (2026-12-01)");
  report->add_option("--station", arguments->reportStation, "only this station (host name)");
  leaves.push_back({report, "db report", PortUse::none, [arguments] {
                      return line::DbReport(arguments->conninfo, arguments->since,
                                            arguments->reportStation);
                    }});
  CLI::App* find = db->add_subcommand("find", "every record of one unit");
  DeclareDbOption(find, *arguments);
  find->add_option("KEY", arguments->findKey,
                   "its MAC address (02:AB:00:00:10:00, 02AB00001000, 0x2AB00001000), USB "
                   "serial number or record id")
      ->required();
  leaves.push_back({find, "db find", PortUse::none,
                    [arguments] { return line::DbFind(arguments->conninfo, arguments->findKey); }});
}

#ifndef _WIN32
// The line's web page, Linux only.
void AddDbServeCommand(CLI::App* db, const SharedDbArguments& arguments, Leaves& leaves) {
  CLI::App* serve = db->add_subcommand(
      "serve", "a live web page of the line: stations, yield, units, projects (Ctrl-C stops)");
  DeclareDbOption(serve, *arguments);
  line::web::ServeOptions& options = arguments->serve;
  serve->add_option("--listen", options.listen, "ADDRESS:PORT to serve on")->capture_default_str();
  serve->add_option("--token-file", options.tokenFile,
                    "a file whose first line is the token browsers must give; needed to listen "
                    "beyond this PC");
  serve->add_option("--host", options.hosts,
                    "another name the page is opened by (a reverse proxy's), repeatable");
  leaves.push_back({serve, "db serve", PortUse::none, [arguments] {
                      arguments->serve.conninfo = arguments->conninfo;
                      return line::web::DbServe(arguments->serve);
                    }});
}
#endif

// The key file a change of a project is signed with.
void DeclareKeyOption(CLI::App* command, std::string& key, const char* as) {
  // Only the file's name is stored here; the key is not read during the parse. as is joined into
  // the help text at once, so the pointer is not kept.
  command
      ->add_option("--key", key,
                   std::string("your private key file (key new), signing this as its ") + as)
      ->required();
}

// VERSION, when `version` says how: required, or left out for another
// option (the returned one, none when no VERSION is taken).
enum class VersionArgument { none, required, optional };
CLI::Option* DeclareProjectArguments(CLI::App* command, DbArguments& arguments,
                                     VersionArgument version) {
  DeclareDbOption(command, arguments);
  command->add_option("NAME", arguments.projectName, "the project's name")->required();
  if (version == VersionArgument::none) return nullptr;
  CLI::Option* number =
      command->add_option("VERSION", arguments.projectVersion, "the version's number")
          ->check(CLI::PositiveNumber);
  if (version == VersionArgument::required) number->required();
  return number;
}

// An approver's key and whether to sign without asking.
void DeclareApproverOptions(CLI::App* command, line::Approver& approver) {
  DeclareKeyOption(command, approver.key, "approver");
  command->add_flag("--yes", approver.yes,
                    "sign what is shown without asking (scripts); without it, asked at a "
                    "terminal, and refused with none");
}

// The commands that change a project: a new version, its approval.
void AddDbProjectChanges(CLI::App* project, const SharedDbArguments& arguments, Leaves& leaves) {
  CLI::App* add = project->add_subcommand(
      "add", "add a version to the project (made when first named); it never changes after");
  DeclareProjectArguments(add, *arguments, VersionArgument::none);
  line::NewVersion& version = arguments->newVersion;
  add->add_option("--image", version.image, "firmware image")->required();
  AddRequiredNumber(add, "--protection", version.protection, "protection word to write", 32);
  add->add_option("--mac-pool", version.macPool, "the pool the MACs come from")->required();
  add->add_option("--note", version.note, "what the version is, for people");
  DeclareKeyOption(add, version.key, "author");
  leaves.push_back({add, "db project add", PortUse::none, [arguments] {
                      arguments->newVersion.project = arguments->projectName;
                      return line::DbProjectAdd(arguments->conninfo, arguments->newVersion);
                    }});
  CLI::App* approve = project->add_subcommand(
      "approve",
      "approve a version, as another person than the one who added it (each approver once), "
      "signing its manifest, shown first");
  DeclareProjectArguments(approve, *arguments, VersionArgument::required);
  DeclareApproverOptions(approve, arguments->approver);
  leaves.push_back({approve, "db project approve", PortUse::none, [arguments] {
                      return line::DbProjectApprove(arguments->conninfo, arguments->projectName,
                                                    arguments->projectVersion, arguments->approver);
                    }});
}

// A release, another approver's signature of it, and the renewals.
void AddDbReleaseCommands(CLI::App* project, const SharedDbArguments& arguments, Leaves& leaves) {
  CLI::App* release = project->add_subcommand(
      "release",
      "make an approved version the current one (also going back to an older one) by a "
      "statement of the line, shown first; or, with --sign, add your signature to a release");
  CLI::Option* version = DeclareProjectArguments(release, *arguments, VersionArgument::optional);
  CLI::Option* why =
      release->add_option("--why", arguments->releaseWhy, "why, for the project's history");
  release
      ->add_option("--sign", arguments->releaseSigned,
                   "sign release NUMBER (db project show) as one more approver, in place of "
                   "VERSION and --why")
      ->check(CLI::PositiveNumber)
      ->excludes(version)
      ->excludes(why);
  DeclareApproverOptions(release, arguments->approver);
  leaves.push_back({release, "db project release", PortUse::none, [arguments, version, why] {
                      if (arguments->releaseSigned > 0) {
                        return line::DbProjectSignRelease(
                            arguments->conninfo, arguments->projectName, arguments->releaseSigned,
                            arguments->approver);
                      }
                      if (version->count() == 0 || why->count() == 0) {
                        return commands::Refused(commands::kExitUsageError, "db project release",
                                                 "needs VERSION and --why TEXT, or --sign NUMBER");
                      }
                      return line::DbProjectRelease(arguments->conninfo, arguments->projectName,
                                                    arguments->projectVersion,
                                                    arguments->releaseWhy, arguments->approver);
                    }});
  CLI::App* renew = project->add_subcommand(
      "renew",
      "renew every project's newest release with the timestamp key, for stations whose trust "
      "file says \"expires release\" (run by a timer)");
  DeclareDbOption(renew, *arguments);
  renew
      ->add_option("--key", arguments->key,
                   "the timestamp key's private key file (key new), signing the renewals")
      ->required();
  renew
      ->add_option("--valid", arguments->renewalValid,
                   "how long each renewal keeps its release current")
      ->capture_default_str()
      ->check(DurationText());
  leaves.push_back({renew, "db project renew", PortUse::none, [arguments] {
                      return line::DbProjectRenew(arguments->conninfo, arguments->key,
                                                  *base::ParseDuration(arguments->renewalValid));
                    }});
}

// The commands that show the projects.
void AddDbProjectViews(CLI::App* project, const SharedDbArguments& arguments, Leaves& leaves) {
  CLI::App* list = project->add_subcommand("list", "the projects and their current version");
  DeclareDbOption(list, *arguments);
  leaves.push_back({list, "db project list", PortUse::none,
                    [arguments] { return line::DbProjectList(arguments->conninfo); }});
  CLI::App* show = project->add_subcommand(
      "show",
      "a project's versions, who added and approved each, the current one, its history, every "
      "signature, the newest renewal, what the stations said of its releases (--json: with the "
      "bytes signed)");
  DeclareProjectArguments(show, *arguments, VersionArgument::none);
  leaves.push_back({show, "db project show", PortUse::none, [arguments] {
                      return line::DbProjectShow(arguments->conninfo, arguments->projectName);
                    }});
}

// The line's database: its schema, pools, report and history.
void AddDbCommands(CLI::App& app, Leaves& leaves) {
  CLI::App* db = app.add_subcommand("db", "the database of a line of stations (station --db)");
  db->require_subcommand(1);
  const auto arguments = std::make_shared<DbArguments>();
  CLI::App* init = db->add_subcommand("init", "create or upgrade the schema");
  DeclareDbOption(init, *arguments);
  init->add_flag("--as-superuser", arguments->asSuperuser,
                 "run although the login is a superuser: once, to move an older program's "
                 "database whose functions a superuser made");
  init->add_option("--line", arguments->lineName,
                   "name the line (default: the database's name): release statements say it, "
                   "a station's trust file takes them with \"line NAME\"");
  leaves.push_back({init, "db init", PortUse::none, [arguments] {
                      return line::DbInit(arguments->conninfo, arguments->asSuperuser,
                                          arguments->lineName);
                    }});
  AddDbPoolCommands(db, arguments, leaves);
  AddDbRecordCommands(db, arguments, leaves);
#ifndef _WIN32
  AddDbServeCommand(db, arguments, leaves);
#endif
  CLI::App* project = db->add_subcommand(
      "project", "the line's firmware: projects, their versions, approvals and releases");
  project->require_subcommand(1);
  AddDbProjectChanges(project, arguments, leaves);
  AddDbReleaseCommands(project, arguments, leaves);
  AddDbProjectViews(project, arguments, leaves);
}

// Every command, in the order --help lists them.
Leaves DeclareCommands(CLI::App& app, Common& common, const std::string& defaultImage) {
  DeclareCommonOptions(app, common);
  Leaves leaves;
  AddPortsCommand(app, leaves);
  AddBootCheckCommand(app, common, leaves);
  AddSettingsCommands(app, common, leaves);
  AddParameterCommands(app, common,
                       {"protection", "the protection word", "read and show the protection word",
                        "write the protection word", "32-bit number: 0x12345678, $1a, -1, 42", 32,
                        commands::ReadProtection, commands::WriteProtection},
                       leaves);
  AddParameterCommands(
      app, common,
      {"mac", "the MAC address", "read and show the MAC address", "write the MAC address",
       "number, low 48 bits used: 0x001122334455", 64, commands::ReadMac, commands::WriteMac},
      leaves);
  AddWriteAllCommand(app, common, leaves);
  AddUpdateCommand(app, common, defaultImage, leaves);
  AddDoctorCommand(app, common, defaultImage, leaves);
  AddStationCommand(app, common, defaultImage, leaves);
  AddKeyCommands(app, leaves);
  AddDbCommands(app, leaves);
  return leaves;
}

int UsageError(const CLI::App& app, const CLI::Error& error) {
  return app.exit(error) == 0 ? commands::kExitSuccess : commands::kExitUsageError;
}

int PrintResult(const commands::CommandResult& result, const std::string& command, bool json) {
  for (const std::string& line : result.errors) base::PrintErrorLine(line);
  if (json) {
    base::Json object = result.json;
    object["command"] = command;
    object["exitCode"] = result.code;
    base::WriteOutput(base::JsonText(object) + "\n");
  } else {
    std::string text;
    for (const std::string& line : result.lines) text += line + "\n";
    base::WriteOutput(text);
  }
  return result.code;
}

// Runs the command parsed, once it is known to take as many --port as given.
int RunLeaf(const CLI::App& app, const Leaf& leaf, const Common& common) {
  const std::size_t ports = common.ports.size();
  if (leaf.ports == PortUse::none) {
    if (ports > 0) {
      return UsageError(app, CLI::ValidationError("--port", leaf.name + " takes none"));
    }
  } else if (ports == 0 && leaf.ports != PortUse::optional) {
    return UsageError(app, CLI::RequiredError("--port"));
  } else if (ports > 1 && leaf.ports != PortUse::many) {
    return UsageError(app, CLI::ValidationError(
                               "--port", "only update takes several ports, " + leaf.name + " one"));
  }

  base::InstallCancelHandlers();
  try {
    return PrintResult(leaf.run(), leaf.name, common.json);
  } catch (const std::exception& error) {
    // Whatever went wrong, a script gets an error line and a code, not an
    // abort.
    const commands::Failure failure = commands::FailureOf(error);
    base::PrintErrorLine(base::ErrorLine(leaf.name, failure.reason));
    return failure.code;
  }
}

}  // namespace

}  // namespace cli

int main(int argc, char** argv) {
  CLI::App app{
      "Reads and writes the settings and service parameters of a USB to M-Bus "
      "adapter and updates its firmware, over its serial port.",
      base::kProgramName};
  cli::Common common;
  const cli::Leaves leaves = cli::DeclareCommands(
      app, common, base::Utf8Text(host::ImagePath(commands::ProgramFolder(argv[0]))));

  std::vector<std::string> words = commands::Utf8Arguments(argc, argv);
  std::vector<char*> wordPointers;
  for (std::string& word : words) wordPointers.push_back(word.data());
  try {
    app.parse(static_cast<int>(wordPointers.size()), wordPointers.data());
  } catch (const CLI::ParseError& error) {
    return cli::UsageError(app, error);
  }
  const auto leaf = std::find_if(leaves.begin(), leaves.end(), [](const cli::Leaf& candidate) {
    return candidate.app->parsed();
  });
  if (leaf == leaves.end()) return cli::UsageError(app, CLI::RequiredError("a command"));
  return cli::RunLeaf(app, *leaf, common);
}
