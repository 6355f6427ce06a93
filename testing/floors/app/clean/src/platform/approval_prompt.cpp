#include "platform/approval_prompt.hpp"

void ask(std::function<bool(bool)> answer) { answer(app_build() > 0); }
