#define NEGOTIATION "session/negotiation.hpp"
#include NEGOTIATION
