// Declared by hand: no include climbs, yet the call does.
namespace zr::session {
const char* build_hello();
}

const char* greeting() { return zr::session::build_hello(); }
