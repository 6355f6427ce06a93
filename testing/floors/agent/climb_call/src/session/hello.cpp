namespace zr::session {
const char* build_hello() { return "hello"; }
}  // namespace zr::session
