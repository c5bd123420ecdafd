// A throwaway PostgreSQL server for the tests that need one: initdb into a
// temporary folder, a Unix socket in that folder and no TCP, run as
// "nobody" when the tests run as root (the server refuses root), stopped
// and removed at the end. A test that cannot start it fails.
#pragma once

#include <string>

#include "tests/test_files.h"

namespace testing_support {

class PgServer {
 public:
  // initdb and start; Problem() says why it failed.
  PgServer();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  const std::string& Problem() const { return problem_; }
  bool Start();
  bool Stop();
  // A new empty database; its conninfo.
  std::string NewDatabase();
  // Runs SQL as the superuser in the database of `conninfo`; the first
  // row's first value, or "ERROR: ..." .
  static std::string Query(const std::string& conninfo, const std::string& sql);

 private:
  bool Run(std::vector<std::string> words);
  std::string Conninfo(const std::string& database) const;

  TempDir dir_;
  std::string problem_;
  int databases_ = 0;
};

}  // namespace testing_support
