bool answer_agent(bool allow) { return allow; }
