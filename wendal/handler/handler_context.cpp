/*
 * Carries one event's working state between the pipeline's steps: the given event starts as both
 * original and current, and the lock stays null until SetLock stores the lookup's result or a lock
 * a handler registered.
 */
#include "wendal/handler/handler_context.h"

#include <utility>

namespace handler {

handlerContext::handlerContext(const dto::Event& event, IOrvanHandler& handler,
                               const HandlerConfig* config)
    : state{event, event, &handler, nullptr, false}, config(config) {}

bool handlerContext::Discard() const {
  return state.discard;
}

std::any handlerContext::GetConfig() const {
  // Readers must any_cast to exactly const HandlerConfig*, as std::any converts nothing.
  return config;
}

dto::Event handlerContext::GetEvent() const {
  return state.current;
}

std::shared_ptr<orvan::Lock> handlerContext::GetLock() const {
  return state.lock;
}

IOrvanHandler& handlerContext::Handler() const {
  return *state.handler;
}

// The hooks around an event do nothing yet.
void handlerContext::Post() {}
void handlerContext::Pre() {}
void handlerContext::Process() {}

void handlerContext::SetLock(std::shared_ptr<orvan::Lock> lock) {
  state.lock = std::move(lock);
}

void handlerContext::UpdateEvent(const dto::Event& event) {
  state.current = event;
}

}  // namespace handler
