#pragma once

#include <platform/approval_prompt.hpp>

bool start_agent();
