#include "shell/app_main.hpp"
