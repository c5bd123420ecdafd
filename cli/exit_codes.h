// The exit codes of sw40913-cli: one per outcome, so a script or a
// production line can tell them apart without reading the texts.
#pragma once

#include <array>
#include <exception>
#include <string>

#include "link/firmware_update.h"

namespace cli {

enum ExitCode : int {
  kSuccess = 0,
  kUsageError = 1,
  kPortError = 2,
  kNotInBootMode = 3,
  kOtherDevice = 4,
  kImageMissing = 5,
  kWriteError = 6,
  kReadError = 7,
  kErrorAfterRead = 8,
  kNoAnswer = 9,
  kImageMismatch = 10,
  kStationFileError = 11,
  kPortDisturbed = 12,
  kInternalError = 13,
  kCancelled = 130,
};

struct ExitCodeMeaning {
  ExitCode code;
  const char* meaning;
};

// For --help; the README carries the same table.
inline constexpr std::array<ExitCodeMeaning, 15> kExitCodeMeanings{{
    {kSuccess, "success; for update: every adapter ended with \"Update Done\""},
    {kUsageError, "usage error: unknown option, value outside its list, number text not converted"},
    {kPortError,
     "the port could not be opened (no such port, permission denied, busy, not serial)"},
    {kNotInBootMode, "no boot loader answered (\"The device isn't on Boot Mode\")"},
    {kOtherDevice, "\"You cannot use this software for this device\""},
    {kImageMissing, "\"The Firmware file isn't in MASTER folder\" (image file missing)"},
    {kWriteError,
     "\"Error in Write Firmware\"; also when another program is writing the image that "
     "--expect-sha256 or the station checks (nothing was sent)"},
    {kReadError, "\"Error in Read Firmware\""},
    {kErrorAfterRead,
     "\"Error after read\" (the read-back differs from the image); for station also a protection "
     "word or MAC address read back other than written"},
    {kNoAnswer,
     "the adapter did not answer or refused: a read failed (also in the update's device check), "
     "a write was not acknowledged, or the line was lost"},
    {kImageMismatch, "the image's SHA-256 is not the one --expect-sha256 names; nothing was sent"},
    {kStationFileError,
     "station: the MAC pool is used up or cannot be read or written, or the journal cannot be "
     "written; station --db and db: the database cannot be reached or used, or refused"},
    {kPortDisturbed,
     "doctor: another program would disturb the port (ModemManager probing it, brltty "
     "claiming it)"},
    {kInternalError,
     "internal error: a fault of sw40913-cli itself, not of the adapter or the port (the error "
     "line says what; please report it)"},
    {kCancelled,
     "cancelled by Ctrl-C, SIGTERM or SIGHUP (Ctrl-Break or closing the console on Windows)"},
}};

ExitCode ExitCodeOf(devlink::UpdateResult result);

struct Failure {
  ExitCode code;
  std::string reason;
};

// What an exception that ended a command or a port's run means: a line that
// the system refused is the adapter lost; anything else is this program's
// own fault, told apart so nobody blames the adapter for it.
Failure FailureOf(const std::exception& error);

}  // namespace cli
