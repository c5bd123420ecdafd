// What a station tells as it works, each event once to each of those who
// show it: the --json events, the lines of a log or the block redrawn on
// a terminal, and the line's live report. The station's loop decides what
// happens; they only show it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/utc_time.h"
#include "commands/image_identity.h"
#include "commands/port_run.h"
#include "signing/trust.h"
#include "station/ledger.h"
#include "station/line.h"
#include "station/port_watch.h"

namespace station {

// What an adapter gets, fixed when it is plugged in: the image of the
// command line, or the project's version current then.
struct Firmware {
  std::filesystem::path image;  // the station's own checked copy
  commands::ImageIdentity identity;
  std::optional<std::uint32_t> protection;  // the word to write, if any
  std::string macPool;                      // as the ledger names it; empty: no MAC
  std::string project;                      // empty: the image of the command line
  int version = 0;
  // With an expiry in the trust file: until when its renewal keeps the
  // release current; none: no end.
  std::optional<base::SystemTime> freshUntil;
};

// The adapters done so far.
struct Counts {
  int ok = 0, failed = 0;
};

// An adapter at work, as a terminal shows it.
struct AtWork {
  const PluggedPort& port;
  const commands::PortRun& run;
  int version;  // the version of its project it got
};

// Each event is told on the station's loop but Stage, which comes from the
// adapters' threads at the same time.
class StationEvents {
 public:
  virtual ~StationEvents() = default;
  // The station is about to take adapters; they get `first`.
  virtual void Ready(const Firmware& first) = 0;
  // A port appeared; its adapter starts.
  virtual void Appeared(const PluggedPort& port) = 0;
  // An adapter's status text (percent < 0) or its job's progress.
  virtual void Stage(const std::string& port, const std::string& text, int percent) = 0;
  // New adapters get `now` from here on.
  virtual void Released(const Firmware& now) = 0;
  // The release of `version` was refused for `reason`; new adapters keep
  // `kept`.
  virtual void Refused(const Firmware& kept, int version, const std::string& reason) = 0;
  // The newer releases still short of signatures, newest first, told when
  // they change (empty: none any more); new adapters keep `kept`.
  virtual void Waiting(const Firmware& kept,
                       const std::vector<signing::WaitingRelease>& waiting) = 0;
  // `kept` is no longer current since its freshUntil: new adapters wait
  // for a renewal.
  virtual void Expired(const Firmware& kept) = 0;
  // A renewal of the release in use was taken: `now` is current until its
  // freshUntil, and waiting adapters go on.
  virtual void Renewed(const Firmware& now) = 0;
  // An adapter has finished (`run` joined) with `record`, its journal's
  // record; `counts` include it.
  virtual void Done(const PluggedPort& port, const commands::PortRun& run, const base::Json& record,
                    const Counts& counts) = 0;
  // Once a pass of the loop, after the events of the pass: the adapters at
  // work now.
  virtual void Pass(const std::vector<AtWork>& running, const Counts& counts) = 0;
};

// "3 done: 2 OK, 1 FAILED" and what the ledger adds.
std::string TotalsText(const Counts& counts, Ledger& ledger);

// One JSON object per line on standard output; `errorLines`: each failure's
// error line on standard error too, where no terminal shows it.
std::unique_ptr<StationEvents> JsonEvents(bool errorLines);
// Lines on standard error, the finished adapters on standard output: a log.
std::unique_ptr<StationEvents> LogEvents();
// A block on the terminal behind standard error, redrawn in place, with
// each finished adapter's line scrolling above it; `versions`: a column
// with each adapter's version.
std::unique_ptr<StationEvents> TerminalEvents(Ledger& ledger, bool versions);
// The line's live report.
std::unique_ptr<StationEvents> LiveEvents(LiveReport& live);

// Tells each of `all` in turn.
class EachOf final : public StationEvents {
 public:
  explicit EachOf(std::vector<std::unique_ptr<StationEvents>> all) : all_(std::move(all)) {}
  void Ready(const Firmware& first) override;
  void Appeared(const PluggedPort& port) override;
  void Stage(const std::string& port, const std::string& text, int percent) override;
  void Released(const Firmware& now) override;
  void Refused(const Firmware& kept, int version, const std::string& reason) override;
  void Waiting(const Firmware& kept, const std::vector<signing::WaitingRelease>& waiting) override;
  void Expired(const Firmware& kept) override;
  void Renewed(const Firmware& now) override;
  void Done(const PluggedPort& port, const commands::PortRun& run, const base::Json& record,
            const Counts& counts) override;
  void Pass(const std::vector<AtWork>& running, const Counts& counts) override;

 private:
  const std::vector<std::unique_ptr<StationEvents>> all_;
};

}  // namespace station
