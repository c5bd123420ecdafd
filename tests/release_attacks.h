// The attacks on a signed release, one table for the Linux station
// (project_e2e_test) and the Windows one under Wine (wine_cli_test): each
// row says what an attacker does to the database, the trust file or the
// keys once version 1 of project kProject is added by alice, approved and
// released by bob as it should be, and how the station's first start
// refuses it. The fixtures give the table what it works through.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/case_name.h"
#include "tests/cli_process.h"

namespace release_testing {

namespace fs = std::filesystem;
using testing_support::CliRun;
using testing_support::PrintTo;  // a case prints as its name

constexpr char kProject[] = "meter";
constexpr char kProtection[] = "0x00040913";
// The identity point, a key of small order that no private key gives, and
// the zero signature that libgcrypt 1.10 aborted on with it, as the
// database stores them (base64).
constexpr char kIdentityKey[] = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr char kZeroSignature[] =
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";

// What an attack works through: the line's people, the database's owner,
// the stations' trust file and image, and the station under test.
class ReleaseLine {
 public:
  virtual ~ReleaseLine() = default;
  // The login of the author "alice" and of the approver "bob", whose keys
  // the trust file names.
  virtual std::string Alice() const = 0;
  virtual std::string Bob() const = 0;
  // The login of `name`, a member of `group`, whose key is made on first
  // use.
  virtual std::string Member(const std::string& name, const std::string& group) = 0;
  // A db project command as the login `as`, signed with the key of the
  // login `keyOf`.
  virtual CliRun SignedAs(std::vector<std::string> words, const std::string& as,
                          const std::string& keyOf) = 0;
  // `sql`'s result as the database's owner.
  virtual std::string AsOwner(const std::string& sql) = 0;
  virtual fs::path TrustFile() const = 0;
  virtual fs::path ImageFile() const = 0;
  // The station's file of the releases it took.
  virtual fs::path AcceptedFile() const = 0;
  // The station started once and stopped when ready: it took the release.
  virtual void StationTakesTheRelease() = 0;
};

struct AttackCase {
  const char* name;
  std::function<void(ReleaseLine&)> attack;
  int code;
  const char* reason;  // in the refused station's standard error
};

const std::vector<AttackCase>& Attacks();
// Version 1 added by alice, approved and released by bob: what each attack
// starts from.
void ReleaseFirstVersion(ReleaseLine& line);

// The private key file of the person who logs in with `login`, in
// `folder` (made on first use, as `key new` makes it); its name is the
// person's.
std::string KeyOf(const fs::path& folder, const std::string& login);
// The public line (`ed25519 BASE64 NAME`) of the key of the login `login`.
std::string PublicLine(const fs::path& folder, const std::string& login);
// A trust file's text: the key of the login `author` as an author's, that
// of `approver` as an approver's.
std::string TrustText(const fs::path& folder, const std::string& author,
                      const std::string& approver);
// A db command (sw40913-cli on Linux) as the login `as`, signed with the
// key in `folder` of the login `keyOf`.
CliRun Signed(const fs::path& folder, std::vector<std::string> words, const std::string& as,
              const std::string& keyOf);

// ReleaseLine as a test of the line's database gives it: `Fixture` has
// Person, Query, its folder dir_ (the keys, the trust file "trust") and
// image_; alice_ and bob_ are the logins its set-up makes. What differs
// from one fixture to the other is how its station runs.
template <typename Fixture>
class ReleaseLineOf : public Fixture, public ReleaseLine {
 public:
  std::string Alice() const override { return alice_; }
  std::string Bob() const override { return bob_; }
  std::string Member(const std::string& name, const std::string& group) override {
    return this->Person(name, group);
  }
  CliRun SignedAs(std::vector<std::string> words, const std::string& as,
                  const std::string& keyOf) override {
    return Signed(this->dir_.Path(), std::move(words), as, keyOf);
  }
  std::string AsOwner(const std::string& sql) override { return this->Query(sql); }
  fs::path TrustFile() const override { return this->dir_.Path() / "trust"; }
  fs::path ImageFile() const override { return this->image_; }
  fs::path AcceptedFile() const override { return this->Spool().string() + ".accepted"; }

 protected:
  std::string alice_, bob_;
};

}  // namespace release_testing
