#include "shell/app_event.hpp"
