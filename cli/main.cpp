// sw40913-cli: the adapter's commands for scripts and production lines.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>

#include "cli/cancel.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/doctor.h"
#include "cli/host.h"
#include "cli/image_identity.h"
#include "cli/station/station.h"
#ifndef _WIN32
#include "cli/station/db_commands.h"
#include "cli/station/pg.h"
#endif
#include "link/firmware_update.h"
#include "link/parameters.h"
#include "link/utf8_path.h"

namespace {

namespace fs = std::filesystem;
using namespace cli;

std::string ExitCodeHelp() {
  std::string text = "Exit codes:\n";
  for (const ExitCodeMeaning& entry : kExitCodeMeanings) {
    char code[8];
    std::snprintf(code, sizeof code, "%5d  ", entry.code);
    text += code + std::string(entry.meaning) + "\n";
  }
  return text;
}

// A number text as the window accepts it, checked before any port opens:
// a text that does not convert writes nothing.
CLI::Validator NumberText(int bits) {
  return CLI::Validator(
      [bits](std::string& text) -> std::string {
        if (devlink::ParseNumberText(text, bits)) return {};
        return "\"" + text + "\" is not a " + std::to_string(bits) +
               "-bit number (decimal, or hexadecimal after $, 0x or x)";
      },
      "NUMBER");
}

std::vector<std::string> ListTexts(std::span<const char* const> list, int count) {
  return {list.begin(), list.begin() + count};
}

// A SHA-256 digest: 64 hexadecimal digits, taken in lower case.
CLI::Validator Sha256Digest() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const std::optional<std::string> digest = Sha256Text(text);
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
        const bool valid = text.size() == 9 && text[4] == ':' &&
                           std::all_of(text.begin(), text.end(), [](unsigned char c) {
                             return c == ':' || std::isxdigit(c);
                           });
        if (!valid) return "\"" + text + "\" is not VID:PID (four hexadecimal digits each)";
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
      [](std::string& text) -> std::string {
#ifdef _WIN32
        (void)text;
        return {};
#else
        return cli::pg::ConninfoProblem(text);
#endif
      },
      "CONNINFO");
}

// How many --port a command takes.
enum class PortUse { none, optional, one, many };

// A command at the end of the command line, and how to run it.
struct Leaf {
  CLI::App* app;
  std::string name;
  PortUse ports;
  std::function<CommandResult()> run;
};

