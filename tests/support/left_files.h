#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace testsupport {

// What a run that ended at a failed turn leaves in `dir`: exactly the
// entries `want`, and besides them only part files of later turns, which
// may have run before the failure. `later` maps each such part file's name
// to its server file, of which it must hold a true start.
::testing::AssertionResult left_only(const TempDir& dir, const std::vector<std::string>& want,
                                     const std::map<std::string, std::string>& later = {});

}  // namespace testsupport
