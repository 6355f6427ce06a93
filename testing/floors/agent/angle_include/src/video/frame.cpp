#include <session/negotiation.hpp>
