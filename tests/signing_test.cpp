// The signing room: our calls of libgcrypt against published vectors, the
// canonical bytes of what the line signs, the trust file, the checks of a
// release, and the key files' access. The same tests run in the Windows
// build, under Wine.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include <fstream>
#include <functional>
#include <variant>

#include "base/utc_time.h"
#include "base/utf8_path.h"
#include "signing/base64.h"
#include "signing/crypto.h"
#include "signing/key_access.h"
#include "signing/key_file.h"
#include "signing/statements.h"
#include "signing/trust.h"
#include "tests/case_name.h"
#include "tests/test_files.h"

namespace signing {
namespace {

namespace fs = std::filesystem;
using testing_support::CaseName;
using testing_support::PrintTo;
using testing_support::TempDir;

// Reads two digits at a time, so "af82" gives the two bytes AF and 82, and empty text gives no
// bytes. An odd last digit is dropped without a word, and std::stoi throws on a pair that does not
// start with a hex digit, so the vectors must be whole pairs.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  // Written as i + 1 < size and not i < size - 1: the size is unsigned, and for the empty message
  // of Test1 the subtraction would wrap to a huge number.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// Lowercase digits, because the results are compared as text with the lowercase vectors below.
std::string Hex(std::string_view bytes) {
  std::string hex;
  for (const char c : bytes) {
    char pair[3];
    // Without the cast, a byte such as D7 is negative where char is signed, widens to ffffffd7,
    // and the three-byte buffer would cut that to "ff".
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
    hex += pair;
  }
  return hex;
}

// RFC 8032, section 7.1: Ed25519's tests 1, 2 and 3.
struct Ed25519Case {
  const char* name;
  // Hex, like the three fields after it: 64 digits for the 32-byte seed and the public key, 128
  // for the signature.
  const char* secret;
  const char* publicKey;
  const char* message;
  const char* signature;
};

class Ed25519Vectors : public testing::TestWithParam<Ed25519Case> {};

TEST_P(Ed25519Vectors, DerivedKeySignatureAndCheck) {
  const Ed25519Case& c = GetParam();
  ASSERT_TRUE(CryptoStarted().ok()) << CryptoStarted().error().text;
  const std::optional<SecretKey> key = SecretKey::FromSeed(FromHex(c.secret));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(Hex(key->PublicKey()), c.publicKey);
  const std::string message = FromHex(c.message);
  const std::string signature = key->Sign(message);
  EXPECT_EQ(Hex(signature), c.signature);
  EXPECT_TRUE(Verify(key->PublicKey(), message, signature));
  // One bit off anywhere, and the check fails.
  std::string other = signature;
  other[17] = static_cast<char>(other[17] ^ 0x01);
  EXPECT_FALSE(Verify(key->PublicKey(), message, other));
  EXPECT_FALSE(Verify(key->PublicKey(), message + "x", signature));
  std::string otherKey = key->PublicKey();
  otherKey[3] = static_cast<char>(otherKey[3] ^ 0x80);
  EXPECT_FALSE(Verify(otherKey, message, signature));
  EXPECT_FALSE(Verify(key->PublicKey(), message, signature.substr(1)));
}

INSTANTIATE_TEST_SUITE_P(
    Rfc8032, Ed25519Vectors,
    testing::Values(
        Ed25519Case{"Test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
                    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33b"
                    "acc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        Ed25519Case{"Test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
                    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e1599"
                    "6e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        Ed25519Case{"Test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
                    "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
                    "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f2"
                    "90ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"}),
    CaseName());

TEST(Ed25519Test, NewKeysDifferAndSign) {
  const std::optional<SecretKey> one = SecretKey::Generate(), two = SecretKey::Generate();
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->PublicKey(), two->PublicKey());
  EXPECT_TRUE(Verify(one->PublicKey(), "text", one->Sign("text")));
  EXPECT_FALSE(Verify(two->PublicKey(), "text", one->Sign("text")));
  // One byte short of the 32 a seed has: refused, neither padded nor hashed to length.
  EXPECT_FALSE(SecretKey::FromSeed(std::string(31, 'a')).has_value());
}

// Keys and signatures no honest signer makes, each refused before libgcrypt
// sees it (one of them aborted the process inside libgcrypt 1.10).
struct StrictCase {
  const char* name;
  const char* publicKey;  // hexadecimal
  const char* signature;  // hexadecimal; empty: a genuine signature's R and S
};

class StrictKeys : public testing::TestWithParam<StrictCase> {};

TEST_P(StrictKeys, RefusedWithAReasonNeverAnAbort) {
  const StrictCase& c = GetParam();
  const std::string key = FromHex(c.publicKey);
  const base::Status checked = CheckPublicKey(key);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().kind, base::ErrorKind::bad_value) << checked.error().text;
  EXPECT_FALSE(Verify(key, "text", FromHex(c.signature)));
}

constexpr char kZeros[] =
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000";

INSTANTIATE_TEST_SUITE_P(
    Rfc8032, StrictKeys,
    testing::Values(
        StrictCase{"Identity", "0100000000000000000000000000000000000000000000000000000000000000",
                   kZeros},
        StrictCase{"IdentitySignBit",
                   "0100000000000000000000000000000000000000000000000000000000000080", kZeros},
        StrictCase{"OrderTwo", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                   kZeros},
        StrictCase{"OrderFour", "0000000000000000000000000000000000000000000000000000000000000080",
                   kZeros},
        StrictCase{"OrderEight", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
                   kZeros},
        // y = p + 1: the identity again, not canonical.
        StrictCase{"YAbovePrime",
                   "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", kZeros},
        // On the curve, of large order, but with a coordinate libgcrypt's
        // arithmetic aborts on, and a signature found by the fuzzer.
        StrictCase{"SmallCoordinate",
                   "0100b80000000000000000000000000000000000000000000000000000000000",
                   "000000007e000000000000000000000000000000000000000000000000000000"
                   "0000000000000000000000000000000000000000000000feffffff0000000000"},
        StrictCase{"NotOnTheCurve",
                   "0200000000000000000000000000000000000000000000000000000000000000", kZeros},
        StrictCase{"Short", "0100", kZeros}),
    CaseName());

