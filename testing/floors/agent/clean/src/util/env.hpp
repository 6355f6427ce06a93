#pragma once

const char* env_text(const char* name);
