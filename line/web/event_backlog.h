// What a live client has yet to be sent: events shared by every client
// they go to, one immutable copy each, and a bound in bytes on what one
// client may keep waiting.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

namespace line::web {

// An event as it goes out; every client sent it holds the same bytes.
using SharedEvent = std::shared_ptr<const std::string>;

class EventBacklog {
 public:
  explicit EventBacklog(std::size_t bound) : bound_(bound) {}

  // Adds `event` after the others; false, adding nothing, when it would
  // take the bytes waiting past the bound. An empty backlog takes any
  // event, so that an event larger than the bound still reaches a client
  // that keeps up.
  bool Push(SharedEvent event);
  // The oldest event; the backlog must not be empty. It stays where it is
  // until Pop, however many are pushed meanwhile.
  const std::string& Front() const { return *events_.front(); }
  void Pop();
  bool Empty() const { return events_.empty(); }
  // The bytes of the events waiting, the one being sent included.
  std::size_t Bytes() const { return bytes_; }

 private:
  const std::size_t bound_;
  std::deque<SharedEvent> events_;
  std::size_t bytes_ = 0;
};

}  // namespace line::web
