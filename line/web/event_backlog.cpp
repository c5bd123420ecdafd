#include "line/web/event_backlog.h"

namespace line::web {

bool EventBacklog::Push(SharedEvent event) {
  if (!events_.empty() && bytes_ + event->size() > bound_) return false;
  bytes_ += event->size();
  events_.push_back(std::move(event));
  return true;
}

void EventBacklog::Pop() {
  bytes_ -= events_.front()->size();
  events_.pop_front();
}

}  // namespace line::web
