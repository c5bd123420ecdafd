// adapter-sim: the simulated adapter on a pseudo-terminal. Prints
// "PTY <slave path>" as its first line, serves until SIGINT or SIGTERM (or
// until it unplugs itself), then writes the memory dump.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "link/frames.h"
#include "sim/adapter_model.h"
#include "sim/pty_server.h"

namespace {

// The exit status of a bad command line, also of a link or log that the
// system refuses.
constexpr int kUsageStatus = 2;

// The longest latency timer of the USB bridges that the simulator shows.
constexpr int kLongestUsbLatency = 16;

// The longest acknowledgement ending the simulator sends.
constexpr std::size_t kLongestAckEnd = 16;

// A link or log that the system refuses; exit status as for a bad option.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  sim::AdapterOptions adapter;
  std::string link;
  std::string log;
  std::string dump;
};

// Hexadecimal digits of either case, at most `digits` of them, or exactly
// that many when `exact`.
std::uint64_t ParseHex(const std::string& option, std::string_view text, std::size_t digits,
                       bool exact) {
  if (text.empty() || text.size() > digits || (exact && text.size() != digits)) {
    throw CLI::ValidationError(option + " wants " + (exact ? "" : "up to ") +
                               std::to_string(digits) + " hexadecimal digits");
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = devlink::HexDigitValue(c, true);
    if (digit < 0) throw CLI::ValidationError(option + ": not hexadecimal: " + std::string(text));
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Decimal digits only: CLI11's own conversion would take "010" as octal.
int ParseCount(const std::string& option, std::string_view text, int least, int most) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < least || value > most) {
    std::string wanted = " wants a whole number of at least " + std::to_string(least);
    if (most < std::numeric_limits<int>::max()) wanted += " and at most " + std::to_string(most);
    throw CLI::ValidationError(option + wanted);
  }
  return value;
}

// C's escapes for the characters a terminal cannot type into an argument.
std::string Unescape(const std::string& option, std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) throw CLI::ValidationError(option + ": a lone \\ at the end");
    switch (text[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      default: throw CLI::ValidationError(option + ": unknown escape \\" + text[i]);
    }
  }
  return out;
}

std::vector<std::uint8_t> ReadImage(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw CLI::ValidationError("cannot read the image " + path);
  std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(file), {}};
  if (image.size() > devlink::kImageSize) {
    throw CLI::ValidationError("the image " + path + " is larger than the image area");
  }
  return image;
}

// An option whose text `take` checks, and converts into the settings.
CLI::Option* AddTaken(CLI::App& app, const std::string& name, const std::string& type,
                      const std::string& help, std::function<void(const std::string&)> take) {
  return app.add_option_function<std::string>(name, std::move(take), help)->type_name(type);
}

// `Word`: a 32-bit number, or an optional one.
template <typename Word>
CLI::Option* AddHex(CLI::App& app, const std::string& name, std::size_t digits,
                    const std::string& help, Word& value) {
  return AddTaken(app, name, "HEX", help, [name, digits, &value](const std::string& text) {
    value = static_cast<std::uint32_t>(ParseHex(name, text, digits, false));
  });
}

// Exactly two digits per byte, the first byte first.
template <std::size_t N>
CLI::Option* AddBytes(CLI::App& app, const std::string& name, const std::string& help,
                      std::array<std::uint8_t, N>& bytes) {
  return AddTaken(app, name, "HEX" + std::to_string(2 * N), help,
                  [name, &bytes](const std::string& text) {
                    const std::uint64_t value = ParseHex(name, text, 2 * N, true);
                    for (std::size_t i = 0; i < N; ++i) {
                      bytes[i] = static_cast<std::uint8_t>(value >> (8 * (N - 1 - i)));
                    }
                  });
}

struct CountRange {
  int least;
  int most = std::numeric_limits<int>::max();
};

CLI::Option* AddCount(CLI::App& app, const std::string& name, const std::string& type,
                      CountRange range, const std::string& help, std::function<void(int)> take) {
  return AddTaken(app, name, type, help, [name, range, take](const std::string& text) {
    take(ParseCount(name, text, range.least, range.most));
  });
}

