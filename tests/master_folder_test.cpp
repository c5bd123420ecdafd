// Where the image lives on this PC: beside the program, or in the user's
// data folder.
#include "host/master_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/test_files.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The zip folder has a master folder and wins over the user's data folder. The installed program
// has none, so the data folder is used, and with no data folder either the answer is beside the
// program again, although nothing exists there.
TEST(MasterFolderTest, MasterFolderIsBesideTheProgramWhenThereIsOneThere) {
  TempDir dir;
  const fs::path zip = dir.Path() / "zip";
  fs::create_directories(zip / "master");
  const fs::path installed = dir.Path() / "usr" / "bin";
  fs::create_directories(installed);
  const fs::path data = dir.Path() / "data" / "sw40913";
  struct Case {
    const char* name;
    fs::path program, userData, master;
  };
  for (const Case& c :
       {Case{"zip", zip, data, zip / "master"}, Case{"installed", installed, data, data / "master"},
        Case{"no user folder", installed, {}, installed / "master"}}) {
    EXPECT_EQ(MasterFolder(c.program, c.userData), c.master) << c.name;
  }
  // Takes the path of the image file but makes the folder that holds it, missing parents included.
  EXPECT_TRUE(MakeImageFolder(data / "master" / "Sim40913.sim"));
  EXPECT_TRUE(fs::is_directory(data / "master"));
  EXPECT_EQ(ImagePath(zip), zip / "master" / "Sim40913.sim");
}

#ifdef _WIN32
TEST(MasterFolderTest, UserDataFolderIsInTheUsersLocalAppData) {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  // Must end the test on null, since a path cannot be built from a null pointer.
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(UserDataFolder(), fs::path(local) / "SW40913");
}
#else
TEST(MasterFolderTest, UserDataFolderFollowsXdgDataHome) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Copied, because setenv may overwrite or free the text getenv pointed to. Afterwards the
  // pointer serves only to tell unset from empty.
  const std::string savedXdg = xdg ? xdg : "";
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    fs::path folder;
  };
  // A relative XDG_DATA_HOME is ignored in favour of HOME, and with neither usable the folder is
  // empty.
  for (const Case& c :
       {Case{"/srv/data", "/home/op", "/srv/data/sw40913"},
        Case{"relative/data", "/home/op", "/home/op/.local/share/sw40913"},
        Case{nullptr, "/home/op", "/home/op/.local/share/sw40913"}, Case{nullptr, "", {}}}) {
    if (c.xdg) {
      setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    setenv("HOME", c.home, 1);
    EXPECT_EQ(UserDataFolder(), c.folder) << (c.xdg ? c.xdg : "unset") << " " << c.home;
  }
  setenv("HOME", home.c_str(), 1);
  if (xdg) {
    setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}
#endif

}  // namespace
}  // namespace host
