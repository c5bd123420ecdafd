#include "sim/adapter_model.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "link/frames.h"

namespace sim {
namespace {

constexpr std::size_t kHeaderLength = 14;  // unit, address, command, length

struct Header {
  std::uint32_t unit = 0;
  std::uint32_t address = 0;
  std::uint32_t command = 0;
  std::uint32_t length = 0;
};

// Upper-case digits only, as the boot loader reads them.
std::optional<std::uint32_t> ParseHex(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    const int digit = devlink::HexDigitValue(c, false);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

std::optional<Header> ParseHeader(std::string_view line) {
  if (line.size() < kHeaderLength) return std::nullopt;
  const auto unit = ParseHex(line.substr(0, 2));
  const auto address = ParseHex(line.substr(2, 6));
  const auto command = ParseHex(line.substr(8, 2));
  const auto length = ParseHex(line.substr(10, 4));
  if (!unit || !address || !command || !length) return std::nullopt;
  return Header{*unit, *address, *command, *length};
}

// Requests for another unit are not this adapter's to carry out.
bool ForThisUnit(const Header& header) { return header.unit == 0; }

bool Hits(int every, long count) { return every > 0 && count % every == 0; }

// The data reply to a read request: the whole block from the address (the
// boot loader always sends 128 bytes; past the end of memory it reads as
// erased) and its checksum, inverted when `corrupt`. Nothing for a request
// that the adapter refuses.
std::optional<std::string> ReadReply(std::span<const std::uint8_t> memory, const Header& header,
                                     std::size_t lineLength, bool corrupt) {
  if (lineLength != kHeaderLength || !ForThisUnit(header) || header.length < 1 ||
      header.length > devlink::kBlockSize || header.address + header.length > memory.size()) {
    return std::nullopt;
  }
  std::array<std::uint8_t, devlink::kBlockSize> block;
  block.fill(kErased);
  const auto available = std::min<std::size_t>(block.size(), memory.size() - header.address);
  std::copy_n(memory.begin() + header.address, available, block.begin());

  std::string reply;
  reply.reserve(devlink::kDataReplyLength);
  for (std::uint8_t byte : block) reply += devlink::HexField(byte, 2);
  std::uint8_t checksum = devlink::Checksum(block);
  if (corrupt) checksum ^= 0xFF;
  reply += devlink::HexField(checksum, 2);
  return reply;
}

// Forms a real adapter may use, each within what the protocol allows.
// Acknowledgements: "O.K." behind three characters, line ends among them.
constexpr const char* kAcknowledgementForms[] = {
    kAcknowledgement, "\r\n>O.K.\r\n", "#\r\nO.K.\r\n", "ACKO.K.\r\n", "   O.K.",
    "\n\n\nO.K.\r",
};
// Refusals: no "O.K." in its place, also not behind line ends that could be
// the late end of the reply before.
constexpr const char* kRefusalForms[] = {
    kRefusal, "\r\n>ERR\r\n", "NAK\r\n", "O.K.\r", "#\r\nNO\r\n", "00 O.K",
};
constexpr const char* kBannerForms[] = {
    kBootVersionReply, "MBUS BOOT VER 2.1\r", "MBUS BOOT VERSION 1\n",
};
// Skipped characters between the data digits of a reply, every 32 digits.
constexpr char kDigitSeparator = ' ';
constexpr std::size_t kDigitsBetweenSeparators = 32;

// Stores the data of a well-formed write request whose range its command
// may reach: cmdWrite anywhere below the service block, cmdWriteService
// only inside it. False, storing nothing, otherwise.
bool Store(std::span<std::uint8_t> memory, const Header& header, std::string_view line) {
  const std::uint32_t length = header.length;
  if (!ForThisUnit(header) || length < 1 || length > devlink::kBlockSize ||
      line.size() != kHeaderLength + 2 * length + 2) {
    return false;
  }
  const std::uint32_t end = header.address + length;
  const bool inService = header.address >= devlink::kServiceAddress && end <= kServiceEnd;
  const bool belowService = end <= devlink::kServiceAddress;
  if (header.command == devlink::cmdWrite ? !belowService : !inService) return false;

  std::array<std::uint8_t, devlink::kBlockSize> data;
  for (std::uint32_t i = 0; i < length; ++i) {
    const auto byte = ParseHex(line.substr(kHeaderLength + 2 * i, 2));
    if (!byte) return false;
    data[i] = static_cast<std::uint8_t>(*byte);
  }
  const auto checksum = ParseHex(line.substr(kHeaderLength + 2 * length, 2));
  const std::span<const std::uint8_t> bytes(data.data(), length);
  if (!checksum || *checksum != devlink::Checksum(bytes)) return false;

  std::copy(bytes.begin(), bytes.end(), memory.begin() + header.address);
  return true;
}

bool IsBootQuery(const std::optional<Header>& header, std::size_t lineLength) {
  return header && lineLength == kHeaderLength && ForThisUnit(*header) &&
         header->command == devlink::cmdBootVersion && header->address == 0 &&
         header->length == 0;
}

}  // namespace

AdapterModel::AdapterModel(AdapterOptions options)
    : options_(std::move(options)),
      memory_(kMemorySize, kErased),
      random_(options_.wording.randomSeed.value_or(0)) {
  if (options_.image.size() > devlink::kImageSize) {
    throw std::invalid_argument("image larger than the image area");
  }
  std::copy(options_.image.begin(), options_.image.end(),
            memory_.begin() + devlink::kImageStart);
  std::copy(options_.settings.begin(), options_.settings.end(),
            memory_.begin() + devlink::kSettingsAddress);
  for (int i = 0; i < 4; ++i) {
    memory_[devlink::kServiceAddress + i] =
        static_cast<std::uint8_t>(options_.protectionWord >> (24 - 8 * i));
  }
  std::copy(options_.mac.begin(), options_.mac.end(), memory_.begin() + devlink::kMacAddress);
}

std::size_t AdapterModel::Pick(std::size_t count) {
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
}

std::string AdapterModel::Acknowledgement() {
  const Wording& wording = options_.wording;
  if (wording.randomSeed) return kAcknowledgementForms[Pick(std::size(kAcknowledgementForms))];
  return wording.ackLead + "O.K." + wording.ackEnd;
}

std::string AdapterModel::Refusal() {
  if (options_.wording.randomSeed) return kRefusalForms[Pick(std::size(kRefusalForms))];
  return kRefusal;
}

std::string AdapterModel::Banner() {
  if (options_.wording.randomSeed) return kBannerForms[Pick(std::size(kBannerForms))];
  return kBootVersionReply;
}

std::string AdapterModel::DataReply(std::string digits) {
  if (!options_.wording.randomSeed) return digits;
  switch (Pick(4)) {
    case 0:  // as it is
      break;
    case 1:  // behind a line end
      digits.insert(0, "\r\n");
      break;
    case 2: {  // the checksum in lower case
      for (std::size_t i = digits.size() - 2; i < digits.size(); ++i) {
        digits[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i])));
      }
      break;
    }
    case 3: {  // separators between groups of digits
      const std::size_t dataDigits = digits.size() - 2;
      for (std::size_t at = dataDigits - kDigitsBetweenSeparators; at > 0;
           at -= kDigitsBetweenSeparators) {
        digits.insert(at, 1, kDigitSeparator);
      }
      break;
    }
  }
  return digits;
}

