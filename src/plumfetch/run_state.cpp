// The run's process-wide state.

#include "plumfetch/run_state.h"

namespace plumfetch {

RunState run;

}  // namespace plumfetch
