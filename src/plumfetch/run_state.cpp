#include "plumfetch/run_state.h"

namespace plumfetch {

RunState run;

}  // namespace plumfetch