Answer AdapterModel::Handle(std::string_view line) {
  if (line.size() > kMaxLineLength) return {};
  frames_.emplace_back(line);
  if (frameSink_) frameSink_(line);
  if (!options_.bootMode) return {};

  ++requests_;
  const std::optional<Header> header = ParseHeader(line);
  const bool isRead = header && header->command == devlink::cmdRead;
  const bool isWrite = header && (header->command == devlink::cmdWrite ||
                                  header->command == devlink::cmdWriteService);
  if (isRead) ++reads_;
  if (isWrite) ++writes_;

  if (Hits(options_.silentEvery, requests_)) return {};
  if (isRead && options_.silentReadsAfter > 0 && reads_ > options_.silentReadsAfter) return {};
  // Pulled out while the request travels: nothing stored, nothing answered.
  if ((isWrite && options_.unplugAfterWrites > 0 && writes_ == options_.unplugAfterWrites) ||
      (isRead && options_.unplugAfterReads > 0 && reads_ == options_.unplugAfterReads)) {
    return {.text = {}, .delay = {}, .unplug = true};
  }
  if (isWrite && Hits(options_.refuseWriteEvery, writes_)) return {.text = Refusal()};

  if (isRead) {
    auto reply = ReadReply(memory_, *header, line.size(), Hits(options_.corruptReadEvery, reads_));
    return {.text = reply ? DataReply(std::move(*reply)) : Refusal()};
  }
  if (isWrite) {
    if (!Store(memory_, *header, line)) return {.text = Refusal()};
    const std::uint32_t cell = options_.badCell.value_or(kMemorySize);
    if (cell >= header->address && cell < header->address + header->length) memory_[cell] ^= 0x01;
    return {.text = Acknowledgement(), .delay = options_.flashTime};
  }
  return {.text = IsBootQuery(header, line.size()) ? Banner() : Refusal()};
}

}  // namespace sim
