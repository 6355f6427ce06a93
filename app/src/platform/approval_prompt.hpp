// The question shown when the unattended agent asks whether a viewer may connect: one small
// window per question, in front whether the main window is shown or hidden.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vemto {

struct ApprovalPromptOptions {
    // The agent refuses by itself once its wait is over; the question is withdrawn then.
    std::chrono::milliseconds wait{45'000};
    int scripted_answer = -1;  // tests: 1 allow, 0 deny, -1 none (the user answers)
    std::function<void(const std::string&)> trace;
};

class ApprovalPrompts {
  public:
    explicit ApprovalPrompts(ApprovalPromptOptions options);
    ~ApprovalPrompts();
    ApprovalPrompts(const ApprovalPrompts&) = delete;
    ApprovalPrompts& operator=(const ApprovalPrompts&) = delete;

    // Both may be called from any thread; the windows are made on the UI thread. `asker` names who
    // asked: the same question of the same asker replaces the open one. `answer` delivers the
    // choice (true: allow) and says whether it could.
    void ask(const void* asker, std::string session, std::function<bool(bool allow)> answer);
    // The asker ended: its questions go away unanswered.
    void withdraw(const void* asker);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vemto
