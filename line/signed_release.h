// What the line signs, as the database keeps it: a version's manifest
// (made of the version's row, so a row changed after signing no longer
// matches its signatures) with the signatures stored for it, and a
// release's statement with its signature. The db commands and the
// station's releases read them here.
#pragma once

#include <string>
#include <vector>

#include "line/pg.h"
#include "signing/trust.h"

namespace line {

struct StoredSignature {
  std::string role;  // "author" or "approver"
  std::string keyName, signedBy, signedAt;
  signing::Signature signature;  // raw bytes; empty when the stored text is no base64
};

struct StoredManifest {
  signing::Manifest manifest;
  std::vector<StoredSignature> signatures;
};

// The manifest of `project`'s `version` and its signatures, read on
// `connection` (inside whatever transaction is open there); a version
// that is not there is a bad value, one whose row cannot be read too.
base::Result<StoredManifest> LoadManifest(pg::Connection& connection, const std::string& project,
                                          int version);

// The signature of `rows`' row `row`, from its public_key and signature
// columns (base64): raw bytes, empty where the stored text is no base64,
// which no check takes.
signing::Signature SignatureIn(const pg::Result& rows, int row);

// The signatures alone, as the checks take them.
std::vector<signing::Signature> SignaturesOf(const std::vector<StoredSignature>& stored);

}  // namespace line
