#include "base/build_settings.hpp"
#include "services/agent_slot.hpp"

int main_mode() { return start_agent() ? 0 : 1; }