// S + L is the same signature to the group's arithmetic; RFC 8032 asks for
// S < L, so the one form is taken and the other refused. So is an R that is
// not canonical or of small order.
TEST(Ed25519Test, SignatureMalleabilityRefused) {
  const std::optional<SecretKey> key = SecretKey::Generate();
  ASSERT_TRUE(key.has_value()) << CryptoStarted().error().text;
  const std::string signature = key->Sign("text");
  ASSERT_TRUE(Verify(key->PublicKey(), "text", signature));
  const std::string order =
      FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  std::string plusOrder = signature;
  unsigned carry = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const unsigned sum = static_cast<unsigned char>(plusOrder[32 + i]) +
                         static_cast<unsigned char>(order[i]) + carry;
    plusOrder[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(Verify(key->PublicKey(), "text", plusOrder));
  for (const char* r : {"0100000000000000000000000000000000000000000000000000000000000000",
                        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    EXPECT_FALSE(Verify(key->PublicKey(), "text", FromHex(r) + signature.substr(32))) << r;
  }
}

TEST(Base64Test, RoundTripsAndRefusesAllButTheCanonicalForm) {
  // Lengths 0 to 6 meet each remainder of three twice over, and with it each form of the end: no
  // padding, two signs, one sign.
  for (const std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(FromBase64(Base64(bytes)), bytes);
  }
  EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");  // RFC 4648, section 10
  EXPECT_EQ(Base64("fo"), "Zm8=");
  // Each text breaks the canonical form in its own way: padding left out, leftover bits set,
  // padding in the middle, a lone digit, a space, a character of the URL alphabet, a digit after
  // the padding. "Zm9=" is the subtle one: 8 is 111100 and 9 is 111101, and a decoder that dropped
  // the last two bits would read "fo" from both.
  for (const char* text : {"Zm8", "Zm9=", "Zm==Zm8=", "Z===", "Zm 8=", "Zm8_", "Zg=a"}) {
    EXPECT_FALSE(FromBase64(text).has_value()) << text;
  }
}

// The size and the hash here are the ones CheckCase::image has by default; change one without the
// other and the release cases fail at the image check.
Manifest SomeManifest() { return {"meter", 3, 131072, std::string(64, 'a'), 0x40913, "line1"}; }

ReleaseStatement SomeStatement() {
  return {"meter", 3, std::string(64, 'b'), 7, "first batch", "2026-12-17T08:30:00Z", ""};
}

TEST(StatementsTest, CanonicalBytes) {
  EXPECT_EQ(*ManifestBytes(SomeManifest()),
            "kind=sw40913 version manifest 1\nproject=meter\nversion=3\nimage-size=131072\n"
            "image-sha256=" +
                std::string(64, 'a') + "\nprotection=0x00040913\nmac-pool=line1\n");
  EXPECT_EQ(*StatementBytes(SomeStatement()),
            "kind=sw40913 release statement 1\nproject=meter\nversion=3\nmanifest-sha256=" +
                std::string(64, 'b') +
                "\nsequence=7\nreason=first batch\ntime=2026-12-17T08:30:00Z\n");
}

TEST(StatementsTest, ParsedOnlyFromCanonicalBytes) {
  const std::string bytes = *StatementBytes(SomeStatement());
  const std::optional<ReleaseStatement> parsed = ParseStatement(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*StatementBytes(*parsed), bytes);
  EXPECT_EQ(parsed->sequence, 7);
  EXPECT_EQ(parsed->reason, "first batch");
  const auto changed = [&](const std::string& from, const std::string& to) {
    std::string text = bytes;
    return text.replace(text.find(from), from.size(), to);
  };
  for (const std::string& text :
       {changed("sequence=7", "sequence=07"), changed("sequence=7", "sequence=7x"),
        changed("kind=sw40913 release", "kind=sw40913 other"), changed("version=3", "versio=3"),
        bytes.substr(0, bytes.size() - 1), bytes + "extra=1\n", changed("reason=", "reason"),
        *ManifestBytes(SomeManifest()), std::string()}) {
    EXPECT_FALSE(ParseStatement(text).has_value()) << text;
  }
}

// A statement of a line, and a renewal: each its own kind, parsed only
// from its canonical bytes, never one taken for the other.
TEST(StatementsTest, LineStatementsAndRenewalsStandApart) {
  ReleaseStatement statement = SomeStatement();
  statement.line = "hall-1";
  const std::string bytes = *StatementBytes(statement);
  EXPECT_EQ(bytes, "kind=sw40913 release statement 2\nline=hall-1\nproject=meter\nversion=3\n"
                   "manifest-sha256=" +
                       std::string(64, 'b') +
                       "\nsequence=7\nreason=first batch\ntime=2026-12-17T08:30:00Z\n");
  ASSERT_TRUE(ParseStatement(bytes).has_value());
  EXPECT_EQ(ParseStatement(bytes)->line, "hall-1");
  EXPECT_EQ(ParseStatement(*StatementBytes(SomeStatement()))->line, "");
  const Renewal renewal{"hall-1", "meter",  7, std::string(64, 'c'), 12, "2027-01-03T12:00:00Z",
                        "2027-01-04T12:00:00Z"};
  const std::string renewed = *RenewalBytes(renewal);
  EXPECT_EQ(renewed, "kind=sw40913 release renewal 1\nline=hall-1\nproject=meter\nrelease=7\nrelease-sha256=" +
                         std::string(64, 'c') +
                         "\nsequence=12\nissued=2027-01-03T12:00:00Z\nexpires=2027-01-04T12:00:00Z\n");
  ASSERT_TRUE(ParseRenewal(renewed).has_value());
  EXPECT_EQ(*RenewalBytes(*ParseRenewal(renewed)), renewed);
  const auto changed = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  for (const std::string& text : {bytes, changed(renewed, "sequence=12", "sequence=012"),
                                  changed(renewed, "renewal 1", "renewal 2"), renewed + "x=1\n",
                                  changed(renewed, "line=hall-1\n", "")}) {
    EXPECT_FALSE(ParseRenewal(text).has_value()) << text;
  }
  EXPECT_FALSE(ParseStatement(renewed).has_value());
  EXPECT_FALSE(ParseStatement(changed(bytes, "statement 2", "statement 1")).has_value());
  EXPECT_FALSE(ParseStatement(changed(bytes, "line=hall-1\n", "")).has_value());
  EXPECT_FALSE(ParseStatement(changed(bytes, "line=hall-1", "line=")).has_value());
}

struct ValueCase {
  const char* name;
  // A std::string and not a const char*, since the Nul case holds a zero byte that would end a C
  // string after "x".
  std::string value;
  // True when the value may stand in a signed text.
  bool stated;
};

class StatedValues : public testing::TestWithParam<ValueCase> {};

// A value that could forge a line, or that two readers could read apart,
// has no bytes at all.
TEST_P(StatedValues, RefusedUnlessPlainUtf8) {
  ReleaseStatement statement = SomeStatement();
  statement.reason = GetParam().value;
  const base::Result<std::string> canonical = StatementBytes(statement);
  ASSERT_EQ(canonical.ok(), GetParam().stated);
  if (!canonical) {
    EXPECT_EQ(canonical.error().kind, base::ErrorKind::bad_value);
    EXPECT_NE(canonical.error().text.find("reason "), std::string::npos) << canonical.error().text;
  }
  Manifest manifest = SomeManifest();
  manifest.macPool = GetParam().value;
  EXPECT_EQ(ManifestBytes(manifest).ok(), GetParam().stated);
}

// LineEnd shows the danger: written out as it is, it would add a line "sequence=99" of its own.
// The byte cases are U+0085, a slash in two bytes instead of one, the surrogate U+D800, and a
// three-byte character without its last byte. The Latin1 literal is in two pieces because the f of
// "fung" is a hex digit and would be read as part of the \xFC escape.
INSTANTIATE_TEST_SUITE_P(
    Values, StatedValues,
    testing::Values(ValueCase{"Plain", "first batch", true}, ValueCase{"EqualsSign", "a=b", true},
                    ValueCase{"Utf8", "Prüfung \xE2\x9C\x93 \xF0\x9F\x94\x92", true},
                    ValueCase{"Empty", "", false}, ValueCase{"LineEnd", "x\nsequence=99", false},
                    ValueCase{"CarriageReturn", "x\r", false},
                    ValueCase{"Nul", std::string("x\0y", 3), false},
                    ValueCase{"Tab", "a\tb", false}, ValueCase{"C1Control", "a\xC2\x85", false},
                    ValueCase{"Overlong", "\xC0\xAF", false},
                    ValueCase{"Surrogate", "\xED\xA0\x80", false},
                    ValueCase{"Truncated", "\xE2\x9C", false},
                    ValueCase{"Latin1",
                              "Pr\xFC"
                              "fung",
                              false}),
    CaseName());

// Three keys: two approvers and an author; and one nobody trusts.
struct Keys {
  // Fixed seeds give the same keys, and so the same signatures, in each run. The optional is
  // dereferenced unchecked, so a seed here must have exactly 32 bytes.
  SecretKey erika = *SecretKey::FromSeed(std::string(32, '\1'));
  SecretKey jonas = *SecretKey::FromSeed(std::string(32, '\2'));
  SecretKey anna = *SecretKey::FromSeed(std::string(32, '\3'));
  SecretKey mallory = *SecretKey::FromSeed(std::string(32, '\4'));

  std::string TrustText(const std::string& extra = "") const {
    return "# the line's keys\nauthor " + PublicLine({erika.PublicKey(), "erika"}) + "\napprover " +
           PublicLine({jonas.PublicKey(), "jonas"}) + "  # QA\napprover " +
           PublicLine({anna.PublicKey(), "anna"}) + "\n" + extra;
  }
};

// One object for the whole run: the signer lists hold pointers into it, which stay valid because a
// static local lives until the program ends.
const Keys& TheKeys() {
  static const Keys keys;
  return keys;
}

struct TrustCase {
  const char* name;
  std::string extra;    // appended to the three keys' lines
  const char* problem;  // a part of the problem; empty: accepted
  // The thresholds expected after reading; looked at when the text is accepted, so refused cases
  // carry zeros.
  int manifestKeys, manifestApprovers, releaseApprovers;
};

class TrustFiles : public testing::TestWithParam<TrustCase> {};

TEST_P(TrustFiles, Parsed) {
  const TrustCase& c = GetParam();
  const base::Result<Trust> read = ParseTrust(TheKeys().TrustText(c.extra));
  if (std::string(c.problem).empty()) {
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(read->keys.size(), 3u);
    EXPECT_EQ(read->keys[1].role, Role::approver);
    EXPECT_EQ(read->keys[1].key.name, "jonas");
    EXPECT_EQ(read->manifestKeys, c.manifestKeys);
    EXPECT_EQ(read->manifestApprovers, c.manifestApprovers);
    EXPECT_EQ(read->releaseApprovers, c.releaseApprovers);
  } else {
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, base::ErrorKind::bad_value);
    EXPECT_NE(read.error().text.find(c.problem), std::string::npos) << read.error().text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TrustFiles,
    testing::Values(
        TrustCase{"Defaults", "", "", 2, 1, 1},
        TrustCase{"Thresholds", "threshold manifest 3 2\r\nthreshold release 2\n", "", 3, 2, 2},
        TrustCase{"UnknownWord", "trust everyone\n", "line 5: neither", 0, 0, 0},
        TrustCase{"BadKey", "approver ed25519 AAAA bob\n", "line 5: not a public key", 0, 0, 0},
        // Keys no private key gives, refused as the file is read: libgcrypt
        // never sees them.
        TrustCase{"KeyOfSmallOrder",
                  "approver ed25519 AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= bob\n",
                  "line 5: the public key is a point of small order", 0, 0, 0},
        TrustCase{"KeyNotCanonical",
                  "approver ed25519 7v///////////////////////////////////////38= bob\n",
                  "line 5: the public key is not a point's canonical encoding", 0, 0, 0},
        TrustCase{"KeyOffTheCurve",
                  "approver ed25519 AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= bob\n",
                  "line 5: the public key is not a point of the curve", 0, 0, 0},
        TrustCase{"RoleAlone", "approver\n", "line 5", 0, 0, 0},
        TrustCase{"SameKeyTwice", "author " + PublicLine({TheKeys().jonas.PublicKey(), "jo"}),
                  "line 5: the key of jonas again", 0, 0, 0},
        TrustCase{"SameNameTwice", "author " + PublicLine({TheKeys().mallory.PublicKey(), "anna"}),
                  "a second key named anna", 0, 0, 0},
        TrustCase{"ApproversAboveKeys", "threshold manifest 1 2\n", "threshold manifest", 0, 0, 0},
        TrustCase{"ZeroKeys", "threshold manifest 0 0\n", "threshold manifest", 0, 0, 0},
        TrustCase{"ThresholdTwice", "threshold release 1\nthreshold release 1\n",
                  "line 6: a second threshold release line", 0, 0, 0},
        TrustCase{"Unreachable", "threshold manifest 4 1\n", "too few for its thresholds", 0, 0, 0},
        TrustCase{"TooFewApprovers", "threshold release 3\n", "too few", 0, 0, 0},
        TrustCase{"LineTwice", "line a\nline b\n", "line 6: neither", 0, 0, 0},
        TrustCase{"FloorTwice", "minimum-release meter 1\nminimum-release meter 2\n", "line 6",
                  0, 0, 0},
        TrustCase{"FloorNotANumber", "minimum-release meter 07x\n", "minimum-release PROJECT N",
                  0, 0, 0},
        TrustCase{"ExpiryNotADuration", "expires release 7w\n", "expires release DURATION", 0, 0,
                  0},
        TrustCase{"ExpiryWithoutATimestampKey", "expires release 7d\n",
                  "trusts no timestamp key to renew a release", 0, 0, 0},
        // A timestamp key signs no manifest: it is no key for the thresholds.
        TrustCase{"TimestampKeyIsNoSigner",
                  "threshold manifest 4 1\ntimestamp " +
                      PublicLine({TheKeys().mallory.PublicKey(), "stamp"}),
                  "too few for its thresholds", 0, 0, 0}),
    CaseName());

TEST(TrustTest, LineFloorsAndExpiryRead) {
  const base::Result<Trust> read = ParseTrust(TheKeys().TrustText(
      "line hall-1\nminimum-release meter 7\nminimum-release valve 2\nexpires release 36h\n"
      "timestamp " +
      PublicLine({TheKeys().mallory.PublicKey(), "stamp"})));
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(read->line, "hall-1");
  EXPECT_EQ(read->minimumRelease, (std::map<std::string, long long>{{"meter", 7}, {"valve", 2}}));
  EXPECT_EQ(read->releaseExpiry, std::chrono::hours(36));
  ASSERT_EQ(read->keys.size(), 4u);
  EXPECT_EQ(read->keys[3].role, Role::timestamp);
}

TEST(TrustTest, EmptyFileTrustsNothing) {
  const base::Result<Trust> read = ParseTrust("# nothing yet\n");
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().text.find("trusts 0 key(s)"), std::string::npos);
}

// A file that cannot be read is the system's error, one that is too long
// for a trust file a bad value, as a malformed one is.
TEST(TrustTest, FilesReadOrRefusedByKind) {
  const TempDir dir;
  const fs::path good = dir.Path() / "good", longer = dir.Path() / "long";
  std::ofstream(good) << TheKeys().TrustText();
  std::ofstream(longer) << TheKeys().TrustText() << std::string(65536, '#');
  EXPECT_TRUE(ReadTrustFile(good).ok());
  const base::Result<Trust> tooLong = ReadTrustFile(longer);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().kind, base::ErrorKind::bad_value);
  EXPECT_NE(tooLong.error().text.find("longer than a trust file can be"), std::string::npos);
  const base::Result<Trust> missing = ReadTrustFile(dir.Path() / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, base::ErrorKind::io);
  EXPECT_NE(missing.error().text.find("cannot be read"), std::string::npos);
}

