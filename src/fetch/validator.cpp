#include "fetch/validator.h"

#include <sys/xattr.h>

#include "fetch/http_header.h"

namespace fetch {

std::string read_validator(const char* name) {
    char value[max_validator + 1];
    const ssize_t n = getxattr(name, validator_attr, value, sizeof value);
    if (n <= 0) return {};
    const std::string_view kept(value, static_cast<std::size_t>(n));
    // It goes into a request line: take only what the header scan would keep.
    return sendable(kept) ? std::string(kept) : std::string();
}

void keep_validator(int fd, std::string_view value) {
    if (fsetxattr(fd, validator_attr, value.data(), value.size(), 0) != 0) drop_validator(fd);
}

void drop_validator(int fd) { (void)fremovexattr(fd, validator_attr); }

void drop_validator(const char* name) { (void)removexattr(name, validator_attr); }

}  // namespace fetch
