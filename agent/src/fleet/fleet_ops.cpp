#include "fleet/fleet_ops.hpp"

#include "fleet/fleet_dispatcher.hpp"
#include "fleet/fleet_files.hpp"
#include "fleet/fleet_received.hpp"
#include "fleet/fleet_search.hpp"
#include "fleet/fleet_status.hpp"
#include "fleet/side_effects.hpp"

namespace zr::fleet {

void install_fleet_operations() {
    register_fleet_query("ls", fleet_ls);
    register_fleet_query("read", fleet_read);
    register_fleet_query("peek", fleet_peek);
    register_fleet_query("stats", fleet_stats);
    register_fleet_query("ps", fleet_ps);
    register_fleet_query("printers", fleet_printers);
    register_fleet_query("search", fleet_search);
    register_fleet_side_effect("write", fleet_write);
    register_fleet_side_effect("print", fleet_print);
    register_fleet_side_effect("clip", fleet_clip);
    register_fleet_side_effect("open", fleet_open);
    register_fleet_side_effect("exec", fleet_exec);
    register_fleet_side_effect("kill", fleet_kill);
    register_fleet_side_effect("rename", fleet_rename);
    register_fleet_side_effect("wake", fleet_wake);
    register_fleet_power(fleet_power_request);
    register_fleet_update(fleet_update_request);
}

}  // namespace zr::fleet