// A release as the tests make it: signed by the keys named.
struct ReleaseMaker {
  Manifest manifest = SomeManifest();
  ReleaseStatement statement = SomeStatement();
  // With the statement's signer below, just what the default thresholds ask: two keys, one of them
  // an approver's, for the manifest and one approver for the statement. A case then spoils one
  // thing at a time.
  std::vector<const SecretKey*> manifestSigners{&TheKeys().erika, &TheKeys().jonas};
  std::vector<const SecretKey*> statementSigners{&TheKeys().jonas};

  SignedRelease Make() const {
    SignedRelease release;
    release.manifest = manifest;
    const std::string manifestBytes = *ManifestBytes(manifest);
    release.statement = statement;
    release.statement.manifestSha256 = Sha256Hex(manifestBytes);
    for (const SecretKey* key : manifestSigners) {
      release.manifestSignatures.push_back({key->PublicKey(), key->Sign(manifestBytes)});
    }
    const std::string statementBytes = *StatementBytes(release.statement);
    for (const SecretKey* key : statementSigners) {
      release.statementSignatures.push_back({key->PublicKey(), key->Sign(statementBytes)});
    }
    return release;
  }
};

struct CheckCase {
  const char* name;
  // Changes what is made, or the release made (after signing).
  std::function<void(ReleaseMaker&)> before;
  std::function<void(SignedRelease&)> after;
  std::optional<Check> refused;
  const char* reason;                     // a part of the refusal's text
  std::optional<long long> accepted = 6;  // the number of the release the station took
  // What the station recorded of that release's statement.
  enum class Recorded {
    numberOnly,
    thisStatement,
    anotherStatement
  } recorded = Recorded::numberOnly;
  ImageFacts image{131072, std::string(64, 'a')};
};
using Recorded = CheckCase::Recorded;

