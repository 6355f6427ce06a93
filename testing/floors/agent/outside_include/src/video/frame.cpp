#include "../../testing/service/stand_in.hpp"
