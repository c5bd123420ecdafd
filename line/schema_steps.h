// The schema's steps as db init runs them: line/schema/NNNN_what.sql,
// built into the program byte for byte (cmake/schema_steps.cmake).
#pragma once

#include <span>
#include <string_view>

#include "line/pg.h"

namespace line {

struct SchemaStep {
  int version;            // the file's number: 1, 2, ... with none left out
  std::string_view file;  // the file's name
  pg::Script script;      // its statements as this program runs them, in one transaction
  // As the step shipped: `script`, unless that form needed a superuser
  // and the program runs its reissue (schema/reissued/), which a later
  // step settles with it.
  pg::Script shipped;
};

// Every step, in order.
std::span<const SchemaStep> SchemaSteps();

}  // namespace line
