#include "commands/commands.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/cancel.h"
#include "base/console.h"
#include "commands/connection.h"
#include "link/parameters.h"
#include "link/port_discovery.h"

namespace commands {
namespace {

// One value as a command shows it: a line "<label>: <text>" and a member of
// the JSON object.
struct Shown {
  const char* label;
  const char* key;
  std::string text;
};

// Both outputs come from the same list, so they cannot disagree: {"MAC address", "mac", X} gives
// the line "MAC address: X" and the member "mac" with X.
void Show(CommandResult& result, const std::vector<Shown>& values) {
  for (const Shown& value : values) {
    result.lines.push_back(std::string(value.label) + ": " + value.text);
    result.json[value.key] = value.text;
  }
}

// Opens the target's port, runs `body` on it, and turns a failed step into
// the command's error line and exit code.
template <typename Body>
CommandResult OnAdapter(const Target& target, Body body) {
  CommandResult result;
  result.json["port"] = target.port;
  Connection connection(target.port, target.trace);
  Outcome outcome = connection.Open();
  if (outcome.code == kExitSuccess) outcome = body(connection, result);
  // Ctrl-C between the waits that poll for it still ends as cancelled.
  if (outcome.code != kExitCancelled && base::CancelRequested()) outcome = CancelledOutcome();
  if (outcome.code != kExitSuccess) {
    result.code = outcome.code;
    result.errors.push_back(base::ErrorLine(connection.Subject(), outcome.reason));
    result.json["error"] = outcome.reason;
  }
  return result;
}

// A parameter read; `shown` turns the worker's result fields into values.
template <typename Values>
CommandResult ReadParameter(const Target& target,
                            devlink::StartResult (devlink::Tarm_SER::*start)(),
                            const char* failureText, Values shown) {
  return OnAdapter(target, [&](Connection& connection, CommandResult& result) {
    // `start` is a member pointer, so the three reads share this path. The worker's fields are
    // read only after a good outcome; a failed read shows no values.
    Outcome outcome = connection.Read(start, failureText);
    if (outcome.code == kExitSuccess) Show(result, shown(connection.Worker()));
    return outcome;
  });
}

// A parameter write (StartWriteParams' offset and target); once the adapter
// has acknowledged it, shows what was written.
CommandResult WriteParameter(const Target& target, std::span<const std::uint8_t> bytes,
                             std::int32_t offset, devlink::WriteTarget area,
                             const std::vector<Shown>& written) {
  // `bytes` is a view and is not copied here. The call returns only after the wait has ended, so a
  // temporary array in the caller's argument list lives long enough.
  return OnAdapter(target, [&](Connection& connection, CommandResult& result) {
    Outcome outcome = connection.Write(bytes, offset, area);
    // `written` comes from the request, not from the adapter: nothing is read back here.
    if (outcome.code == kExitSuccess) Show(result, written);
    return outcome;
  });
}

// Position of `text` in `list`; the parser lets only list texts through.
std::uint8_t IndexIn(std::span<const char* const> list, const std::string& text) {
  // The position is the byte that gets written, so the order of the list matters: its third text
  // gives 2. A text outside the list would give the list's size, one past the last valid index.
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const char* item) { return text == item; });
  return static_cast<std::uint8_t>(found - list.begin());
}

// `value()` needs a text that converts. The 32 matches the width of the result, as the 64 in Mac
// does.
std::uint32_t Protection(const std::string& text) {
  return static_cast<std::uint32_t>(devlink::ParseNumberText(text, 32).value());
}

std::uint64_t Mac(const std::string& text) { return devlink::ParseNumberText(text, 64).value(); }

// The order is fixed: USB baud rate, USB parity, M-Bus baud rate, M-Bus parity. WriteSettings
// builds its bytes in the same order, so a read and a write show the same labels and keys.
std::vector<Shown> SettingsShown(const std::array<std::string, 4>& texts) {
  return {{"USB baud rate", "usbBaud", texts[0]},
          {"USB parity", "usbParity", texts[1]},
          {"M-Bus baud rate", "mbusBaud", texts[2]},
          {"M-Bus parity", "mbusParity", texts[3]}};
}

}  // namespace

CommandResult Refused(ExitCode code, const std::string& subject, const std::string& reason) {
  CommandResult result;
  result.code = code;
  result.errors.push_back(base::ErrorLine(subject, reason));
  result.json["error"] = reason;
  return result;
}

