#include "fetch/die.h"

#include <cstdio>
#include <cstdlib>

namespace fetch {

void die_perror(const char* what, int status) {
    std::perror(what);
    die(status);
}

void die(int status) { std::exit(status); }

}  // namespace fetch
