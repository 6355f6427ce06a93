// Declared by hand: no include climbs, yet the call does.
bool answer_agent(bool allow);

bool on_click() { return answer_agent(true); }