CommandResult ListPorts() {
  CommandResult result;
  base::Json entries = base::Json::array();
  for (const devlink::PortInfo& port : devlink::ListSerialPorts()) {
    std::string line = port.name;
    const auto append = [&line](const std::string& field) {
      if (!field.empty()) line += "  " + field;
    };
    if (!port.usbVendorId.empty()) append(port.usbVendorId + ":" + port.usbProductId);
    append(port.manufacturer);
    append(port.product);
    if (!port.serialNumber.empty()) append("serial " + port.serialNumber);
    result.lines.push_back(line);
    entries.push_back({{"name", port.name},
                       {"vendorId", port.usbVendorId},
                       {"productId", port.usbProductId},
                       {"manufacturer", port.manufacturer},
                       {"product", port.product},
                       {"serialNumber", port.serialNumber}});
  }
  result.json["ports"] = entries;
  return result;
}

CommandResult BootCheck(const Target& target) {
  // The return type is written out because the braced returns give the lambda nothing to deduce it
  // from.
  return OnAdapter(target, [](Connection& connection, CommandResult& result) -> Outcome {
    const bool bootMode = devlink::QueryBootVersion(connection.Worker());
    result.json["bootMode"] = bootMode;
    if (!bootMode) return {kExitNotInBootMode, devlink::kNotInBootMode};
    result.lines.push_back(connection.Port() + ": the boot loader answered");
    return {};
  });
}

CommandResult ReadSettings(const Target& target) {
  return ReadParameter(target, &devlink::Tarm_SER::StartReadSettings, devlink::kReadDataError,
                       [](const devlink::Tarm_SER& worker) {
                         return SettingsShown(devlink::SettingsTexts(worker.FSettings));
                       });
}

CommandResult WriteSettings(const Target& target, const SettingsChoice& choice) {
  // Each byte is a list position: choices at positions 2, 0, 1 and 1 give the bytes 2, 0, 1, 1.
  // The write covers all four, so no setting can be left out.
  const std::array<std::uint8_t, 4> bytes{IndexIn(devlink::kBaudRates, choice.usbBaud),
                                          IndexIn(devlink::kParities, choice.usbParity),
                                          IndexIn(devlink::kBaudRates, choice.mbusBaud),
                                          IndexIn(devlink::kParities, choice.mbusParity)};
  return WriteParameter(
      target, bytes, 0, kSettingsArea,
      SettingsShown({choice.usbBaud, choice.usbParity, choice.mbusBaud, choice.mbusParity}));
}

CommandResult ReadProtection(const Target& target) {
  return ReadParameter(
      target, &devlink::Tarm_SER::StartReadProtection, devlink::kReadProtectionError,
      [](const devlink::Tarm_SER& worker) {
        return std::vector<Shown>{
            {"Protection", "protection", devlink::ProtectionText(worker.FProtectionWord)}};
      });
}

CommandResult WriteProtection(const Target& target, const std::string& text) {
  // The bytes and the shown text both come from this word, so the user sees the converted value
  // and not their own spelling.
  const std::uint32_t word = Protection(text);
  return WriteParameter(target, devlink::ProtectionBytes(word), 0, kServiceArea,
                        {{"Protection written", "protection", devlink::ProtectionText(word)}});
}

CommandResult ReadMac(const Target& target) {
  return ReadParameter(
      target, &devlink::Tarm_SER::StartReadMac, devlink::kReadDataError,
      [](const devlink::Tarm_SER& worker) {
        return std::vector<Shown>{{"MAC address", "mac", devlink::MacText(worker.FMacAddress)}};
      });
}

CommandResult WriteMac(const Target& target, const std::string& text) {
  const auto mac = devlink::MacBytes(Mac(text));
  // Starts at the address's own place in the service block, so the bytes before it are not part of
  // this write.
  return WriteParameter(target, mac, kMacOffset, kServiceArea,
                        {{"MAC address written", "mac", devlink::MacText(mac)}});
}

CommandResult WriteAll(const Target& target, const std::string& protection,
                       const std::string& mac) {
  const std::uint32_t word = Protection(protection);
  const std::uint64_t macValue = Mac(mac);
  const auto macBytes = devlink::MacBytes(macValue);
  // Both values go out in one job from the start of the block, so a single outcome covers them.
  // ServiceBytes takes the address as a number and MacText takes it as bytes, hence the two forms.
  return WriteParameter(target, devlink::ServiceBytes(word, macValue), 0, kServiceArea,
                        {{"Protection written", "protection", devlink::ProtectionText(word)},
                         {"MAC address written", "mac", devlink::MacText(macBytes)}});
}

}  // namespace commands
