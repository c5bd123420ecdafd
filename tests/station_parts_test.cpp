// The station's own parts: the image digest, the MAC pool, the journal and
// the port watch, each on files in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "signing/crypto.h"
#include "signing/key_file.h"
#include "station/accepted_releases.h"
#include "station/child_process.h"
#include "station/journal.h"
#include "station/mac_pool.h"
#include "station/port_watch.h"
#include "station/station.h"
#include "tests/case_name.h"
#include "tests/fake_sysfs.h"
#include "tests/test_files.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using testing_support::PrintTo;
using testing_support::TempDir;

// Hands the text over as raw bytes with its length, so a zero byte inside it would be hashed like
// the rest.
std::string Digest(const std::string& text) {
  signing::Sha256 digest;
  digest.Add({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return digest.HexDigest();
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The examples of FIPS 180-2, appendix B.
TEST(Sha256Test, PublishedExamples) {
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // With no bytes added, the digest still has to come out as that of the padding alone.
  EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// The text goes in as 1003 pieces of 997 bytes and a last one of 9. As 997 leaves 37 when divided
// by the 64-byte block of SHA-256, each piece starts at another offset in the block, which
// exercises the buffering of partly filled blocks.
TEST(Sha256Test, MillionLettersInUnevenPieces) {
  signing::Sha256 digest;
  const std::string piece(997, 'a');
  std::size_t left = 1000000;
  while (left > 0) {
    const std::size_t size = std::min(left, piece.size());
    digest.Add({reinterpret_cast<const std::uint8_t*>(piece.data()), size});
    left -= size;
  }
  EXPECT_EQ(digest.HexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The two numbers are compared only when the text is valid; the refused cases carry zeros there.
struct RangeCase {
  const char* name;
  std::string text;
  bool valid;
  std::uint64_t next, last;
};

class MacRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(MacRangeTest, ParsesWhatAHandMayWrite) {
  const auto range = station::ParseMacRange(GetParam().text);
  ASSERT_EQ(range.has_value(), GetParam().valid);
  if (range) {
    EXPECT_EQ(range->next, GetParam().next);
    EXPECT_EQ(range->last, GetParam().last);
    EXPECT_EQ(station::ParseMacRange(station::MacRangeText(*range))->next, range->next);
  }
}

// Hexadecimal may be marked by 0x, x or $, while a bare number is decimal: "next 16" gives 16, not
// 0x16. The Beyond48Bits case starts at 2 to the power of 48, one past the largest MAC.
INSTANTIATE_TEST_SUITE_P(
    Texts, MacRangeTest,
    ::testing::Values(
        RangeCase{"AsWritten", "next 0x001122330000\nlast 0x0011223300FF\n", true, 0x001122330000,
                  0x0011223300FF},
        RangeCase{"EitherOrderBlanksAndCrLf", "  last   $FF \r\n\nnext 16\r\n", true, 16, 0xFF},
        RangeCase{"NoLineEnd", "next x1\nlast x2", true, 1, 2},
        RangeCase{"LastMissing", "next 0x1\n", false, 0, 0},
        RangeCase{"Twice", "next 1\nnext 2\nlast 3\n", false, 0, 0},
        RangeCase{"UnknownKey", "next 1\nlast 2\nfirst 0\n", false, 0, 0},
        RangeCase{"Beyond48Bits", "next 0x1000000000000\nlast 0x1000000000001\n", false, 0, 0},
        RangeCase{"Negative", "next -1\nlast 2\n", false, 0, 0},
        RangeCase{"NotANumber", "next 0x12zz\nlast 2\n", false, 0, 0},
        RangeCase{"Empty", "", false, 0, 0}),
    testing_support::CaseName());

// The --on-done command's words as one Windows command line: the C
// runtime must take it apart into the very same words.
TEST(WindowsCommandLineTest, QuotesAsTheRuntimeTakesItApart) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"print.exe", "plain", R"(C:\dir\file)"}, R"(print.exe plain C:\dir\file)"},
      {{R"(C:\Program Files\p.exe)", "two words"}, R"("C:\Program Files\p.exe" "two words")"},
      {{"p", ""}, R"(p "")"},
      {{"p", R"(say "hi")"}, R"(p "say \"hi\"")"},
      // Backslashes before a quote are doubled, the quote escaped.
      {{"p", R"(a\"b)"}, R"(p "a\\\"b")"},
      // A trailing backslash would escape the closing quote: doubled.
      {{"p", R"(C:\my dir\)"}, R"(p "C:\my dir\\")"},
      {{"p", "tab\there", "new\nline"}, "p \"tab\there\" \"new\nline\""},
  };
  for (const auto& [words, line] : cases) EXPECT_EQ(station::WindowsCommandLine(words), line);
}

class MacPoolTest : public ::testing::Test {
 protected:
  // Every call writes the same path, so a second call in a test replaces the first pool. The
  // stream is a temporary that closes at the end of its statement, so the text is on disk before a
  // pool opens it.
  fs::path Pool(const std::string& text) {
    const fs::path path = dir_.Path() / "pool";
    std::ofstream(path) << text;
    return path;
  }
  TempDir dir_;
};

TEST_F(MacPoolTest, TakesInOrderAndLeavesTheAdvancedPoolOnDisk) {
  station::MacPool pool(Pool("next 0x001122330000\nlast 0x001122330001\n"));
  EXPECT_TRUE(pool.Usable());
  EXPECT_EQ(pool.Take().value(), 0x001122330000u);
  EXPECT_EQ(ReadText(pool.Path()), "next 0x001122330001\nlast 0x001122330001\n");
  // A pool object made afresh (a restarted station) reads the file.
  EXPECT_EQ(station::MacPool(pool.Path()).Take().value(), 0x001122330001u);
  const base::Result<std::uint64_t> none = pool.Take();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text.find("used up"), std::string::npos) << none.error().text;
  ASSERT_FALSE(pool.Usable());
  EXPECT_EQ(pool.Usable().error().text, none.error().text);
  EXPECT_FALSE(fs::exists(pool.Path().string() + ".new"));
}

TEST_F(MacPoolTest, UnusablePoolsGiveNothingAndSayWhy) {
  const fs::path folder = dir_.Path() / "folder";
  fs::create_directories(folder);
  const std::vector<std::pair<fs::path, std::string>> cases{
      {dir_.Path() / "missing", "cannot be opened"},
      // Not a file, even for root.
      {folder, "cannot be opened: Is a directory"},
      {Pool("next 1\n"), "not two lines"},
  };
  for (const auto& [path, reason] : cases) {
    station::MacPool pool(path);
    const base::Status usable = pool.Usable();
    ASSERT_FALSE(usable) << path;
    EXPECT_NE(usable.error().text.find(reason), std::string::npos)
        << path << ": " << usable.error().text;
    const base::Result<std::uint64_t> taken = pool.Take();
    ASSERT_FALSE(taken) << path;
    EXPECT_NE(taken.error().text.find(reason), std::string::npos)
        << path << ": " << taken.error().text;
  }
}

// Stations sharing a pool take under the file's lock; each pool object
// opens the file itself, as another process would.
TEST_F(MacPoolTest, SharedPoolGivesEveryMacOnce) {
  constexpr int kTakers = 4, kEach = 25;
  const fs::path path = Pool("next 0x100\nlast 0x1FF\n");
  std::vector<std::vector<std::uint64_t>> taken(kTakers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTakers; ++i) {
    threads.emplace_back([&, i] {
      station::MacPool pool(path);
      for (int n = 0; n < kEach; ++n) {
        if (const base::Result<std::uint64_t> t = pool.Take(); t) taken[i].push_back(*t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& list : taken) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kTakers * kEach));
  EXPECT_EQ(*all.begin(), 0x100u);
  EXPECT_EQ(*all.rbegin(), 0x100u + kTakers * kEach - 1);
  EXPECT_EQ(station::ParseMacRange(ReadText(path))->next, 0x100u + kTakers * kEach);
}

TEST(JournalTest, AppendsLinesAndEndsATornOne) {
  TempDir dir;
  const fs::path journal = dir.Path() / "journal";
  EXPECT_TRUE(station::AppendJournalLine(journal, "{\"a\":1}").ok());
  // A power cut in the middle of a line.
  std::ofstream(journal, std::ios::app) << "{\"b\":";
  EXPECT_TRUE(station::AppendJournalLine(journal, "{\"c\":3}").ok());
  EXPECT_EQ(ReadText(journal), "{\"a\":1}\n{\"b\":\n{\"c\":3}\n");
}

TEST(JournalTest, UnwritableJournalIsReported) {
  TempDir dir;
  EXPECT_FALSE(station::CheckJournal(dir.Path()).ok());
  EXPECT_FALSE(station::AppendJournalLine(dir.Path() / "no" / "journal", "{}").ok());
}

// The releases a station took: read back as written, entries of before
// it kept statements' digests (a bare number) among them, and a file that
// is not the station's refused by its kind rather than taken for none.
struct AcceptedCase {
  const char* name;
  std::optional<std::string> text;  // none: no file
  std::optional<base::ErrorKind> refused;
  std::optional<signing::TakenRelease> meter;  // the release of "meter" taken
};

const std::string kDigest(64, 'a');

class AcceptedReleasesTest : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedReleasesTest, LoadedOrRefusedByKind) {
  const AcceptedCase& c = GetParam();
  TempDir dir;
  const fs::path spool = dir.Path() / "spool";
  if (c.text) std::ofstream(spool.string() + ".accepted") << *c.text;
  station::AcceptedReleases accepted(spool);
  const base::Status loaded = accepted.Load();
  if (c.refused) {
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind, *c.refused) << loaded.error().text;
    return;
  }
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  EXPECT_EQ(accepted.Taken("meter"), c.meter);
  // Another project's release taken keeps this one as it was.
  const signing::TakenRelease water{4, std::string(64, 'b'), std::nullopt};
  ASSERT_TRUE(accepted.Take("water", water).ok());
  station::AcceptedReleases again(spool);
  ASSERT_TRUE(again.Load().ok());
  EXPECT_EQ(again.Taken("meter"), c.meter);
  EXPECT_EQ(again.Taken("water"), water);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AcceptedReleasesTest,
    ::testing::Values(
        AcceptedCase{"NoFileYet", std::nullopt, std::nullopt, std::nullopt},
        AcceptedCase{"Taken",
                     "{\"meter\":{\"sequence\":3,\"statement-sha256\":\"" + kDigest + "\"}}\n",
                     std::nullopt, signing::TakenRelease{3, kDigest, std::nullopt}},
        AcceptedCase{"TakenBeforeDigestsWereKept", "{\"meter\":3}\n", std::nullopt,
                     signing::TakenRelease{3, std::nullopt, std::nullopt}},
        AcceptedCase{"NotJson", "meter 3\n", base::ErrorKind::bad_value, std::nullopt},
        AcceptedCase{"Torn", "{\"meter\":", base::ErrorKind::bad_value, std::nullopt},
        AcceptedCase{"NumberThatIsNone", "{\"meter\":\"3\"}", base::ErrorKind::bad_value,
                     std::nullopt},
        AcceptedCase{
            "DigestThatIsNone",
            "{\"meter\":{\"sequence\":3,\"statement-sha256\":\"" + std::string(64, 'A') + "\"}}",
            base::ErrorKind::bad_value, std::nullopt},
        AcceptedCase{"DigestWithoutNumber",
                     "{\"meter\":{\"statement-sha256\":\"" + kDigest + "\"}}",
                     base::ErrorKind::bad_value, std::nullopt}),
    testing_support::CaseName());

TEST(AcceptedReleasesTest, UnwritableFileTakesNothing) {
  TempDir dir;
  const fs::path spool = dir.Path() / "spool";
  // A folder where the file would be: it cannot be replaced.
  fs::create_directories(spool.string() + ".accepted");
  station::AcceptedReleases accepted(spool);
  EXPECT_FALSE(accepted.Load().ok());
  EXPECT_FALSE(accepted.Take("meter", {1, kDigest, std::nullopt}).ok());
  EXPECT_EQ(accepted.Taken("meter"), std::nullopt);
}

// Without a line there are no releases to hear: a project is refused
// before anything is asked of a line, however good the trust file.
TEST(StationStartTest, ProjectWithoutALineIsRefused) {
  TempDir dir;
  const fs::path trust = dir.Path() / "trust";
  {
    std::ofstream file(trust);
    for (const char* role : {"author", "approver"}) {
      const std::optional<signing::SecretKey> key = signing::SecretKey::Generate();
      ASSERT_TRUE(key.has_value());
      file << role << " " << signing::PublicLine({key->PublicKey(), role}) << "\n";
    }
  }
  station::StationOptions options;
  options.watch.globs = {(dir.Path() / "*").string()};
  options.project = "meter";
  options.trust = trust;
  options.spool = dir.Path() / "spool";
  const commands::CommandResult result = station::Station(options, nullptr);
  EXPECT_EQ(result.code, commands::kExitUsageError);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_NE(result.errors[0].find("--db"), std::string::npos) << result.errors[0];
}

class PortWatchTest : public ::testing::Test {
 protected:
  // The pattern is built from dir_, which must therefore stay declared before watch_: members are
  // initialised in the order of declaration.
  PortWatchTest() : watch_({.globs = {(dir_.Path() / "*").string()}, .matches = {}}) {}

  // Scans `after` past the start of the test; the paths handed out.
  std::vector<std::string> ScanAt(std::chrono::milliseconds after) {
    std::vector<std::string> paths;
    for (const station::PluggedPort& port : watch_.Scan(start_ + after)) paths.push_back(port.path);
    return paths;
  }
  std::string Plug(const std::string& name) {
    std::ofstream(dir_.Path() / name) << name;
    return (dir_.Path() / name).string();
  }

  TempDir dir_;
  station::PortWatch watch_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

using std::chrono::milliseconds;
using Paths = std::vector<std::string>;

TEST_F(PortWatchTest, PortIsHandedOutOnceAfterItSettled) {
  const std::string a = Plug("a");
  EXPECT_EQ(ScanAt(milliseconds(0)), Paths{});
  EXPECT_EQ(ScanAt(station::PortWatch::kSettleTime - milliseconds(1)), Paths{});
  EXPECT_EQ(ScanAt(station::PortWatch::kSettleTime), Paths{a});
  // Left plugged in: never again.
  EXPECT_EQ(ScanAt(station::PortWatch::kSettleTime * 10), Paths{});
}

TEST_F(PortWatchTest, PortThatLeavesBeforeSettlingIsNotHandedOut) {
  const std::string a = Plug("a");
  EXPECT_EQ(ScanAt(milliseconds(0)), Paths{});
  fs::remove(a);
  EXPECT_EQ(ScanAt(milliseconds(100)), Paths{});
  EXPECT_EQ(ScanAt(station::PortWatch::kSettleTime * 2), Paths{});
}

TEST_F(PortWatchTest, PathPluggedAgainIsANewPort) {
  const std::string a = Plug("a");
  ScanAt(milliseconds(0));
  ASSERT_EQ(ScanAt(station::PortWatch::kSettleTime), Paths{a});
  // Gone for one scan, then back.
  fs::remove(a);
  EXPECT_EQ(ScanAt(milliseconds(1000)), Paths{});
  Plug("a");
  EXPECT_EQ(ScanAt(milliseconds(1200)), Paths{});
  EXPECT_EQ(ScanAt(milliseconds(1200) + station::PortWatch::kSettleTime), Paths{a});
}

TEST_F(PortWatchTest, FileReplacedBetweenScansIsANewPort) {
  const std::string a = Plug("a");
  ScanAt(milliseconds(0));
  ASSERT_EQ(ScanAt(station::PortWatch::kSettleTime), Paths{a});
  // Replaced faster than a scan: another file at the same path.
  const std::string b = Plug("b");
  fs::rename(b, a);
  EXPECT_EQ(ScanAt(milliseconds(1000)), Paths{});
  EXPECT_EQ(ScanAt(milliseconds(1000) + station::PortWatch::kSettleTime), Paths{a});
}

TEST_F(PortWatchTest, SeveralPortsComeInNameOrder) {
  const std::string b = Plug("b"), a = Plug("a");
  ScanAt(milliseconds(0));
  EXPECT_EQ(ScanAt(station::PortWatch::kSettleTime), (Paths{a, b}));
}

class UsbPortWatchTest : public ::testing::Test, protected testing_support::FakeSysfs {};

TEST_F(UsbPortWatchTest, WatchesUsbSerialPortsOrThoseOfTheMatchedPairs) {
  AddUart("ttyS0", "pnp0/00:05", "4");
  AddUsbPort("ttyUSB0", 1, "0403", "6001", "A1");
  AddUsbPort("ttyUSB1", 2, "10C4", "EA60", "B2");
  const auto start = std::chrono::steady_clock::now();
  const auto handedOut = [&](const std::vector<std::string>& matches) {
    station::PortWatch watch({.globs = {}, .matches = matches, .sysClassTty = ClassTty()});
    watch.Scan(start);
    Paths seen;
    for (const station::PluggedPort& port : watch.Scan(start + station::PortWatch::kSettleTime)) {
      seen.push_back(port.path + " " + port.info.serialNumber);
    }
    return seen;
  };
  EXPECT_EQ(handedOut({}), (Paths{"/dev/ttyUSB0 A1", "/dev/ttyUSB1 B2"}));
  EXPECT_EQ(handedOut({"10c4:ea60"}), (Paths{"/dev/ttyUSB1 B2"}));
  EXPECT_EQ(handedOut({"0403:6010"}), Paths{});
}

}  // namespace
}  // namespace cli
