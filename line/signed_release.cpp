#include "line/signed_release.h"

#include "line/db_access.h"
#include "signing/base64.h"

namespace line {

base::Result<StoredManifest> LoadManifest(pg::Connection& connection, const std::string& project,
                                          int version) {
  const pg::Result row = connection.Exec(
      "SELECT image_size, image_sha256, protection, mac_pool FROM project_version WHERE "
      "project = $1 AND version = $2",
      {project, std::to_string(version)});
  if (!row.Ok()) return row.Failure();
  if (row.Rows() == 0) return base::Error{base::ErrorKind::bad_value, "no such version"};
  const std::optional<long long> size = row.Integer(0, "image_size");
  const std::optional<std::uint32_t> protection = row.Integer<std::uint32_t>(0, "protection");
  if (!size || *size < 0 || !protection) {
    return base::Error{base::ErrorKind::bad_value,
                       pg::UnexpectedValue("the version's size or protection word")};
  }
  StoredManifest stored{{project, version, static_cast<std::uint64_t>(*size),
                         row.Text(0, "image_sha256"), *protection, row.Text(0, "mac_pool")},
                        {}};
  const pg::Result signatures = connection.Exec(
      "SELECT role, key_name, public_key, signature, signed_by, utc_text(signed_at) AS signed_at "
      "FROM manifest_signature WHERE project = $1 AND version = $2 ORDER BY role = 'approver'",
      {project, std::to_string(version)});
  if (!signatures.Ok()) return signatures.Failure();
  for (int i = 0; i < signatures.Rows(); ++i) {
    stored.signatures.push_back({signatures.Text(i, "role"), signatures.Text(i, "key_name"),
                                 signatures.Text(i, "signed_by"), signatures.Text(i, "signed_at"),
                                 SignatureIn(signatures, i)});
  }
  return stored;
}

signing::Signature SignatureIn(const pg::Result& rows, int row) {
  return {signing::FromBase64(rows.Text(row, "public_key")).value_or(std::string()),
          signing::FromBase64(rows.Text(row, "signature")).value_or(std::string())};
}

std::vector<signing::Signature> SignaturesOf(const std::vector<StoredSignature>& stored) {
  std::vector<signing::Signature> signatures;
  for (const StoredSignature& one : stored) signatures.push_back(one.signature);
  return signatures;
}

}  // namespace line
