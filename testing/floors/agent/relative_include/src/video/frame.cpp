#include "../session/negotiation.hpp"
