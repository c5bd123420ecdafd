// The line's database over TLS, one table for the Linux station
// (station_db_e2e_test) and the Windows one under Wine (wine_cli_test):
// against a server that takes logins over TLS only (PgListen::tls), each
// row gives --db a host, an sslmode and a CA file, and says how db init,
// the doctor and a station with one adapter plugged fare with it. The
// fixtures give the table what it works through.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/case_name.h"
#include "tests/cli_process.h"
#include "tests/pg_server.h"
#include "tests/test_ca.h"

namespace tls_testing {

namespace fs = std::filesystem;
using testing_support::CliRun;
using testing_support::PrintTo;  // a case prints as its name

// The name the server's certificate holds, and an address it does not.
inline constexpr char kCertifiedName[] = "localhost";
inline constexpr char kAddress[] = "127.0.0.1";

// Which CA's certificate sslrootcert names.
enum class Root {
  plant,  // the one that signed the server's certificate
  other,  // a CA of its own
};

struct TlsCase {
  const char* name;
  const char* host;  // kCertifiedName or kAddress
  const char* sslmode;
  Root root;
  int code;  // of db init and the station (0: the station took its adapter)
  // In what db init and the station said (a warning, or why they could
  // not connect); empty: neither warns of anything.
  const char* said;
  // In the doctor's database findings, as FindingsText shows them.
  const char* doctor;
};

const std::vector<TlsCase>& TlsCases();

// What a case works through: the TLS-only server, its CA and the programs
// of the system under test.
class TlsLine {
 public:
  virtual ~TlsLine() = default;
  // The server's database as `user` over TCP to `host`, the password from
  // the fixture's password file, with `options` (sslmode, sslrootcert).
  virtual std::string Login(const std::string& user, const std::string& host,
                            const std::string& options) const = 0;
  // A path as the system under test names it.
  virtual std::string PathOf(const fs::path& path) const = 0;
  // The CA that signed the server's certificate.
  virtual const testing_support::TestCa& PlantCa() const = 0;
  // A CA that did not, made on first use.
  virtual const testing_support::TestCa& OtherCa() = 0;
  // The login of the database's owner and of the line's station.
  virtual std::string Owner() const = 0;
  virtual std::string Station() const = 0;
  // sw40913-cli (the Windows one under Wine) with `arguments`.
  virtual CliRun Program(const std::vector<std::string>& arguments) = 0;
  // The station on --db `conninfo`: one adapter plugged once it is ready,
  // stopped once that is done.
  virtual CliRun StationWithOneAdapter(const std::string& conninfo) = 0;
  // `sql`'s result as the database's owner.
  virtual std::string AsOwner(const std::string& sql) const = 0;
};

// The doctor's findings of the database in its --json output, one a line:
// "ok: TEXT" or "PROBLEM: TEXT; fix: FIX".
std::string FindingsText(const std::string& doctorJson);

// Runs `c` on `line`: db init as the owner, the doctor and the station.
void RunTlsCase(TlsLine& line, const TlsCase& c);

// TlsLine as a test of the line's database on a PgListen::tls server gives
// it: `Fixture` has Person, Query, MakePool, its folder dir_, server_ and
// db_. SetUpLine makes the pool, the station's login and the owner's
// password, and the password file. What differs from one fixture to the
// other is how its programs run.
template <typename Fixture>
class TlsLineOf : public Fixture, public TlsLine {
 public:
  std::string Login(const std::string& user, const std::string& host,
                    const std::string& options) const override {
    // Later keywords win: the server's address stays, the name is the case's.
    return this->server_->LoopbackConninfo(this->db_) + " host=" + host + " hostaddr=" + kAddress +
           " user=" + user + " passfile=" + testing_support::ConninfoValue(PathOf(Passfile())) +
           " " + options;
  }
  const testing_support::TestCa& PlantCa() const override { return this->server_->Ca(); }
  const testing_support::TestCa& OtherCa() override {
    if (!other_) other_.emplace(this->dir_.Path() / "other-ca", "other-ca");
    return *other_;
  }
  std::string Owner() const override { return owner_; }
  std::string Station() const override { return kStation; }
  std::string AsOwner(const std::string& sql) const override { return this->Query(sql); }

 protected:
  void SetUpLine() {
    this->MakePool();
    this->Person(kStation, "sw40913_station", kStationPassword);
    owner_ = this->Query("SELECT current_user");
    this->Query("ALTER ROLE " + owner_ + " PASSWORD '" + kOwnerPassword + "'");
    std::ofstream(Passfile()) << "*:*:*:" << kStation << ":" << kStationPassword
                              << "\n*:*:*:" << owner_ << ":" << kOwnerPassword << "\n";
    // libpq on Linux reads no password file that others may read.
    fs::permissions(Passfile(), fs::perms::owner_read | fs::perms::owner_write);
  }

 private:
  fs::path Passfile() const { return this->dir_.Path() / "tls-pgpass"; }

  static constexpr char kStation[] = "tls_station";
  static constexpr char kStationPassword[] = "tls-station-secret";
  static constexpr char kOwnerPassword[] = "tls-owner-secret";
  std::string owner_;
  std::optional<testing_support::TestCa> other_;
};

}  // namespace tls_testing
