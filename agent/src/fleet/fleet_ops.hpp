#pragma once
// Installs every fleet operation into the dispatcher, and the service's power and update
// requests. Called once at start-up by each mode that may run them.
namespace zr::fleet {

void install_fleet_operations();

}  // namespace zr::fleet
