#pragma once
// The per-user folder where files sent for printing wait, and its sweep. Uploads for printing
// land here; control/printing and the fleet's print operation read from it.
#include <filesystem>

#include "util/error.hpp"

namespace zr {

// Where files sent for printing wait: "Vemto-print" in the user's cache folder.
std::filesystem::path print_spool_dir();
// Creates the spool folder 0700 when missing; an existing one must be a real folder of this
// user (not a link), and is set to 0700.
Result<std::filesystem::path> ensure_print_spool_dir();
// Removes spool files last written more than an hour ago. Silent.
void sweep_print_spool();

}  // namespace zr