int PrintResult(const CommandResult& result, const std::string& command, bool json) {
  for (const std::string& line : result.errors) PrintErrorLine(line);
  if (json) {
    Json object = result.json;
    object["command"] = command;
    object["exitCode"] = result.code;
    WriteOutput(JsonText(object) + "\n");
  } else {
    std::string text;
    for (const std::string& line : result.lines) text += line + "\n";
    WriteOutput(text);
  }
  return result.code;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Reads and writes the settings and service parameters of a USB to M-Bus "
      "adapter and updates its firmware, over its serial port.",
      kProgramName};
  app.set_version_flag("--version", std::string(kProgramName) + " " + SW40913_VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(ExitCodeHelp());

  std::vector<std::string> ports;
  bool trace = false;
  bool json = false;
  app.add_option("--port", ports,
                 "serial port: a name under /dev (ttyUSB0) or a path, on Windows COM5; "
                 "update takes it several times to update adapters in parallel")
      ->allow_extra_args(false);
  app.add_flag("--trace", trace,
               "write every frame sent and every reply received, time-stamped, to standard error");
  app.add_flag("--json", json, "print the result as one JSON object on standard output");

  const auto target = [&] { return Target{ports.empty() ? std::string() : ports.front(), trace}; };
  std::vector<Leaf> leaves;

  CLI::App* portsCommand = app.add_subcommand("ports", "list the serial ports present");
  leaves.push_back({portsCommand, "ports", PortUse::none, [] { return ListPorts(); }});

  CLI::App* bootCheck =
      app.add_subcommand("boot-check", "ask for the boot loader; exit 0 when it answered");
  leaves.push_back({bootCheck, "boot-check", PortUse::one, [&] { return BootCheck(target()); }});

  CLI::App* settings = app.add_subcommand("settings", "the adapter's serial settings");
  settings->require_subcommand(1);
  CLI::App* settingsRead = settings->add_subcommand("read", "read and show the settings");
  leaves.push_back(
      {settingsRead, "settings read", PortUse::one, [&] { return ReadSettings(target()); }});
  CLI::App* settingsWrite = settings->add_subcommand("write", "write the four settings");
  SettingsChoice choice;
  const auto usbBauds = ListTexts(devlink::kBaudRates, devlink::kUsbBaudCount);
  const auto mbusBauds = ListTexts(devlink::kBaudRates, devlink::kMBusBaudCount);
  const auto parities = ListTexts(devlink::kParities, devlink::kParities.size());
  settingsWrite->add_option("--usb-baud", choice.usbBaud, "USB baud rate")
      ->required()
      ->check(CLI::IsMember(usbBauds));
  settingsWrite->add_option("--usb-parity", choice.usbParity, "USB parity")
      ->required()
      ->transform(CLI::IsMember(parities, CLI::ignore_case));
  settingsWrite->add_option("--mbus-baud", choice.mbusBaud, "M-Bus baud rate")
      ->required()
      ->check(CLI::IsMember(mbusBauds));
  settingsWrite->add_option("--mbus-parity", choice.mbusParity, "M-Bus parity")
      ->required()
      ->transform(CLI::IsMember(parities, CLI::ignore_case));
  leaves.push_back({settingsWrite, "settings write", PortUse::one,
                    [&] { return WriteSettings(target(), choice); }});

  std::string protectionText, macText;
  CLI::App* protection = app.add_subcommand("protection", "the protection word");
  protection->require_subcommand(1);
  leaves.push_back({protection->add_subcommand("read", "read and show the protection word"),
                    "protection read", PortUse::one, [&] { return ReadProtection(target()); }});
  CLI::App* protectionWrite = protection->add_subcommand("write", "write the protection word");
  protectionWrite->add_option("TEXT", protectionText, "32-bit number: 0x12345678, $1a, -1, 42")
      ->required()
      ->check(NumberText(32));
  leaves.push_back({protectionWrite, "protection write", PortUse::one,
                    [&] { return WriteProtection(target(), protectionText); }});

  CLI::App* mac = app.add_subcommand("mac", "the MAC address");
  mac->require_subcommand(1);
  leaves.push_back({mac->add_subcommand("read", "read and show the MAC address"), "mac read",
                    PortUse::one, [&] { return ReadMac(target()); }});
  CLI::App* macWrite = mac->add_subcommand("write", "write the MAC address");
  macWrite->add_option("TEXT", macText, "number, low 48 bits used: 0x001122334455")
      ->required()
      ->check(NumberText(64));
  leaves.push_back(
      {macWrite, "mac write", PortUse::one, [&] { return WriteMac(target(), macText); }});

  CLI::App* writeAll =
      app.add_subcommand("write-all", "write the protection word and the MAC address in one frame");
  writeAll->add_option("PROTECTION", protectionText, "32-bit number")
      ->required()
      ->check(NumberText(32));
  writeAll->add_option("MAC", macText, "number, low 48 bits used")
      ->required()
      ->check(NumberText(64));
  leaves.push_back({writeAll, "write-all", PortUse::one,
                    [&] { return WriteAll(target(), protectionText, macText); }});

  CLI::App* update =
      app.add_subcommand("update",
                         "write the firmware image, read it back and compare; --port several times "
                         "updates adapters in parallel");
  std::string image = devlink::Utf8Text(devlink::ImagePath(ProgramFolder(argv[0])));
  UpdateSetup updateSetup;
  // The options of the update, which the station runs as well.
  const auto updateOptions = [&](CLI::App* command) {
    command->add_option("--image", image, "firmware image")->capture_default_str();
    command
        ->add_option("--retries", updateSetup.retryBound,
                     "failures of one block in a row that end the update (0: no limit)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    command
        ->add_option("--expect-sha256", updateSetup.expectedSha256,
                     "refuse any image whose SHA-256 is not this one, before anything is sent")
        ->transform(Sha256Digest());
  };
  updateOptions(update);
  leaves.push_back({update, "update", PortUse::many, [&] {
                      updateSetup.trace = trace;
                      const fs::path path = devlink::Utf8Path(image);
                      // The user is told to put the image there: the folder is.
                      if (update->count("--image") == 0) devlink::MakeImageFolder(path);
                      // Messages name the image by its full path.
                      std::error_code error;
                      const fs::path absolute = fs::absolute(path, error);
                      return Update(ports, error ? path : absolute, updateSetup);
                    }});

  CLI::App* doctor = app.add_subcommand(
      "doctor",
      "check the port (or every port present), the user's right to open it, programs that "
      "hold or disturb it, the image and its folder, and with --port the boot loader; each "
      "problem with its fix");
  doctor->add_option("--image", image, "firmware image")->capture_default_str();
  leaves.push_back({doctor, "doctor", PortUse::optional, [&] {
                      DoctorOptions doctorOptions;
                      doctorOptions.port = ports.empty() ? std::string() : ports.front();
                      doctorOptions.trace = trace;
                      doctorOptions.image = devlink::Utf8Path(image);
                      if (doctor->count("--image") == 0) {
                        devlink::MakeImageFolder(doctorOptions.image);
                      }
                      return Doctor(doctorOptions);
                    }});

  CLI::App* station = app.add_subcommand(
      "station",
      "production station: update (and provision) every adapter plugged in, until Ctrl-C");
  updateOptions(station);
  StationOptions stationOptions;
  station
      ->add_option("--match", stationOptions.watch.matches,
                   "only USB serial ports of this vendor:product (hexadecimal); repeatable")
      ->transform(UsbPair());
  station
      ->add_option("--watch", stationOptions.watch.globs,
                   "watch the paths this glob matches instead of the USB serial ports; "
                   "repeatable")
      ->excludes("--match");
  std::string stationProtection;
  CLI::Option* stationProtectionOption =
      station
          ->add_option("--protection", stationProtection,
                       "protection word to write to each adapter")
          ->check(NumberText(32));
  CLI::Option* stationPool =
      station->add_option("--mac-pool", stationOptions.macPool,
                          "pool file of MAC addresses (with --db: the name of a pool in the "
                          "database): each adapter gets the next one");
  CLI::Option* journal = station->add_option("--journal", stationOptions.journal,
                                             "append one JSON line per adapter to this file");
  std::string stationDb;
  CLI::Option* stationDbOption =
      station
          ->add_option("--db", stationDb,
                       "keep the MAC pool and the records in this PostgreSQL database (libpq "
                       "connection string or URI; no password in it: use the password file)")
          ->excludes(journal)
          ->check(Conninfo());
  // The project's version brings the image, the protection word and the
  // pool: given here as well, one of the two would be ignored.
  station
      ->add_option("--project", stationOptions.project,
                   "with --db: give every adapter the project's released version (its image, "
                   "protection word and MAC pool), and a new release from the next adapter on")
      ->needs(stationDbOption)
      ->excludes("--image")
      ->excludes("--expect-sha256")
      ->excludes(stationProtectionOption)
      ->excludes(stationPool);
  station->add_option("--on-done", stationOptions.onDone,
                      "run this command for each finished adapter, its record as one JSON line "
                      "on standard input; no shell: words split at blanks, quotes group them");
  int onDoneSeconds = 30;
  station
      ->add_option("--on-done-timeout", onDoneSeconds,
                   "seconds after which the --on-done command is killed")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  stationOptions.spool = "sw40913-spool.jsonl";
  station
      ->add_option("--spool", stationOptions.spool,
                   "with --db: where records wait while the database is away")
      ->capture_default_str();
  leaves.push_back({station, "station", PortUse::none, [&] {
                      stationOptions.image = image;
                      stationOptions.update = updateSetup;
                      stationOptions.update.trace = trace;
                      stationOptions.json = json;
                      stationOptions.db = stationDb;
                      stationOptions.onDoneBound = std::chrono::seconds(onDoneSeconds);
                      if (!stationProtection.empty()) {
                        stationOptions.protection = static_cast<std::uint32_t>(
                            devlink::ParseNumberText(stationProtection, 32).value());
                      }
                      return Station(stationOptions);
                    }});

#ifndef _WIN32
  // The line's database: its schema, pools, report and history.
  CLI::App* db = app.add_subcommand("db", "the database of a line of stations (station --db)");
  db->require_subcommand(1);
  std::string conninfo, poolName, poolFirst, poolLast, since, reportStation, findKey;
  const auto dbOption = [&](CLI::App* command) {
    command
        ->add_option("--db", conninfo,
                     "libpq connection string or URI; PG* variables and the password file "
                     "fill in the rest")
        ->required()
        ->check(Conninfo());
  };
  CLI::App* dbInit = db->add_subcommand("init", "create or upgrade the schema");
  dbOption(dbInit);
  leaves.push_back({dbInit, "db init", PortUse::none, [&] { return DbInit(conninfo); }});
  CLI::App* dbPool = db->add_subcommand("pool", "the MAC pools");
  dbPool->require_subcommand(1);
  CLI::App* dbPoolAdd = dbPool->add_subcommand("add", "add a pool of the MACs FIRST to LAST");
  dbOption(dbPoolAdd);
  dbPoolAdd->add_option("NAME", poolName, "the pool's name")->required();
  dbPoolAdd->add_option("FIRST", poolFirst, "first MAC address")->required()->check(NumberText(64));
  dbPoolAdd->add_option("LAST", poolLast, "last MAC address")->required()->check(NumberText(64));
  leaves.push_back({dbPoolAdd, "db pool add", PortUse::none,
                    [&] { return DbPoolAdd(conninfo, poolName, poolFirst, poolLast); }});
  CLI::App* dbPoolList = dbPool->add_subcommand("list", "the pools: given and left");
  dbOption(dbPoolList);
  leaves.push_back(
      {dbPoolList, "db pool list", PortUse::none, [&] { return DbPoolList(conninfo); }});
  CLI::App* dbReport =
      db->add_subcommand("report", "per station and image: units, passed, failed, median time");
  dbOption(dbReport);
  dbReport->add_option("--since", since, "only records from this date or time on (2026-12-01)");
  dbReport->add_option("--station", reportStation, "only this station (host name)");
  leaves.push_back({dbReport, "db report", PortUse::none,
                    [&] { return DbReport(conninfo, since, reportStation); }});
  CLI::App* dbFind = db->add_subcommand("find", "every record of one unit");
  dbOption(dbFind);
  dbFind->add_option("KEY", findKey, "its MAC address or USB serial number")->required();
  leaves.push_back({dbFind, "db find", PortUse::none, [&] { return DbFind(conninfo, findKey); }});

  CLI::App* dbProject = db->add_subcommand(
      "project", "the line's firmware: projects, their versions, approvals and releases");
  dbProject->require_subcommand(1);
  NewVersion newVersion;
  std::string projectName, releaseWhy;
  int projectVersion = 0;
  const auto projectArguments = [&](CLI::App* command, bool withVersion) {
    dbOption(command);
    command->add_option("NAME", projectName, "the project's name")->required();
    if (withVersion) {
      command->add_option("VERSION", projectVersion, "the version's number")
          ->required()
          ->check(CLI::PositiveNumber);
    }
  };
  CLI::App* dbProjectAdd = dbProject->add_subcommand(
      "add", "add a version to the project (made when first named); it never changes after");
  projectArguments(dbProjectAdd, false);
  dbProjectAdd->add_option("--image", newVersion.image, "firmware image")->required();
  dbProjectAdd->add_option("--protection", newVersion.protection, "protection word to write")
      ->required()
      ->check(NumberText(32));
  dbProjectAdd->add_option("--mac-pool", newVersion.macPool, "the pool the MACs come from")
      ->required();
  dbProjectAdd->add_option("--note", newVersion.note, "what the version is, for people");
  leaves.push_back({dbProjectAdd, "db project add", PortUse::none, [&] {
                      newVersion.project = projectName;
                      return DbProjectAdd(conninfo, newVersion);
                    }});
  CLI::App* dbProjectApprove = dbProject->add_subcommand(
      "approve", "approve a version, as another person than the one who added it");
  projectArguments(dbProjectApprove, true);
  leaves.push_back({dbProjectApprove, "db project approve", PortUse::none,
                    [&] { return DbProjectApprove(conninfo, projectName, projectVersion); }});
  CLI::App* dbProjectRelease = dbProject->add_subcommand(
      "release", "make an approved version the current one (also going back to an older one)");
  projectArguments(dbProjectRelease, true);
  dbProjectRelease->add_option("--why", releaseWhy, "why, for the project's history")->required();
  leaves.push_back({dbProjectRelease, "db project release", PortUse::none, [&] {
                      return DbProjectRelease(conninfo, projectName, projectVersion, releaseWhy);
                    }});
  CLI::App* dbProjectList =
      dbProject->add_subcommand("list", "the projects and their current version");
  dbOption(dbProjectList);
  leaves.push_back(
      {dbProjectList, "db project list", PortUse::none, [&] { return DbProjectList(conninfo); }});
  CLI::App* dbProjectShow = dbProject->add_subcommand(
      "show", "a project's versions, who added and approved each, the current one, its history");
  projectArguments(dbProjectShow, false);
  leaves.push_back({dbProjectShow, "db project show", PortUse::none,
                    [&] { return DbProjectShow(conninfo, projectName); }});
#endif

  const auto usageError = [&](const CLI::Error& error) {
    return app.exit(error) == 0 ? kSuccess : kUsageError;
  };
  std::vector<std::string> words = Utf8Arguments(argc, argv);
  std::vector<char*> wordPointers;
  for (std::string& word : words) wordPointers.push_back(word.data());
  try {
    app.parse(static_cast<int>(wordPointers.size()), wordPointers.data());
  } catch (const CLI::ParseError& error) {
    return usageError(error);
  }
  const auto leaf = std::find_if(leaves.begin(), leaves.end(),
                                 [](const Leaf& candidate) { return candidate.app->parsed(); });
  if (leaf == leaves.end()) return usageError(CLI::RequiredError("a command"));
  if (leaf->ports == PortUse::none) {
    if (!ports.empty()) {
      return usageError(CLI::ValidationError("--port", leaf->name + " takes none"));
    }
  } else if (ports.empty() && leaf->ports != PortUse::optional) {
    return usageError(CLI::RequiredError("--port"));
  } else if (ports.size() > 1 && leaf->ports != PortUse::many) {
    return usageError(
        CLI::ValidationError("--port", "only update takes several ports, " + leaf->name + " one"));
  }

  InstallCancelHandlers();
  try {
    return PrintResult(leaf->run(), leaf->name, json);
  } catch (const std::exception& error) {
    // Whatever went wrong, a script gets an error line and a code, not an
    // abort.
    const Failure failure = FailureOf(error);
    PrintErrorLine(ErrorLine(leaf->name, failure.reason));
    return failure.code;
  }
}
