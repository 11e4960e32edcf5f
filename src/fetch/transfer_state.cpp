// A transfer's counts put back to their start.

#include "fetch/transfer_state.h"

namespace fetch {

void reset_transfer(TransferState& st) {
    st.datasize = 0;
    st.filesize = 0;
    st.F_chunked = 0;
    st.chunk_left = 0;
    st.chunk_count = 0;
    st.chunk_done = false;
    // The hold buffer is left as it is: only its first `held` bytes are read.
    st.framing.len = 0;
    st.framing.held = 0;
    st.resumed_from = 0;
    st.starttime = st.stoptime = st.lasttime = timeval{};
}

}  // namespace fetch
