// adapter-sim: the simulated adapter on a pseudo-terminal. Prints
// "PTY <slave path>" as its first line, serves until SIGINT or SIGTERM (or
// until it unplugs itself), then writes the memory dump.
#include <signal.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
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

constexpr char kUsage[] =
    "usage: adapter-sim [options]\n"
    "  --link PATH               symlink PATH to the pseudo-terminal (removed at exit)\n"
    "  --not-boot                application mode: answer nothing\n"
    "  --protection HEX          protection word (up to 8 digits)\n"
    "  --mac HEX12               MAC address (12 digits)\n"
    "  --settings HEX8           settings block (8 digits)\n"
    "  --image FILE              firmware already in the image area\n"
    "  --refuse-write-every N    refuse every Nth write\n"
    "  --corrupt-read-every N    wrong checksum on every Nth read\n"
    "  --silent-every N          no answer to every Nth request\n"
    "  --silent-reads-after N    no answer to any read after the Nth\n"
    "  --unplug-after-writes N   the Nth write closes the line\n"
    "  --bad-cell HEX            a flash cell that flips the lowest bit written\n"
    "  --flash-ms MS             time to program a written block\n"
    "  --pace                    answer at the pace of 115200 baud\n"
    "  --tail-delay MS           send an answer's last characters MS ms after the rest\n"
    "  --tail-length N           how many last characters (default: the line end,\n"
    "                            else the last character)\n"
    "  --usb-packets LATENCY_MS  a USB bridge: 62-character packets, a short one held\n"
    "                            back LATENCY_MS ms (1 to 16)\n"
    "  --dribble US              send an answer's characters one by one, US us apart\n"
    "  --ack-lead TEXT           the three characters before an acknowledgement's\n"
    "                            \"O.K.\" (default \"00 \"; \\r, \\n, \\t, \\\\ as in C)\n"
    "  --ack-end TEXT            what follows \"O.K.\" (default \"\\r\"; may be empty)\n"
    "  --random-forms SEED       each answer in a form picked at random from SEED among\n"
    "                            those a real adapter may use (acknowledgements,\n"
    "                            refusals, data replies, banners)\n"
    "  --log FILE                append each frame received\n"
    "  --dump FILE               write the whole memory at exit\n";

// The longest latency timer of the USB bridges that the simulator shows.
constexpr int kLongestUsbLatency = 16;

// A bad command line: reported on one line, exit status 2.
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
std::uint64_t ParseHexOption(std::string_view option, std::string_view text, std::size_t digits,
                       bool exact) {
  if (text.empty() || text.size() > digits || (exact && text.size() != digits)) {
    throw UsageError(std::string(option) + " wants " + (exact ? "" : "up to ") +
                     std::to_string(digits) + " hexadecimal digits");
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = devlink::HexDigitValue(c, true);
    if (digit < 0) throw UsageError(std::string(option) + ": not hexadecimal: " + std::string(text));
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

template <std::size_t N>
std::array<std::uint8_t, N> ParseBytes(std::string_view option, std::string_view text) {
  const std::uint64_t value = ParseHexOption(option, text, 2 * N, true);
  std::array<std::uint8_t, N> bytes;
  for (std::size_t i = 0; i < N; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * (N - 1 - i)));
  }
  return bytes;
}

int ParseCount(std::string_view option, std::string_view text, int least,
               int most = std::numeric_limits<int>::max()) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < least || value > most) {
    std::string wanted = " wants a whole number of at least " + std::to_string(least);
    if (most < std::numeric_limits<int>::max()) wanted += " and at most " + std::to_string(most);
    throw UsageError(std::string(option) + wanted);
  }
  return value;
}

// C's escapes for the characters a terminal cannot type into an argument.
std::string Unescape(std::string_view option, std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) throw UsageError(std::string(option) + ": a lone \\ at the end");
    switch (text[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      default: throw UsageError(std::string(option) + ": unknown escape \\" + text[i]);
    }
  }
  return out;
}

// The longest acknowledgement ending the simulator sends.
constexpr std::size_t kLongestAckEnd = 16;

std::vector<std::uint8_t> ReadImage(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw UsageError("cannot read the image " + path);
  std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(file), {}};
  if (image.size() > devlink::kImageSize) {
    throw UsageError("the image " + path + " is larger than the image area");
  }
  return image;
}

