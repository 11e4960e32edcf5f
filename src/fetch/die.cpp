#include "fetch/die.h"

#include <cstdlib>

namespace fetch {

void die(int status) { std::exit(status); }

}  // namespace fetch
