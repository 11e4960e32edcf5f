#include "support/part_value.h"

#include <sys/xattr.h>

#include <gtest/gtest.h>

namespace testsupport {

std::string kept_value(const std::string& path) {
    // Room for a file fetched in ranges, which lists them.
    char value[8192];
    const ssize_t n = ::getxattr(path.c_str(), kKeptAttr, value, sizeof value);
    return n < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(n));
}

void keep_value(const std::string& path, const std::string& value) {
    ASSERT_EQ(::setxattr(path.c_str(), kKeptAttr, value.data(), value.size(), 0), 0) << path;
}

}  // namespace testsupport