class ReleaseChecks : public testing::TestWithParam<CheckCase> {};

TEST_P(ReleaseChecks, FirstFailingCheckRefuses) {
  const CheckCase& c = GetParam();
  const Trust trust = *ParseTrust(TheKeys().TrustText());
  ReleaseMaker maker;
  if (c.before) c.before(maker);
  SignedRelease release = maker.Make();
  if (c.after) c.after(release);
  // None for the statements that cannot be stated.
  const base::Result<std::string> statementBytes = StatementBytes(release.statement);
  const std::string statementSha256 = statementBytes ? Sha256Hex(*statementBytes) : "";
  std::optional<TakenRelease> accepted;
  if (c.accepted) {
    accepted = TakenRelease{*c.accepted, std::nullopt, std::nullopt};
    if (c.recorded != Recorded::numberOnly) {
      accepted->statementSha256 =
          c.recorded == Recorded::thisStatement ? statementSha256 : std::string(64, 'e');
    }
  }
  const std::variant<AcceptedRelease, Refusal> checked =
      CheckRelease(trust, release, "meter", c.image, accepted, {});
  const Refusal* refusal = std::get_if<Refusal>(&checked);
  ASSERT_EQ(refusal != nullptr, c.refused.has_value()) << (refusal ? refusal->reason : "");
  if (!refusal) {
    // What the station records: the number and the digest of the bytes signed.
    EXPECT_EQ(std::get<AcceptedRelease>(checked).taken,
              (TakenRelease{release.statement.sequence, statementSha256, std::nullopt}));
    return;
  }
  EXPECT_EQ(refusal->check, *c.refused) << refusal->reason;
  EXPECT_NE(refusal->reason.find(c.reason), std::string::npos) << refusal->reason;
}

