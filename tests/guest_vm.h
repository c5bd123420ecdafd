// A QEMU guest that runs Linux's own USB stack for the tests: Debian's
// kernel (tools/guest-kernel.sh) under software emulation, the host's root
// as its own (read-only over 9p, with a tmpfs overlay for what the guest
// writes), an xHCI controller with a hub on its first port, and a share,
// writable by both sides at the same path, for files in and results out.
// Adapters are QEMU's usb-serial (an FTDI FT232, which the guest's ftdi_sio
// serves), each on a simulated adapter's pseudo-terminal on the host,
// plugged and pulled over QMP. Commands run in the guest through its agent
// (tests/guest/agent.sh), beside each other.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include "tests/cli_process.h"

namespace testing_support {

// An adapter to plug: QEMU's usb-serial on a host pseudo-terminal.
struct UsbSerial {
  std::string id;      // QMP's name of the device (its chardev gets "c" + id)
  std::string pty;     // the simulated adapter's pseudo-terminal
  std::string serial;  // the USB serial number the guest reads
  // On the controller: "1.1" to "1.8" behind the hub, or "2" to "4" of its
  // own (QEMU 7.2 may crash when one of those is pulled in a transfer).
  std::string port;
  std::filesystem::path pcap;  // the device's USB traffic (usbmon), when not empty
};

class GuestVm {
 public:
  // Boots the guest and waits for its agent. Throws std::runtime_error,
  // with the end of the guest's console, when it cannot.
  GuestVm();
  // Ends QEMU and removes the share.
  ~GuestVm();
  GuestVm(const GuestVm&) = delete;
  GuestVm& operator=(const GuestVm&) = delete;

  // The share: the same path on the host and in the guest.
  const std::filesystem::path& Share() const { return share_; }
  // From QEMU's start to the agent's first word.
  std::chrono::milliseconds BootTime() const { return bootTime_; }

  // Runs `script` (sh) in the guest, in the share, and waits up to `bound`
  // for its end; its code is -1 when it did not end in time.
  CliRun Run(const std::string& script, std::chrono::seconds bound = std::chrono::seconds(120));
  // Starts `script` and returns its name, for Output and Wait.
  std::string Start(const std::string& script);
  // What the started command wrote to its standard output and error so far.
  CliRun Output(const std::string& name) const;
  // Waits up to `bound` for the started command's end.
  CliRun Wait(const std::string& name, std::chrono::milliseconds bound);
  // True once the started command has ended; waits for the agent's word
  // at most `most`.
  bool Ended(const std::string& name, std::chrono::milliseconds most);

  // Plugs `device` in and pulls it out (the device, then its chardev; the
  // simulated adapter keeps running). Throw std::runtime_error with QMP's
  // answer when QEMU refuses.
  void Plug(const UsbSerial& device);
  void Pull(const std::string& id);

  // The guest's name of the tty of the USB serial number `serial` once it
  // has appeared (ttyUSB0), within `bound`; empty when it did not.
  std::string TtyOf(const std::string& serial,
                    std::chrono::seconds bound = std::chrono::seconds(30));
  // Waits until the guest's kernel has let `tty` go: its sysfs device gone
  // and its number free for the next adapter. False when it had not within
  // `bound`.
  bool Released(const std::string& tty, std::chrono::seconds bound = std::chrono::seconds(30));

 private:
  void Shutdown();                              // ends QEMU, removes the share
  std::string Qmp(const std::string& command);  // one command, its answer line
  std::string QmpLine();                        // the next answer, events aside
  // Reads QMP's lines: answers queued, deleted devices noted.
  void PumpQmp(std::chrono::steady_clock::time_point deadline);
  void ReadAgent(std::chrono::milliseconds most);
  std::string ConsoleTail() const;
  std::string Ended(const std::string& what) const;  // `what`, and the console's end

  std::filesystem::path share_;
  std::chrono::milliseconds bootTime_{};
  pid_t qemu_ = -1;
  // QEMU's end already collected (Ended): no signal goes to its number.
  mutable bool qemuCollected_ = false;
  int agent_ = -1;
  int qmp_ = -1;
  std::string agentInput_, qmpInput_;
  std::deque<std::string> qmpAnswers_;
  std::map<std::string, int> ended_;  // started commands' names and exit status
  std::set<std::string> deleted_;     // DEVICE_DELETED events not yet taken
  int started_ = 0;
};

}  // namespace testing_support
