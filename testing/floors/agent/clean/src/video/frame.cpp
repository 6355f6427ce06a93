#include "video/frame.hpp"

#include <util/env.hpp>

#include "../util/env.hpp"
#include "frame_steps.inl"

int frame_count() { return env_text("FRAMES")[0] + steps(); }