// Pointers into TheKeys() for the signer lists, which keep addresses and no copies.
const SecretKey* Erika() { return &TheKeys().erika; }
const SecretKey* Jonas() { return &TheKeys().jonas; }
const SecretKey* Anna() { return &TheKeys().anna; }
const SecretKey* Mallory() { return &TheKeys().mallory; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseChecks,
    testing::Values(
        CheckCase{"Accepted", {}, {}, std::nullopt, ""},
        CheckCase{"FirstReleaseOfTheStation", {}, {}, std::nullopt, "", std::nullopt},
        CheckCase{"TwoApproversSignTheManifest",
                  [](ReleaseMaker& m) {
                    m.manifestSigners = {Anna(), Jonas()};
                  },
                  {},
                  std::nullopt,
                  ""},
        CheckCase{"StatementUnsigned",
                  [](ReleaseMaker& m) { m.statementSigners.clear(); },
                  {},
                  Check::statementSigned,
                  "0 trusted approver(s), 1 needed"},
        CheckCase{"StatementByAnAuthor",
                  [](ReleaseMaker& m) { m.statementSigners = {Erika()}; },
                  {},
                  Check::statementSigned,
                  "an author's key may not release: erika"},
        CheckCase{"StatementByAnUntrustedKey",
                  [](ReleaseMaker& m) { m.statementSigners = {Mallory()}; },
                  {},
                  Check::statementSigned,
                  "not counted: a key not in the trust file"},
        CheckCase{"StatementChangedAfterSigning",
                  {},
                  [](SignedRelease& r) { r.statement.sequence = 99; },
                  Check::statementSigned,
                  "jonas's signature, which does not verify"},
        CheckCase{"StatementWithALineEnd",
                  {},
                  [](SignedRelease& r) { r.statement.reason = "a\nb"; },
                  Check::statementSigned,
                  "cannot be checked: its reason holds a line end"},
        CheckCase{"ManifestSignedByOneKeyTwice",
                  [](ReleaseMaker& m) {
                    m.manifestSigners = {Jonas(), Jonas()};
                  },
                  {},
                  Check::manifestSigned,
                  "1 trusted key(s), 1 of them approvers; 2 needed"},
        CheckCase{"ManifestByAuthorAndUntrusted",
                  [](ReleaseMaker& m) {
                    m.manifestSigners = {Erika(), Mallory()};
                  },
                  {},
                  Check::manifestSigned,
                  "not counted: a key not in the trust file"},
        CheckCase{"ManifestWithoutApprover",
                  [](ReleaseMaker& m) { m.manifestSigners = {Erika()}; },
                  {},
                  Check::manifestSigned,
                  "0 of them approvers"},
        CheckCase{"ProtectionChangedAfterSigning",
                  {},
                  [](SignedRelease& r) { r.manifest.protection = 0; },
                  Check::manifestSigned,
                  "does not verify"},
        CheckCase{"PoolChangedAfterSigning",
                  {},
                  [](SignedRelease& r) { r.manifest.macPool = "line2"; },
                  Check::manifestSigned,
                  "does not verify"},
        CheckCase{"AnotherProjectsRelease",
                  [](ReleaseMaker& m) {
                    m.manifest.project = "valve";
                    m.statement.project = "valve";
                  },
                  {},
                  Check::sameVersion,
                  "this station serves project meter"},
        CheckCase{"StatementOfAnotherVersion",
                  [](ReleaseMaker& m) { m.statement.version = 2; },
                  {},
                  Check::sameVersion,
                  "release statement names project meter version 2"},
        CheckCase{"AnotherManifestOfTheSameVersion",
                  {},
                  [](SignedRelease& r) {
                    // Validly signed, but not the manifest the statement names.
                    ReleaseMaker other;
                    other.manifest.imageSize = 1000;
                    const SignedRelease made = other.Make();
                    r.manifest = made.manifest;
                    r.manifestSignatures = made.manifestSignatures;
                  },
                  Check::sameVersion,
                  "another manifest than the one it signed"},
        CheckCase{"ImageChanged",
                  {},
                  {},
                  Check::imageMatches,
                  "signed manifest says 131072 bytes",
                  6,
                  Recorded::numberOnly,
                  ImageFacts{131072, std::string(64, 'c')}},
        CheckCase{"ImageCut",
                  {},
                  {},
                  Check::imageMatches,
                  "has 1000 bytes",
                  6,
                  Recorded::numberOnly,
                  ImageFacts{1000, std::string(64, 'a')}},
        // The release taken, offered again: on a restart, the same statement
        // goes on; other bytes under its number (the database giving it
        // again) are refused; a record of the number alone, as stations
        // kept before, takes that number once more.
        CheckCase{"TakenAgainOnARestart", {}, {}, std::nullopt, "", 7, Recorded::thisStatement},
        CheckCase{"SameNumberAnotherStatement",
                  {},
                  {},
                  Check::sequenceNewer,
                  "release 7 is another statement than the release 7 this station took",
                  7,
                  Recorded::anotherStatement},
        CheckCase{"TakenBeforeDigestsWereKept", {}, {}, std::nullopt, "", 7, Recorded::numberOnly},
        CheckCase{"OlderReplayed",
                  {},
                  {},
                  Check::sequenceNewer,
                  "release 7 is not newer than release 9",
                  9,
                  Recorded::thisStatement},
        CheckCase{"StatementByAKeyThatIsNone",
                  {},
                  [](SignedRelease& r) {
                    r.statementSignatures = {{FromHex("01000000000000000000000000000000"
                                                      "00000000000000000000000000000000"),
                                              std::string(64, '\0')}};
                  },
                  Check::statementSigned,
                  "not counted: a key that is none (ed25519 AQAAAAAAAAAA...): the public key is "
                  "a point of small order"}),
    CaseName());

// ---- Lines, floors and freshness: what a trust file adds to the checks ----

// A timestamp key, which the trust files below list as such.
const SecretKey& Stamp() {
  static const SecretKey key = *SecretKey::FromSeed(std::string(32, '\5'));
  return key;
}
const std::string& StampLine() {
  static const std::string line = "timestamp " + PublicLine({Stamp().PublicKey(), "stamp"}) + "\n";
  return line;
}

const base::SystemTime kNow = *base::ParseUtcText("2027-01-03T12:00:00Z");

// A renewal of `release`'s statement issued and expiring at the given
// offsets from kNow, signed by `key`.
SignedRenewal RenewalOf(const SignedRelease& release, std::chrono::seconds issued,
                        std::chrono::seconds expires, const SecretKey& key = Stamp()) {
  SignedRenewal made;
  made.renewal = {release.statement.line,
                  release.statement.project,
                  release.statement.sequence,
                  Sha256Hex(*StatementBytes(release.statement)),
                  4,
                  base::UtcText(kNow + issued),
                  base::UtcText(kNow + expires)};
  made.signature = {key.PublicKey(), key.Sign(*RenewalBytes(made.renewal))};
  return made;
}

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

struct FreshCase {
  const char* name;
  std::string trustExtra;  // appended to the three keys' lines
  // Changes what is made (before signing) and what the check sees.
  std::function<void(ReleaseMaker&)> before;
  std::function<void(const SignedRelease&, ReleaseContext&, std::optional<TakenRelease>&)> context;
  std::optional<Check> refused;
  const char* reason;
  // When taken: until when it may be used, and the issue time recorded.
  std::optional<base::SystemTime> freshUntil = std::nullopt;
  std::optional<std::string> renewalIssued = std::nullopt;
};

class FreshnessChecks : public testing::TestWithParam<FreshCase> {};

TEST_P(FreshnessChecks, TakenOrRefusedWithItsReason) {
  const FreshCase& c = GetParam();
  const base::Result<Trust> trust = ParseTrust(TheKeys().TrustText(c.trustExtra));
  ASSERT_TRUE(trust.ok()) << trust.error().text;
  ReleaseMaker maker;
  maker.statement.line = "hall-1";
  if (c.before) c.before(maker);
  const SignedRelease release = maker.Make();
  ReleaseContext context{std::nullopt, {}, kNow};
  std::optional<TakenRelease> accepted;
  if (c.context) c.context(release, context, accepted);
  const auto checked = CheckRelease(*trust, release, "meter", {131072, std::string(64, 'a')},
                                    accepted, context);
  const Refusal* refusal = std::get_if<Refusal>(&checked);
  ASSERT_EQ(refusal != nullptr, c.refused.has_value()) << (refusal ? refusal->reason : "");
  if (refusal) {
    EXPECT_EQ(refusal->check, *c.refused) << refusal->reason;
    EXPECT_NE(refusal->reason.find(c.reason), std::string::npos) << refusal->reason;
    return;
  }
  const AcceptedRelease& taken = std::get<AcceptedRelease>(checked);
  EXPECT_EQ(taken.freshUntil, c.freshUntil);
  EXPECT_EQ(taken.taken.renewalIssued, c.renewalIssued);
}

const std::string kExpiring = "expires release 7d\n" + StampLine();