// Returns nothing when --help was asked for.
std::optional<Settings> ParseArguments(int argc, char** argv) {
  Settings settings;
  sim::AdapterOptions& adapter = settings.adapter;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) throw UsageError(std::string(option) + " wants a value");
      return argv[++i];
    };
    if (option == "--help") {
      return std::nullopt;
    } else if (option == "--link") {
      settings.link = value();
    } else if (option == "--not-boot") {
      adapter.bootMode = false;
    } else if (option == "--protection") {
      adapter.protectionWord = static_cast<std::uint32_t>(ParseHexOption(option, value(), 8, false));
    } else if (option == "--mac") {
      adapter.mac = ParseBytes<6>(option, value());
    } else if (option == "--settings") {
      adapter.settings = ParseBytes<4>(option, value());
    } else if (option == "--image") {
      adapter.image = ReadImage(std::string(value()));
    } else if (option == "--refuse-write-every") {
      adapter.refuseWriteEvery = ParseCount(option, value(), 1);
    } else if (option == "--corrupt-read-every") {
      adapter.corruptReadEvery = ParseCount(option, value(), 1);
    } else if (option == "--silent-every") {
      adapter.silentEvery = ParseCount(option, value(), 1);
    } else if (option == "--silent-reads-after") {
      adapter.silentReadsAfter = ParseCount(option, value(), 1);
    } else if (option == "--unplug-after-writes") {
      adapter.unplugAfterWrites = ParseCount(option, value(), 1);
    } else if (option == "--bad-cell") {
      adapter.badCell = static_cast<std::uint32_t>(ParseHexOption(option, value(), 5, false));
    } else if (option == "--flash-ms") {
      adapter.flashTime = std::chrono::milliseconds(ParseCount(option, value(), 0));
    } else if (option == "--pace") {
      adapter.pace = true;
    } else if (option == "--tail-delay") {
      adapter.delivery.tailDelay = std::chrono::milliseconds(ParseCount(option, value(), 1));
    } else if (option == "--tail-length") {
      adapter.delivery.tailLength = static_cast<std::size_t>(ParseCount(option, value(), 1));
    } else if (option == "--usb-packets") {
      adapter.delivery.usbLatency =
          std::chrono::milliseconds(ParseCount(option, value(), 1, kLongestUsbLatency));
    } else if (option == "--dribble") {
      adapter.delivery.dribble = std::chrono::microseconds(ParseCount(option, value(), 1));
    } else if (option == "--ack-lead") {
      adapter.wording.ackLead = Unescape(option, value());
      if (adapter.wording.ackLead.size() != 3) throw UsageError("--ack-lead wants three characters");
    } else if (option == "--ack-end") {
      adapter.wording.ackEnd = Unescape(option, value());
      if (adapter.wording.ackEnd.size() > kLongestAckEnd) {
        throw UsageError("--ack-end wants at most " + std::to_string(kLongestAckEnd) + " characters");
      }
    } else if (option == "--random-forms") {
      adapter.wording.randomSeed = static_cast<std::uint32_t>(ParseCount(option, value(), 0));
    } else if (option == "--log") {
      settings.log = value();
    } else if (option == "--dump") {
      settings.dump = value();
    } else {
      throw UsageError("unknown option " + std::string(option) + " (see --help)");
    }
  }
  if (adapter.delivery.tailLength > 0 && adapter.delivery.tailDelay.count() == 0) {
    throw UsageError("--tail-length wants --tail-delay");
  }
  return settings;
}

// The symlink that --link asks for; it stands only while the server does.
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
  ~Link() {
    if (target_.empty()) return;
    // Another simulator may have taken the name over meanwhile.
    std::error_code error;
    if (std::filesystem::read_symlink(path_, error) == target_) {
      std::filesystem::remove(path_, error);
    }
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
  const Link link(settings.link, server.SlavePath());
  std::cout << "PTY " << server.SlavePath() << std::endl;

  server.Serve(model);

  if (!settings.dump.empty() && !WriteDump(settings.dump, model.Memory())) {
    std::cerr << "adapter-sim: cannot write the dump " << settings.dump << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::optional<Settings> settings = ParseArguments(argc, argv);
    if (!settings) {
      std::cout << kUsage;
      return 0;
    }
    return Run(*settings);
  } catch (const UsageError& error) {
    std::cerr << "adapter-sim: " << error.what() << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "adapter-sim: " << error.what() << "\n";
    return 1;
  }
}
