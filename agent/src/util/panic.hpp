#pragma once
// Thrown by zr::log::panic after the failure is logged; it ends the task or job it
// happened in. The runtime's threads catch it and go on.
#include <stdexcept>
#include <string>

namespace zr {

class Panic : public std::runtime_error {
  public:
    explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace zr