// The context: a renewal issued an hour ago, valid for a day.
void RenewedAnHourAgo(const SignedRelease& r, ReleaseContext& c, std::optional<TakenRelease>&) {
  c.renewal = RenewalOf(r, -hours(1), hours(24));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreshnessChecks,
    testing::Values(
        FreshCase{"OfItsLine", "line hall-1\n", {}, {}, std::nullopt, ""},
        FreshCase{"AnyLineWithoutALine", "", {}, {}, std::nullopt, ""},
        FreshCase{"OfAnotherLine", "line hall-2\n", {}, {}, Check::sameLine,
                  "the release statement is of line hall-1, this station's trust file of line "
                  "hall-2"},
        FreshCase{"OfNoLine", "line hall-1\n",
                  [](ReleaseMaker& m) { m.statement.line.clear(); }, {}, Check::sameLine,
                  "names no line (made by an older program)"},
        FreshCase{"AtTheFloor", "minimum-release meter 7\n", {}, {}, std::nullopt, ""},
        FreshCase{"FloorOfAnotherProject", "minimum-release valve 9\n", {}, {}, std::nullopt, ""},
        FreshCase{"BelowTheFloor", "minimum-release meter 8\n", {}, {}, Check::aboveFloor,
                  "release 7 is below release 8, the trust file's minimum-release for project "
                  "meter"},
        // A timestamp key signs renewals, nothing else.
        FreshCase{"StatementByTheTimestampKey", StampLine(),
                  [](ReleaseMaker& m) { m.statementSigners = {&Stamp()}; }, {},
                  Check::statementSigned,
                  "not counted: stamp, a timestamp key, which signs renewals only"},
        FreshCase{"ManifestByTheTimestampKey", StampLine(),
                  [](ReleaseMaker& m) { m.manifestSigners = {&Stamp(), &TheKeys().jonas}; }, {},
                  Check::manifestSigned, "1 trusted key(s), 1 of them approvers; 2 needed"},
        FreshCase{"Renewed", kExpiring, {}, RenewedAnHourAgo, std::nullopt, "",
                  kNow + hours(24), "2027-01-03T11:00:00Z"},
        FreshCase{"RenewalOfANewerWaitingRelease", kExpiring, {},
                  [](const SignedRelease& r, ReleaseContext& c, std::optional<TakenRelease>&) {
                    ReleaseMaker newer;
                    newer.statement.line = "hall-1";
                    newer.statement.sequence = 8;
                    const SignedRelease made = newer.Make();
                    c.renewal = RenewalOf(made, -hours(1), hours(24));
                    c.newer = {{8, Sha256Hex(*StatementBytes(made.statement)), "release 8", true}};
                    (void)r;
                  },
                  std::nullopt, "", kNow + hours(24), "2027-01-03T11:00:00Z"},
        // A newer row no trusted approver signed, made up and renewed
        // because it is the newest the database shows: no release.
        FreshCase{"RenewalOfAnUnsignedNewerRow", kExpiring, {},
                  [](const SignedRelease&, ReleaseContext& c, std::optional<TakenRelease>&) {
                    ReleaseMaker newer;
                    newer.statement.line = "hall-1";
                    newer.statement.sequence = 8;
                    newer.statementSigners = {&TheKeys().mallory};
                    const SignedRelease made = newer.Make();
                    c.renewal = RenewalOf(made, -hours(1), hours(24));
                    c.newer = {*Shortfall(*ParseTrust(TheKeys().TrustText(kExpiring)), made)};
                  },
                  Check::fresh, "the renewal is of another release statement"},
        // Whatever a renewal says of itself, the trust file's window from
        // its issue holds.
        FreshCase{"CutToTheWindow", "expires release 1d\n" + StampLine(), {},
                  [](const SignedRelease& r, ReleaseContext& c, std::optional<TakenRelease>&) {
                    c.renewal = RenewalOf(r, -hours(2), hours(24 * 30));
                  },
                  std::nullopt, "", kNow + hours(22), "2027-01-03T10:00:00Z"},
        FreshCase{"Expired", kExpiring, {},
                  [](const SignedRelease& r, ReleaseContext& c, std::optional<TakenRelease>&) {
                    c.renewal = RenewalOf(r, -hours(25), -seconds(1));
                  },
                  Check::fresh, "release 7's renewal expired at 2027-01-03T11:59:59Z (issued "
                                "2027-01-02T11:00:00Z)"},
        FreshCase{"ExpiredByTheWindow", "expires release 1d\n" + StampLine(), {},
                  [](const SignedRelease& r, ReleaseContext& c, std::optional<TakenRelease>&) {
                    c.renewal = RenewalOf(r, -hours(25), hours(24));
                  },
                  Check::fresh, "expired at 2027-01-03T11:00:00Z"},
        FreshCase{"NotRenewed", kExpiring, {}, {}, Check::fresh,
                  "release 7 has no renewal, and this station's trust file says expires release"},
        FreshCase{"RenewedByAnApprover", kExpiring, {},
                  [](const SignedRelease& r, ReleaseContext& c, std::optional<TakenRelease>&) {
                    c.renewal = RenewalOf(r, -hours(1), hours(24), TheKeys().jonas);
                  },
                  Check::fresh,
                  "the renewal is signed by jonas, an approver's key: only a timestamp key "
                  "renews a release"},
        FreshCase{"RenewedByAnUntrustedKey", kExpiring, {},
                  [](const SignedRelease& r, ReleaseContext& c, std::optional<TakenRelease>&) {
                    c.renewal = RenewalOf(r, -hours(1), hours(24), TheKeys().mallory);
                  },
                  Check::fresh, "the renewal is signed by a key not in the trust file"},
        FreshCase{"RenewalChangedAfterSigning", kExpiring, {},
                  [](const SignedRelease& r, ReleaseContext& c, std::optional<TakenRelease>&) {
                    c.renewal = RenewalOf(r, -hours(1), hours(24));
                    c.renewal->renewal.expires = "2099-01-01T00:00:00Z";
                  },
                  Check::fresh, "the renewal's signature by stamp does not verify"},
        // A renewal of release 6, the newest when it was issued: release 7,
        // signed since, is no older.
        FreshCase{"RenewalOfAnOlderRelease", kExpiring, {},
                  [](const SignedRelease&, ReleaseContext& c, std::optional<TakenRelease>&) {
                    ReleaseMaker older;
                    older.statement.line = "hall-1";
                    older.statement.sequence = 6;
                    c.renewal = RenewalOf(older.Make(), -hours(1), hours(24));
                  },
                  std::nullopt, "", kNow + hours(24), "2027-01-03T11:00:00Z"},
        // Release 8 renewed but withheld from the station, or another
        // statement under this release's number.
        FreshCase{"RenewalOfAWithheldRelease", kExpiring, {},
                  [](const SignedRelease&, ReleaseContext& c, std::optional<TakenRelease>&) {
                    ReleaseMaker newer;
                    newer.statement.line = "hall-1";
                    newer.statement.sequence = 8;
                    c.renewal = RenewalOf(newer.Make(), -hours(1), hours(24));
                  },
                  Check::fresh,
                  "the renewal is of another release statement (SHA-256 "},
        FreshCase{"RenewalOfAnotherStatementOfTheNumber", kExpiring, {},
                  [](const SignedRelease&, ReleaseContext& c, std::optional<TakenRelease>&) {
                    ReleaseMaker other;
                    other.statement.line = "hall-1";
                    other.statement.reason = "another";
                    c.renewal = RenewalOf(other.Make(), -hours(1), hours(24));
                  },
                  Check::fresh, "neither release 7 nor a newer one this station heard"},
        FreshCase{"RenewalOfAnotherLine", kExpiring, {},
                  [](const SignedRelease& r, ReleaseContext& c, std::optional<TakenRelease>&) {
                    SignedRelease other = r;
                    other.statement.line = "hall-2";
                    c.renewal = RenewalOf(other, -hours(1), hours(24));
                    c.renewal->renewal.releaseSha256 = Sha256Hex(*StatementBytes(r.statement));
                    c.renewal->signature.signature =
                        Stamp().Sign(*RenewalBytes(c.renewal->renewal));
                  },
                  Check::fresh, "the renewal is of line hall-2 project meter"},
        FreshCase{"RenewalNotCanonical", kExpiring, {},
                  [](const SignedRelease&, ReleaseContext& c, std::optional<TakenRelease>&) {
                    c.renewal = SignedRenewal{
                        {}, base::Error{base::ErrorKind::bad_value, "not a renewal"}, {}};
                  },
                  Check::fresh, "not a renewal"},
        // A clock set back would make an old renewal look current.
        FreshCase{"ClockBeforeTheRenewal", kExpiring, {},
                  [](const SignedRelease& r, ReleaseContext& c, std::optional<TakenRelease>&) {
                    c.renewal = RenewalOf(r, minutes(6), hours(24));
                  },
                  Check::clock,
                  "this PC's clock says 2027-01-03T12:00:00Z, before 2027-01-03T12:06:00Z when a "
                  "renewal it was given was issued: its clock is wrong"},
        FreshCase{"ClockBeforeTheRenewalTaken", kExpiring, {},
                  [](const SignedRelease& r, ReleaseContext& c, std::optional<TakenRelease>& a) {
                    RenewedAnHourAgo(r, c, a);
                    a = TakenRelease{7, Sha256Hex(*StatementBytes(r.statement)),
                                     "2027-01-04T00:00:00Z"};
                  },
                  Check::clock, "before 2027-01-04T00:00:00Z"},
        FreshCase{"ClockWithinTheSlack", kExpiring, {},
                  [](const SignedRelease& r, ReleaseContext& c, std::optional<TakenRelease>&) {
                    c.renewal = RenewalOf(r, minutes(4), hours(24));
                  },
                  std::nullopt, "", kNow + hours(24), "2027-01-03T12:04:00Z"},
        // The newest issue time stays recorded, whichever renewal is offered.
        FreshCase{"NewerIssueKept", kExpiring, {},
                  [](const SignedRelease& r, ReleaseContext& c, std::optional<TakenRelease>& a) {
                    RenewedAnHourAgo(r, c, a);
                    a = TakenRelease{7, Sha256Hex(*StatementBytes(r.statement)),
                                     "2027-01-03T11:30:00Z"};
                  },
                  std::nullopt, "", kNow + hours(24), "2027-01-03T11:30:00Z"}),
    CaseName());

