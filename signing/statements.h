// What the line signs, as bytes that mean one thing only: a version
// manifest (what a version is), a release statement (which version a line
// uses from when, and why) and a renewal (that a release is still the
// line's current one, until when). Each is a fixed sequence of "name=value"
// lines, each ended by "\n", in UTF-8; the first line names the kind of
// statement, so a signature of one kind is never taken for the other.
// Values are never encoded: a value that is not UTF-8 or holds a control
// character (a line end among them) cannot be stated and is refused. An
// "=" in a value is no ambiguity: a line's name is fixed by its place and
// ends at its first "=".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace signing {

struct Manifest {
  std::string project;
  int version = 0;
  std::uint64_t imageSize = 0;
  std::string imageSha256;  // 64 lower-case hexadecimal digits
  std::uint32_t protection = 0;
  std::string macPool;
};

struct ReleaseStatement {
  std::string project;
  int version = 0;
  std::string manifestSha256;  // of the manifest's canonical bytes
  long long sequence = 0;      // the project's release number, given by the database
  std::string reason;
  std::string time;  // UTC, "2026-12-17T08:30:00Z"
  // The line it is made for. Empty in a statement made before statements
  // named their line, whose bytes are of the first kind and have no line.
  std::string line;
};

// A timestamp key's word that a release statement is still its line's
// newest of the project: stations with an expiry refuse a release whose
// newest renewal has expired, so whoever holds the database cannot keep
// them on a release for ever by withholding the next.
struct Renewal {
  std::string line;
  std::string project;
  // The release it renews: its number, and the SHA-256 of its statement's
  // canonical bytes.
  long long release = 0;
  std::string releaseSha256;
  long long sequence = 0;     // the project's renewal number, given by the database
  std::string issued;         // UTC, as a statement's time
  std::string expires;
};

// The canonical bytes; a bad_value error naming the value that cannot be
// stated.
base::Result<std::string> ManifestBytes(const Manifest& manifest);
base::Result<std::string> StatementBytes(const ReleaseStatement& statement);
base::Result<std::string> RenewalBytes(const Renewal& renewal);

// The statement or renewal whose canonical bytes are exactly `bytes`; none
// for any other text.
std::optional<ReleaseStatement> ParseStatement(std::string_view bytes);
std::optional<Renewal> ParseRenewal(std::string_view bytes);

// Whether `value` can be a value of a statement: a bad_value error when it
// is empty, not UTF-8 or holds a control character. `what` names it in the
// text.
base::Status CheckStatedText(std::string_view what, std::string_view value);

}  // namespace signing
