// The adapter's boot loader as a model without I/O: its memory, the
// answers it gives to request lines, and the faults it can be told to show.
// The pseudo-terminal server puts it on a line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/arm_usb.h"

namespace sim {

inline constexpr std::uint32_t kMemorySize = 0x40000;
// The service block runs from devlink::kServiceAddress to the end of memory.
inline constexpr std::uint32_t kServiceEnd = kMemorySize;
inline constexpr std::uint8_t kErased = 0xFF;
// Longer lines are noise, not requests: dropped without an answer.
inline constexpr std::size_t kMaxLineLength = 600;

// The answers in the default wording.
inline constexpr char kAcknowledgement[] = "00 O.K.\r";
inline constexpr char kRefusal[] = "00 ERR.\r";
inline constexpr char kBootVersionReply[] = "MBUS BOOT VER 1.00\r\n";

// How the adapter words its answers. The protocol fixes only "O.K." behind
// any three characters, the data digits and checksum (anything else in a
// data reply is skipped) and the banner's start, so a real adapter may say
// more around them; the link must hold for every such wording.
struct Wording {
  // The acknowledgement: these three characters, "O.K.", this ending.
  std::string ackLead = "00 ";
  std::string ackEnd = "\r";
  // Instead, from this seed, every answer in a form picked at random among
  // those a real adapter may use: acknowledgements, refusals, data replies
  // and banners alike.
  std::optional<std::uint32_t> randomSeed;
};

// How an answer reaches the client when it does not come in one piece, as
// real adapters and the USB serial bridges in front of them deliver it (the
// server's concern, like pacing). Zero leaves each of them off.
struct Delivery {
  // The answer's last `tailLength` characters come this much after the rest.
  std::chrono::milliseconds tailDelay{0};
  // 0: the answer's line end, or its last character when it has none.
  std::size_t tailLength = 0;
  // A USB bridge: the answer in packets of kUsbPacketSize characters; a full
  // packet goes at once, a short one when its latency timer runs out.
  std::chrono::milliseconds usbLatency{0};
  // Characters one by one, this long apart.
  std::chrono::microseconds dribble{0};
};
inline constexpr std::size_t kUsbPacketSize = 62;

struct AdapterOptions {
  // Out of boot mode the application firmware runs, which does not speak
  // this protocol: no request gets any answer.
  bool bootMode = true;
  std::uint32_t protectionWord = devlink::kDeviceKind;
  std::array<std::uint8_t, 6> mac{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  std::array<std::uint8_t, 4> settings{0x05, 0x00, 0x05, 0x00};
  // Firmware already in the image area, from its start; at most
  // devlink::kImageSize bytes.
  std::vector<std::uint8_t> image;

  // Faults; 0 leaves a fault off. "Every N" hits the Nth, 2Nth, ...
  // request of its kind, counting from 1 every request of that kind that
  // the adapter has seen (whatever became of it).
  int refuseWriteEvery = 0;    // answer the refusal, store nothing
  int corruptReadEvery = 0;    // data reply with a wrong checksum
  int silentEvery = 0;         // any request: no answer, nothing done
  int silentReadsAfter = 0;    // every read after the Nth: no answer
  int unplugAfterWrites = 0;   // the Nth write: no answer, the line closes
  int unplugAfterReads = 0;    // the Nth read: no answer, the line closes
  // A worn flash cell: whatever is written there, its lowest bit comes out
  // flipped, though the write is acknowledged.
  std::optional<std::uint32_t> badCell;

  // Time to program one written block, before the acknowledgement.
  std::chrono::milliseconds flashTime{0};
  // Answer at the pace of 115200 baud 8N1 instead of at once (the server's
  // concern; kept here so one set of options describes the adapter).
  bool pace = false;
  Delivery delivery;
  Wording wording;
};

// What the adapter does with one request line.
struct Answer {
  std::string text;                     // empty: nothing is sent
  std::chrono::milliseconds delay{0};   // before the answer begins
  bool unplug = false;                  // the line goes dead instead
};

class AdapterModel {
 public:
  // Throws std::invalid_argument when the image does not fit its area.
  explicit AdapterModel(AdapterOptions options = {});

  // `line` is one request without its carriage return.
  Answer Handle(std::string_view line);

  const AdapterOptions& Options() const { return options_; }
  std::span<const std::uint8_t> Memory() const { return memory_; }
  // Every line handed in, in order, except the over-long ones.
  const std::vector<std::string>& Frames() const { return frames_; }
  // Also called with each frame as it is logged (the program's log file).
  void SetFrameSink(std::function<void(std::string_view)> sink) { frameSink_ = std::move(sink); }

 private:
  // The answer texts in the options' wording.
  std::string Acknowledgement();
  std::string Refusal();
  std::string Banner();
  std::string DataReply(std::string digits);
  // An index below `count`, from the seeded generator.
  std::size_t Pick(std::size_t count);

  AdapterOptions options_;
  std::vector<std::uint8_t> memory_;
  std::vector<std::string> frames_;
  std::function<void(std::string_view)> frameSink_;
  std::mt19937 random_;
  long requests_ = 0;
  long reads_ = 0;
  long writes_ = 0;
};

}  // namespace sim