// A plant's rule of two approvers for a release: one signature waits, a
// second key makes it, one key twice is one.
TEST(ShortfallTest, WaitsUntilTheThresholdsAreMet) {
  const base::Result<Trust> read =
      ParseTrust(TheKeys().TrustText("approver " + PublicLine({TheKeys().mallory.PublicKey(),
                                                               "mallory"}) +
                                     "\nthreshold release 2\nthreshold manifest 3 2\n"));
  ASSERT_TRUE(read.ok()) << read.error().text;
  const Trust& trust = *read;
  ReleaseMaker maker;
  maker.manifestSigners = {Erika(), Jonas(), Anna()};
  const auto shortfall = [&](std::vector<const SecretKey*> statementSigners) {
    maker.statementSigners = std::move(statementSigners);
    return Shortfall(trust, maker.Make());
  };
  const std::optional<WaitingRelease> one = shortfall({Jonas()});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->text, "release 7: 1 of 2 approvers");
  EXPECT_EQ(one->sequence, 7);
  EXPECT_EQ(one->statementSha256, Sha256Hex(*StatementBytes(maker.Make().statement)));
  EXPECT_TRUE(one->approved);
  EXPECT_FALSE(shortfall({Erika()})->approved);
  EXPECT_EQ(shortfall({Jonas(), Jonas()})->text, "release 7: 1 of 2 approvers");
  EXPECT_EQ(shortfall({Jonas(), Erika()})->text, "release 7: 1 of 2 approvers");
  EXPECT_EQ(shortfall({Jonas(), Anna()}), std::nullopt);
  maker.manifestSigners = {Erika(), Jonas()};
  EXPECT_EQ(shortfall({Jonas(), Anna()})->text,
            "release 7: version 3 signed by 2 of 3 keys, 1 of 2 approvers");
  SignedRelease unstated = maker.Make();
  unstated.statement.reason = "a\nb";
  EXPECT_NE(Shortfall(trust, unstated)->text.find("release 7: the release statement cannot be "
                                                  "checked"),
            std::string::npos);
}

// The key files: made once, read back, and refused when others can read
// them. The mode is what counts, not access(): root, who runs CI, may read
// any file.
TEST(KeyFileTest, MadeOnceAndReadBack) {
  const TempDir dir;
  const fs::path path = dir.Path() / "jonas.key";
  const std::optional<SecretKey> key = SecretKey::Generate();
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(WriteKeyFile(path, *key, "jonas").ok());
  const base::Result<KeyFile> read = ReadKeyFile(path);
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(read->name, "jonas");
  EXPECT_EQ(read->key.PublicKey(), key->PublicKey());
  std::ifstream pub(PublicFileOf(path));
  std::string line;
  std::getline(pub, line);
  const base::Result<PublicKey> published = ParsePublicLine(line);
  ASSERT_TRUE(published.ok()) << line;
  EXPECT_EQ(published->key, key->PublicKey());
  EXPECT_EQ(published->name, "jonas");

  // Never over an existing file, the key's or its public line's.
  const std::optional<SecretKey> second = SecretKey::Generate();
  const base::Status again = WriteKeyFile(path, *second, "jonas");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, base::ErrorKind::rules);
  EXPECT_NE(again.error().text.find("exists; a key file is never overwritten"), std::string::npos);
  EXPECT_EQ(ReadKeyFile(path)->key.PublicKey(), key->PublicKey());
  const fs::path other = dir.Path() / "other.key";
  std::ofstream(PublicFileOf(other)) << "someone's\n";
  const base::Status overPublic = WriteKeyFile(other, *second, "other");
  ASSERT_FALSE(overPublic.ok());
  EXPECT_NE(overPublic.error().text.find("exists"), std::string::npos);
  EXPECT_FALSE(fs::exists(other)) << "a private key without its public line stays behind";
}

TEST(KeyFileTest, CorruptOrMissingRefused) {
  const TempDir dir;
  const std::optional<SecretKey> key = SecretKey::Generate();
  const std::string seed = Base64(key->Seed());
  const std::string texts[] = {"",
                               "ed25519-secret " + seed,
                               "ed25519-secret " + seed + " a b",
                               "ed25519 " + seed + " jonas",
                               "ed25519-secret AAAA jonas",
                               "ed25519-secret " + seed + " jonas\n" + std::string(600, 'x')};
  int n = 0;
  for (const std::string& text : texts) {
    const fs::path path = dir.Path() / ("k" + std::to_string(n++));
    base::CreatedFile created = CreateOwnerOnlyFile(path);
    ASSERT_TRUE(base::WriteAll(created.file.Get(), text) && created.file.Close());
    const base::Result<KeyFile> read = ReadKeyFile(path);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().kind, base::ErrorKind::bad_value) << text;
    EXPECT_NE(read.error().text.find("is not a private key file"), std::string::npos)
        << read.error().text;
  }
  const base::Result<KeyFile> missing = ReadKeyFile(dir.Path() / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, base::ErrorKind::io);
  EXPECT_NE(missing.error().text.find("cannot be read"), std::string::npos);
}

