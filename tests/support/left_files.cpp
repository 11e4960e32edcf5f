/*
 * Judges a folder by striking tolerated part files from its listing, once their bytes prove to be
 * a prefix of the server's file, then comparing the rest with `want`, order included.
 */
#include "support/left_files.h"

#include <algorithm>

namespace testsupport {

::testing::AssertionResult left_only(const TempDir& dir, const std::vector<std::string>& want,
                                     const std::map<std::string, std::string>& later) {
    std::vector<std::string> got = dir.list();
    for (const auto& [part, file] : later) {
        const auto at = std::find(got.begin(), got.end(), part);
        if (at == got.end()) continue;
        const std::string held = dir.read(part);
        // An empty part file passes, being a start of anything.
        if (held.size() > file.size() || file.compare(0, held.size(), held) != 0) {
            return ::testing::AssertionFailure() << part << " is not a start of its file";
        }
        got.erase(at);
    }
    if (got != want) {
        auto failure = ::testing::AssertionFailure() << "left:";
        // Listed afresh, since `got` has lost the part files accepted above.
        for (const std::string& name : dir.list()) failure << " " << name;
        return failure;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
