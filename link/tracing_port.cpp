/*
 * Wraps a serial line and turns its traffic into text lines for a sink. Each operation is
 * forwarded to the inner port, and written characters also collect in a pending buffer. That
 * buffer is reported when a write ends in a carriage return, before any later call other than
 * Write or Now is forwarded, or on destruction. Flushing first keeps sent and received data in the
 * trace in the order they happened.
 */
#include "link/tracing_port.h"

#include <cstdio>

namespace devlink {

std::string TraceText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    // A plain char may be signed: without the cast, 0xE9 would widen to FFFFFFE9 under %02X and be
    // cut to \xFF.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (byte >= 0x20 && byte < 0x7F) {
      text += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    }
  }
  return text;
}

TracingPort::TracingPort(std::unique_ptr<SerialPort> inner, std::string label, TraceSink sink)
    : inner_(std::move(inner)), label_(std::move(label)), sink_(std::move(sink)) {}

TracingPort::~TracingPort() { FlushSent(); }

std::string TraceLine(std::chrono::steady_clock::time_point at, std::string_view label,
                      std::string_view what, std::string_view text) {
  const long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  char stamp[32];
  // The fraction is padded to six digits: 12000345 microseconds gives 12.000345, not 12.345.
  std::snprintf(stamp, sizeof stamp, "%lld.%06lld", micros / 1000000, micros % 1000000);
  std::string line(stamp);
  for (std::string_view part : {label, what, text}) {
    line += ' ';
    line += part;
  }
  return line;
}

void TracingPort::Report(std::chrono::steady_clock::time_point at, const char* direction,
                         std::string_view data) {
  sink_(TraceLine(at, label_, direction, TraceText(data)));
}

void TracingPort::FlushSent() {
  if (pending_.empty()) return;
  Report(pendingAt_, "sent", pending_);
  pending_.clear();
}

OpenStatus TracingPort::Open(const std::string& name) {
  FlushSent();
  return inner_->Open(name);
}

DtrStatus TracingPort::RaiseDtr() {
  FlushSent();
  return inner_->RaiseDtr();
}

void TracingPort::PurgeOutput() {
  FlushSent();
  inner_->PurgeOutput();
}

void TracingPort::PurgeInput() {
  FlushSent();
  inner_->PurgeInput();
}

int TracingPort::InQueue() {
  FlushSent();
  return inner_->InQueue();
}

WriteResult TracingPort::Write(const char* data, int count) {
  const WriteResult result = inner_->Write(data, count);
  // A write that timed out or lost the line adds nothing, but characters already pending stay.
  if (result != WriteResult::written || count <= 0) return result;
  // The line carries the time of its first character; later writes leave it alone.
  if (pending_.empty()) pendingAt_ = inner_->Now();
  pending_.append(data, static_cast<std::size_t>(count));
  // Only the last character is checked, so a carriage return inside a longer write does not split
  // the line.
  if (pending_.back() == '\r') {
    Report(pendingAt_, "sent", pending_);
    pending_.clear();
  }
  return result;
}

int TracingPort::Read(char* buffer, int most) {
  FlushSent();
  const int got = inner_->Read(buffer, most);
  if (got > 0) {
    Report(inner_->Now(), "received", std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  return got;
}

bool TracingPort::WaitInput(std::chrono::milliseconds most) {
  FlushSent();
  return inner_->WaitInput(most);
}

// Does not flush, so reading the clock between two writes leaves the frame in one piece.
std::chrono::steady_clock::time_point TracingPort::Now() { return inner_->Now(); }

void TracingPort::Pause(std::chrono::milliseconds duration) {
  FlushSent();
  inner_->Pause(duration);
}

}  // namespace devlink
