/*
 * Wraps a TSessionEndWindow, made in the constructor with onEnding and owned for the listener's
 * life; each query and block-reason call is passed straight to it.
 */
#include "SessionEndListener.h"

#include "core/SessionEndWindow.h"

TSessionEndListener::TSessionEndListener(std::function<void()> onEnding)
    : FWindow(std::make_unique<TSessionEndWindow>(std::move(onEnding))) {}

TSessionEndListener::~TSessionEndListener() = default;

bool TSessionEndListener::Listening() const { return FWindow->Created(); }

bool TSessionEndListener::SetBlockReason(const std::u16string& text) { return FWindow->SetBlockReason(text); }

bool TSessionEndListener::ClearBlockReason() { return FWindow->ClearBlockReason(); }
