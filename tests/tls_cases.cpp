#include "tests/tls_cases.h"

#include <gtest/gtest.h>

#include "tests/json_reader.h"

namespace tls_testing {

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

const std::vector<TlsCase>& TlsCases() {
  static const std::vector<TlsCase> cases{
      {"VerifiedServerTakesTheAdapter", kCertifiedName, "verify-full", Root::plant, 0, "",
       "ok: encrypted (TLSv1.3, "},
      {"CertificateOfAnotherCaIsRefused", kCertifiedName, "verify-full", Root::other, 15,
       "certificate verify failed", "fix: the server's certificate is not signed by the CA in"},
      {"CertificateForAnotherNameIsRefused", kAddress, "verify-full", Root::plant, 15,
       "does not match host name \"127.0.0.1\"",
       "fix: connect to the server by a name its certificate holds"},
      {"WithoutTlsTheServerRefuses", kCertifiedName, "disable", Root::plant, 15, "no encryption",
       "fix: the server takes this login only over TLS"},
      {"UnverifiedServerIsWarnedOf", kCertifiedName, "require", Root::plant, 0,
       "the server's certificate is not verified (sslmode=require)",
       "PROBLEM: encrypted (TLSv1.3, "},
  };
  return cases;
}

std::string FindingsText(const std::string& doctorJson) {
  std::string text;
  const auto result = testing_support::ParseJson(doctorJson);
  if (!result) return "not JSON: " + doctorJson;
  for (const auto& check : result->value("checks", testing_support::JsonValue::array())) {
    if (check.value("check", "") != "database") continue;
    text += check.value("ok", false)
                ? "ok: " + check.value("text", "")
                : "PROBLEM: " + check.value("text", "") + "; fix: " + check.value("fix", "");
    text += "\n";
  }
  return text;
}

void RunTlsCase(TlsLine& line, const TlsCase& c) {
  const testing_support::TestCa& root = c.root == Root::plant ? line.PlantCa() : line.OtherCa();
  ASSERT_EQ(root.Problem(), "");
  const std::string options = "sslmode=" + std::string(c.sslmode) + " sslrootcert=" +
                              testing_support::ConninfoValue(line.PathOf(root.Certificate()));
  const auto quiet = [&](const std::string& said, const char* program) {
    if (*c.said == '\0') {
      EXPECT_FALSE(Contains(said, "warning")) << program << ": " << said;
    } else {
      EXPECT_TRUE(Contains(said, c.said)) << program << ": " << said;
    }
  };

  const CliRun init =
      line.Program({"db", "init", "--db", line.Login(line.Owner(), c.host, options)});
  EXPECT_EQ(init.code, c.code) << init.err;
  quiet(init.out + init.err, "db init");

  const CliRun doctor =
      line.Program({"--json", "doctor", "--db", line.Login(line.Station(), c.host, options)});
  EXPECT_TRUE(Contains(FindingsText(doctor.out), c.doctor)) << FindingsText(doctor.out);

  const CliRun station = line.StationWithOneAdapter(line.Login(line.Station(), c.host, options));
  EXPECT_EQ(station.code, c.code) << station.err;
  quiet(station.err, "station");
  const std::string taken = c.code == 0 ? "1" : "0";
  EXPECT_EQ(line.AsOwner("SELECT count(*) FROM mac_given WHERE state = 'verified'"), taken);
  EXPECT_EQ(line.AsOwner("SELECT count(*) FROM adapter_record WHERE record->>'status' = "
                         "'Update Done'"),
            taken);
}

}  // namespace tls_testing