// The faults of a real adapter: refused writes, corrupted replies,
// silence, unplug, a bad flash cell.
void DeclareFaultOptions(CLI::App& app, sim::AdapterOptions& adapter) {
  AddCount(app, "--refuse-write-every", "N", {1}, "refuse every Nth write",
           [&adapter](int n) { adapter.refuseWriteEvery = n; });
  AddCount(app, "--corrupt-read-every", "N", {1}, "wrong checksum on every Nth read",
           [&adapter](int n) { adapter.corruptReadEvery = n; });
  AddCount(app, "--silent-every", "N", {1}, "no answer to every Nth request",
           [&adapter](int n) { adapter.silentEvery = n; });
  AddCount(app, "--silent-reads-after", "N", {1}, "no answer to any read after the Nth",
           [&adapter](int n) { adapter.silentReadsAfter = n; });
  AddCount(app, "--unplug-after-writes", "N", {1}, "the Nth write closes the line",
           [&adapter](int n) { adapter.unplugAfterWrites = n; });
  AddCount(app, "--unplug-after-reads", "N", {1}, "the Nth read closes the line",
           [&adapter](int n) { adapter.unplugAfterReads = n; });
  AddHex(app, "--bad-cell", 5, "a flash cell that flips the lowest bit written", adapter.badCell);
}

// How the answers reach the client: their pace and their pieces.
void DeclareDeliveryOptions(CLI::App& app, sim::AdapterOptions& adapter) {
  sim::Delivery& delivery = adapter.delivery;
  AddCount(app, "--flash-ms", "MS", {0}, "time to program a written block",
           [&adapter](int ms) { adapter.flashTime = std::chrono::milliseconds(ms); });
  app.add_flag("--pace", adapter.pace, "answer at the pace of 115200 baud");
  CLI::Option* tailDelay = AddCount(
      app, "--tail-delay", "MS", {1}, "send an answer's last characters MS ms after the rest",
      [&delivery](int ms) { delivery.tailDelay = std::chrono::milliseconds(ms); });
  AddCount(app, "--tail-length", "N", {1},
           "how many last characters (default: the line end, else the last character)",
           [&delivery](int n) { delivery.tailLength = static_cast<std::size_t>(n); })
      ->needs(tailDelay);
  AddCount(app, "--usb-packets", "LATENCY_MS", {1, kLongestUsbLatency},
           "a USB bridge: 62-character packets, a short one held back LATENCY_MS ms (1 to 16)",
           [&delivery](int ms) { delivery.usbLatency = std::chrono::milliseconds(ms); });
  AddCount(app, "--dribble", "US", {1}, "send an answer's characters one by one, US us apart",
           [&delivery](int us) { delivery.dribble = std::chrono::microseconds(us); });
}

// The forms of the answers that the protocol leaves open.
void DeclareWordingOptions(CLI::App& app, sim::AdapterOptions& adapter) {
  sim::Wording& wording = adapter.wording;
  AddTaken(app, "--ack-lead", "TEXT",
           "the three characters before an acknowledgement's \"O.K.\" (default \"00 \"; \\r, "
           "\\n, \\t, \\\\ as in C)",
           [&wording](const std::string& text) {
             wording.ackLead = Unescape("--ack-lead", text);
             if (wording.ackLead.size() != 3) {
               throw CLI::ValidationError("--ack-lead wants three characters");
             }
           });
  AddTaken(app, "--ack-end", "TEXT", "what follows \"O.K.\" (default \"\\r\"; may be empty)",
           [&wording](const std::string& text) {
             wording.ackEnd = Unescape("--ack-end", text);
             if (wording.ackEnd.size() > kLongestAckEnd) {
               throw CLI::ValidationError("--ack-end wants at most " +
                                          std::to_string(kLongestAckEnd) + " characters");
             }
           });
  AddCount(app, "--random-forms", "SEED", {0},
           "each answer in a form picked at random from SEED among those a real adapter may use "
           "(acknowledgements, refusals, data replies, banners)",
           [&wording](int seed) { wording.randomSeed = static_cast<std::uint32_t>(seed); });
}

