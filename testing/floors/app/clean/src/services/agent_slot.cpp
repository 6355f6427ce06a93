#include "services/agent_slot.hpp"

bool start_agent() {
    bool said = false;
    ask([&said](bool allow) { return said = allow; });
    return said;
}
