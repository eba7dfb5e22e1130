#pragma once
// A prompt service for tests: records every box it is asked to show and answers from a script, in order
// (OK without a tick once the script is used up).
#include "Prompt.h"

#include <deque>
#include <mutex>
#include <vector>

namespace guitest {

class TScriptedPrompt final : public IPrompt {
public:
    TPromptResult Show(const TPromptRequest& request) override {
        std::lock_guard lock(FLock);
        Shown.push_back(request);
        if (Answers.empty()) return {};
        const TPromptResult answer = Answers.front();
        Answers.pop_front();
        return answer;
    }

    std::deque<TPromptResult> Answers;
    std::vector<TPromptRequest> Shown;

private:
    std::mutex FLock;
};

} // namespace guitest