void DeclareOptions(CLI::App& app, Settings& settings) {
  // As a script builds a command line: a later value replaces an earlier.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  sim::AdapterOptions& adapter = settings.adapter;
  app.add_option("--link", settings.link, "symlink PATH to the pseudo-terminal (removed at exit)")
      ->type_name("PATH");
  app.add_flag_callback(
      "--not-boot", [&adapter] { adapter.bootMode = false; }, "application mode: answer nothing");
  AddHex(app, "--protection", 8, "protection word (up to 8 digits)", adapter.protectionWord);
  AddBytes(app, "--mac", "MAC address (12 digits)", adapter.mac);
  AddBytes(app, "--settings", "settings block (8 digits)", adapter.settings);
  AddTaken(app, "--image", "FILE", "firmware already in the image area",
           [&adapter](const std::string& path) { adapter.image = ReadImage(path); });
  DeclareFaultOptions(app, adapter);
  DeclareDeliveryOptions(app, adapter);
  DeclareWordingOptions(app, adapter);
  app.add_option("--log", settings.log, "append each frame received")->type_name("FILE");
  app.add_option("--dump", settings.dump, "write the whole memory at exit")->type_name("FILE");
}

// The symlink that --link asks for; it stands only while the line does.
class Link {
 public:
  Link(std::filesystem::path path, const std::string& target) : path_(std::move(path)) {
    if (path_.empty()) return;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(path_, error))) {
      // Only a symlink (a stale one, say) is ours to replace, never a file.
      if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path_, error))) {
        throw UsageError(path_.string() + " exists and is not a symlink");
      }
      std::filesystem::remove(path_, error);
    }
    std::filesystem::create_symlink(target, path_, error);
    if (error) throw UsageError("cannot make the link " + path_.string() + ": " + error.message());
    target_ = target;
  }
  ~Link() { Remove(); }
  // Once. Another simulator may have taken the name over meanwhile.
  void Remove() {
    if (target_.empty()) return;
    std::error_code error;
    if (std::filesystem::read_symlink(path_, error) == target_) {
      std::filesystem::remove(path_, error);
    }
    target_.clear();
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

 private:
  std::filesystem::path path_;
  std::filesystem::path target_;
};

sim::PtyServer* g_server = nullptr;

extern "C" void OnStopSignal(int) { g_server->RequestStop(); }

void HandleStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool WriteDump(const std::string& path, std::span<const std::uint8_t> memory) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(memory.data()),
             static_cast<std::streamsize>(memory.size()));
  file.close();
  return static_cast<bool>(file);
}

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

int Run(const Settings& settings) {
  sim::AdapterModel model(settings.adapter);
  std::unique_ptr<std::FILE, CloseFile> log;
  if (!settings.log.empty()) {
    log.reset(std::fopen(settings.log.c_str(), "a"));
    if (!log) throw UsageError("cannot open the log " + settings.log);
    model.SetFrameSink([log = log.get()](std::string_view frame) {
      std::fwrite(frame.data(), 1, frame.size(), log);
      std::fputc('\n', log);
      std::fflush(log);
    });
  }

  sim::PtyServer server;
  g_server = &server;
  HandleStopSignals();
  Link link(settings.link, server.SlavePath());
  std::cout << "PTY " << server.SlavePath() << std::endl;

  // Unplugged, the name goes before the line hangs up, as a device node
  // does: a link left to a closed pseudo-terminal would lead a watching
  // station to whichever program gets that terminal's number next.
  server.Serve(model, [&link] { link.Remove(); });

  if (!settings.dump.empty() && !WriteDump(settings.dump, model.Memory())) {
    std::cerr << "adapter-sim: cannot write the dump " << settings.dump << "\n";
    return 1;
  }
  return 0;
}

// One line, the program's name in front: a script may start several.
int Complain(const char* what, int status) {
  std::cerr << "adapter-sim: " << what << "\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "The simulated adapter on a pseudo-terminal: prints \"PTY <path>\" first, serves until "
      "SIGINT or SIGTERM (or until it unplugs itself), then writes the memory dump.",
      "adapter-sim"};
  Settings settings;
  DeclareOptions(app, settings);
  try {
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
      // --help ends the parse as well, with status 0.
      if (error.get_exit_code() == 0) return app.exit(error);
      return Complain(error.what(), kUsageStatus);
    }
    return Run(settings);
  } catch (const UsageError& error) {
    return Complain(error.what(), kUsageStatus);
  } catch (const std::exception& error) {
    return Complain(error.what(), 1);
  }
}
