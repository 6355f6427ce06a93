  #  include "../session/negotiation.hpp"
