#pragma once

inline constexpr const char* APP_VERSION = "1.0";
int app_build();
