// The command line's image check meets another program's lock the way the
// update's own open does, so a check that passes is one the update can
// act on, and Linux ends as Windows does.
#include "commands/image_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include "base/files.h"
#include "signing/crypto.h"
#include "tests/case_name.h"
#include "tests/test_files.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using testing_support::Pattern;
using testing_support::PrintTo;
using testing_support::TempDir;

std::string DigestOf(const std::vector<std::uint8_t>& bytes) {
  signing::Sha256 digest;
  digest.Add(bytes);
  return digest.HexDigest();
}

struct HeldCase {
  const char* name;
  bool expectDigest, takeCopy;
  commands::ExitCode code;
};

class ImageCheckTest : public ::testing::TestWithParam<HeldCase> {
 protected:
  const std::vector<std::uint8_t> bytes_ = Pattern(5000);
  TempDir dir_;
  const fs::path image_ = dir_.Write("Sim40913.sim", bytes_);
  const fs::path copy_ = dir_.Path() / "copy.sim";
};

// Another program writes the image under an exclusive flock (which binds
// root as well). Whatever is checked must not be read meanwhile: with a
// digest or a copy to take, the check ends as the update's open of a held
// image does; without, the update reports it in its turn.
TEST_P(ImageCheckTest, ImageHeldByAWriterIsNotRead) {
  const HeldCase& c = GetParam();
  const base::FileDescriptor writer(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(writer.Get(), LOCK_EX | LOCK_NB), 0);
  std::optional<commands::ImageIdentity> identity;
  const commands::Outcome held =
      CheckImage(image_, c.expectDigest ? DigestOf(bytes_) : std::string(), identity,
                 c.takeCopy ? copy_ : fs::path());
  EXPECT_EQ(held.code, c.code) << held.reason;
  EXPECT_FALSE(identity);
  EXPECT_FALSE(fs::exists(copy_));
  if (c.code == commands::kExitWriteError) {
    EXPECT_EQ(held.reason, "Error in Write Firmware; another program holds the image, nothing "
                           "was sent");
  }

  ASSERT_EQ(::flock(writer.Get(), LOCK_SH), 0);  // now only reading it
  const commands::Outcome shared =
      CheckImage(image_, c.expectDigest ? DigestOf(bytes_) : std::string(), identity,
                 c.takeCopy ? copy_ : fs::path());
  EXPECT_EQ(shared.code, commands::kExitSuccess) << shared.reason;
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->size, bytes_.size());
  EXPECT_EQ(identity->sha256, DigestOf(bytes_));
  if (c.takeCopy) {
    EXPECT_EQ(testing_support::Slurp(copy_), bytes_);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, ImageCheckTest,
    ::testing::Values(HeldCase{"ExpectedDigest", true, false, commands::kExitWriteError},
                      HeldCase{"StationCopy", false, true, commands::kExitWriteError},
                      HeldCase{"NothingToCheck", false, false, commands::kExitSuccess}),
    testing_support::CaseName());

}  // namespace
}  // namespace cli
