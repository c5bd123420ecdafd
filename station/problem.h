// A failure of a part the station works with, as the station shows it and
// decides by it: the subject its error line names, what went wrong, and
// whether it lies with the line's database or with this PC's own files.
#pragma once

#include <string>

#include "base/result.h"

namespace station {

struct Problem {
  // A file, a MAC pool, the database or a project.
  std::string subject;
  base::Error error;
  // The line's database failed or refused (its exit code tells which), not
  // a file of this PC.
  bool line = false;
};

}  // namespace station
