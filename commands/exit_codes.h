// The exit codes of sw40913-cli: one per outcome, so a script or a
// production line can tell them apart without reading the texts.
#pragma once

#include <array>
#include <exception>
#include <string>

#include "base/result.h"
#include "link/firmware_update.h"

namespace commands {

// kExit...: the link's texts of the same outcomes (devlink::kWriteError and
// the like) have the plain names.
enum ExitCode : int {
  kExitSuccess = 0,
  kExitUsageError = 1,
  kExitPortError = 2,
  kExitNotInBootMode = 3,
  kExitOtherDevice = 4,
  kExitImageMissing = 5,
  kExitWriteError = 6,
  kExitReadError = 7,
  kExitErrorAfterRead = 8,
  kExitNoAnswer = 9,
  kExitImageMismatch = 10,
  kExitStationFileError = 11,
  kExitPortDisturbed = 12,
  kExitInternalError = 13,
  kExitReleaseRefused = 14,
  kExitLineUnreachable = 15,
  kExitLineRefused = 16,
  kExitCancelled = 130,
};

struct ExitCodeMeaning {
  ExitCode code;
  const char* meaning;
};

// For --help; docs/command-line.md carries the same table.
inline constexpr std::array<ExitCodeMeaning, 18> kExitCodeMeanings{{
    {kExitSuccess, "success; for update: every adapter ended with \"Update Done\""},
    {kExitUsageError,
     "usage error: unknown option, value outside its list, number text not converted"},
    {kExitPortError,
     "the port could not be opened (no such port, permission denied, busy, not serial)"},
    {kExitNotInBootMode, "no boot loader answered (\"The device isn't on Boot Mode\")"},
    {kExitOtherDevice, "\"You cannot use this software for this device\""},
    {kExitImageMissing, "\"The Firmware file isn't in MASTER folder\" (image file missing)"},
    {kExitWriteError,
     "\"Error in Write Firmware\"; also when another program is writing the image that "
     "--expect-sha256 or the station checks (nothing was sent)"},
    {kExitReadError, "\"Error in Read Firmware\""},
    {kExitErrorAfterRead,
     "\"Error after read\" (the read-back differs from the image); for station also a protection "
     "word or MAC address read back other than written"},
    {kExitNoAnswer,
     "the adapter did not answer or refused: a read failed (also in the update's device check), "
     "a write was not acknowledged, or the line was lost"},
    {kExitImageMismatch,
     "the image's SHA-256 is not the one --expect-sha256 names; nothing was sent"},
    {kExitStationFileError,
     "station: the MAC pool is used up or cannot be read or written, or the journal, the spool "
     "or another of the station's own files cannot be read or written"},
    {kExitPortDisturbed,
     "doctor: another program would disturb the port (ModemManager probing it, brltty "
     "claiming it)"},
    {kExitInternalError,
     "internal error: a fault of sw40913-cli itself, not of the adapter or the port (the error "
     "line says what; please report it)"},
    {kExitReleaseRefused,
     "station --project: the project's release was refused by the station's trust file (a "
     "signature missing or not trusted, another project or version, an old release again); "
     "nothing was sent"},
    {kExitLineUnreachable,
     "station --db and db: the line's database could not be reached, or could not serve then "
     "(it went away, a statement timed out, it ran out of resources or its operator stopped it); "
     "doctor --db: the database was not reached, or cannot serve the line safely as found"},
    {kExitLineRefused,
     "station --db and db: the line's database refused: a right the login lacks, a rule of its "
     "schema (or a schema version this program does not know), a value it cannot take, or a "
     "project, version or pool it does not hold"},
    {kExitCancelled,
     "cancelled by Ctrl-C, SIGTERM or SIGHUP (Ctrl-Break or closing the console on Windows)"},
}};

ExitCode ExitCodeOf(devlink::UpdateResult result);

// The exit code of a failure of the line's database, by its kind: a
// server that could not be reached or serve, or one that refused.
ExitCode LineExitCode(base::ErrorKind kind);

struct Failure {
  ExitCode code;
  std::string reason;
};

// What an exception that ended a command or a port's run means: a line that
// the system refused is the adapter lost; anything else is this program's
// own fault, told apart so nobody blames the adapter for it.
Failure FailureOf(const std::exception& error);

}  // namespace commands
