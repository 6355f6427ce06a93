#include "session/negotiation.hpp"