#ifndef _WIN32
TEST(KeyFileTest, ReadableByOthersRefusedWithTheFix) {
  const TempDir dir;
  const fs::path path = dir.Path() / "anna.key";
  // Made owner-only whatever the umask says.
  const mode_t umask = ::umask(0);
  const base::Status written = WriteKeyFile(path, *SecretKey::Generate(), "anna");
  ::umask(umask);
  ASSERT_TRUE(written.ok());
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  for (const mode_t mode : {0400, 0600, 0700}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_TRUE(ReadKeyFile(path).ok()) << std::oct << mode;
  }
  for (const mode_t mode : {0640, 0604, 0644, 0620, 0602, 0610}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const base::Result<KeyFile> read = ReadKeyFile(path);
    ASSERT_FALSE(read.ok()) << std::oct << mode;
    EXPECT_EQ(read.error().kind, base::ErrorKind::rights) << std::oct << mode;
    EXPECT_NE(read.error().text.find("chmod 600 '" + path.string() + "'"), std::string::npos)
        << read.error().text;
  }
}

// A trust file says whom a station trusts: refused when others than its
// owner may change it, or the folder that holds it, where another file
// could take its place. The modes count, not access(): CI runs as root,
// who owns what it makes and may change anything.
struct TrustAccessCase {
  const char* name;
  mode_t file, folder;
  const char* refusal;  // a part of it, with the fix; empty: read
};

class TrustAccess : public testing::TestWithParam<TrustAccessCase> {};

TEST_P(TrustAccess, ChangedByItsOwnerAlone) {
  const TrustAccessCase& c = GetParam();
  const TempDir dir;
  const fs::path folder = dir.Path() / "sw40913", path = folder / "trust";
  fs::create_directory(folder);
  std::ofstream(path) << TheKeys().TrustText();
  ASSERT_EQ(::chmod(path.c_str(), c.file), 0);
  ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
  const base::Result<Trust> read = ReadTrustFile(path);
  if (std::string(c.refusal).empty()) {
    EXPECT_TRUE(read.ok()) << read.error().text;
    return;
  }
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, base::ErrorKind::rights);
  EXPECT_NE(read.error().text.find(c.refusal), std::string::npos) << read.error().text;
  const fs::path fixed = (c.file & 022) != 0 ? path : folder;
  EXPECT_NE(read.error().text.find("chmod go-w '" + fixed.string() + "'"), std::string::npos)
      << read.error().text;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TrustAccess,
    testing::Values(
        TrustAccessCase{"OwnerWrites", 0644, 0755, ""},
        TrustAccessCase{"NoneWrites", 0444, 0555, ""},
        // Others may add files to a sticky folder, but not replace another's.
        TrustAccessCase{"StickyFolder", 0644, 01777, ""},
        TrustAccessCase{"GroupWrites", 0664, 0755,
                        "may be changed by others than its owner (mode 0664): the keys a station "
                        "trusts are changed by root alone"},
        TrustAccessCase{"OthersWrite", 0646, 0755,
                        "may be changed by others than its owner (mode 0646)"},
        TrustAccessCase{"FolderGroupWrites", 0644, 0775,
                        "its folder may be changed by others than its owner (mode 0775)"},
        TrustAccessCase{"FolderOthersWrite", 0644, 0757,
                        "its folder may be changed by others than its owner (mode 0757)"}),
    CaseName());
#else
// An access list that lets everyone read the file, as a folder shared on
// the network would give it.
TEST(KeyFileTest, ReadableByOthersRefusedWithTheFix) {
  const TempDir dir;
  const fs::path path = dir.Path() / "anna.key";
  ASSERT_TRUE(WriteKeyFile(path, *SecretKey::Generate(), "anna").ok());
  ASSERT_TRUE(ReadKeyFile(path).ok()) << ReadKeyFile(path).error().text;
  PSECURITY_DESCRIPTOR everyone = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;OW)(A;;FR;;;WD)", SDDL_REVISION_1, &everyone, nullptr));
  const bool set = SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, everyone);
  LocalFree(everyone);
  ASSERT_TRUE(set);
  const base::Result<KeyFile> read = ReadKeyFile(path);
  // Wine makes a read-only file of that list: writable again, so the
  // folder can be removed.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, base::ErrorKind::rights);
  EXPECT_NE(read.error().text.find("may be read by Everyone"), std::string::npos)
      << read.error().text;
  EXPECT_NE(read.error().text.find("icacls \"" + base::Utf8Text(path) + "\" /inheritance:r"),
            std::string::npos)
      << read.error().text;
}

// A trust file says whom a station trusts: refused when another account
// may change it, or remove it from its folder so that another file takes
// its place; an entry the folder only hands down to what it will hold is
// not the folder's own.
TEST(TrustAccessTest, ChangedByItsOwnerAlone) {
  const TempDir dir;
  const fs::path folder = dir.Path() / "sw40913", path = folder / "trust";
  fs::create_directory(folder);
  std::ofstream(path) << TheKeys().TrustText();
  const auto secure = [](const fs::path& on, const wchar_t* list) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(list, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
      return false;
    }
    const bool set = SetFileSecurityW(on.c_str(), DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    // Wine makes a read-only file of such a list: writable again, so the
    // folder can be removed.
    SetFileAttributesW(on.c_str(), FILE_ATTRIBUTE_NORMAL);
    return set;
  };
  struct Case {
    const wchar_t *file, *folder;
    const char* refusal;  // a part of it; empty: read
  };
  const Case cases[] = {
      {L"D:P(A;;FA;;;OW)(A;;FR;;;WD)", L"D:P(A;;FA;;;OW)(A;OICIIO;FA;;;WD)", ""},
      {L"D:P(A;;FA;;;OW)(A;;FW;;;WD)", L"D:P(A;;FA;;;OW)",
       "may be changed by others than its owner (Everyone)"},
      {L"D:P(A;;FA;;;OW)(A;;FR;;;WD)", L"D:P(A;;FA;;;OW)(A;;FA;;;WD)",
       "its folder may be changed by others than its owner (Everyone)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(secure(path, c.file) && secure(folder, c.folder));
    const base::Result<Trust> read = ReadTrustFile(path);
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(read.ok()) << read.error().text;
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.refusal;
    EXPECT_EQ(read.error().kind, base::ErrorKind::rights);
    EXPECT_NE(read.error().text.find(c.refusal), std::string::npos) << read.error().text;
    EXPECT_NE(read.error().text.find("/inheritance:r /grant:r *S-1-5-32-544:F"), std::string::npos)
        << read.error().text;
  }
}
#endif

}  // namespace
}  // namespace signing
