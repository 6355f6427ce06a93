#pragma once
// Names for the agent's own threads, so a person can tell them apart in top -H or a debugger.

namespace zr {

// Names the calling thread; the system keeps the first 15 characters.
void name_this_thread(const char* name);

}  // namespace zr
