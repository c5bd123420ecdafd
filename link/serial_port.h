// The serial line as the device link sees it: one narrow interface, so the
// termios port, the tests' fake port and anything else can stand behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace devlink {

// The system refused a read (the adapter was unplugged, say). It is not
// caught by the job steps: it ends the worker's loop.
class SerialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class OpenStatus {
  ok,
  noSuchPort,      // nothing at that path
  notSerial,       // there is something, but not a character device / tty
  busy,            // another program or worker holds it
  accessDenied,    // no permission on the device
  failed,          // any other refusal of the system
  pending,         // no open has been tried yet
  released,        // the worker has let the line go
};

enum class DtrStatus {
  raised,
  unsupported,     // the line has no modem control (a pseudo-terminal)
  failed,
};

// How a write ended.
enum class WriteResult : std::uint8_t {
  written,   // every character was handed to the line
  timedOut,  // the line did not take them all within its limit
  lineLost,  // the system refused the write (the adapter was unplugged), or
             // the port is not open: nothing will go over this line
};

// Human text for an open failure, naming no path.
const char* Describe(OpenStatus status);

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Opens the line at 115200 baud 8N1, no flow control, exclusively.
  // `name` is the port box's text: a path when it holds a "/", else a
  // name under /dev.
  virtual OpenStatus Open(const std::string& name) = 0;

  // Raises DTR. A line without modem control answers `unsupported`.
  virtual DtrStatus RaiseDtr() = 0;

  // Drop output not yet sent / input received and not yet read.
  // Nothing happens when the port is not open.
  virtual void PurgeOutput() = 0;
  virtual void PurgeInput() = 0;

  // Characters received and not yet read; -1 when the port is not open.
  virtual int InQueue() = 0;

  // Hands `count` characters to the line, waiting at most 1000 ms for them
  // to be taken. Never throws: a refusal of the system is `lineLost`.
  virtual WriteResult Write(const char* data, int count) = 0;

  // Returns at once with the characters already waiting, at most `most`
  // (possibly none); -1 when the port is not open. Throws SerialError when
  // the system refuses.
  virtual int Read(char* buffer, int most) = 0;

  // Waits until more characters wait than at the call, or `most` has
  // passed on the line's clock. True when more arrived. Returns at once
  // (false) when the port is not open.
  virtual bool WaitInput(std::chrono::milliseconds most) = 0;

  // The line's monotonic clock, and a sleep on it (the fake port's clock
  // is virtual, so long protocol waits cost no real time in tests).
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Pause(std::chrono::milliseconds duration) = 0;
};

using PortFactory = std::function<std::unique_ptr<SerialPort>()>;

#ifndef _WIN32
// The line over POSIX termios.
std::unique_ptr<SerialPort> MakeTermiosPort();
#endif

// The line of the system the program runs on: termios, or Win32.
std::unique_ptr<SerialPort> MakeSystemPort();

// Path that a port box text stands for: on Linux unchanged when it holds a
// "/", else under /dev; on Windows see ComPortPath.
std::string PortPath(const std::string& name);

}  // namespace devlink
