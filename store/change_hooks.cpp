// Change listeners; see change_hooks.h.
#include "store/change_hooks.h"

namespace kestrune::store {

void ChangeHooks::add_listener(Listener listener) {
  std::lock_guard<std::mutex> hold(guard_);
  listeners_.push_back(std::move(listener));
}

void ChangeHooks::clear() {
  std::lock_guard<std::mutex> hold(guard_);
  listeners_.clear();
}

void ChangeHooks::notify(const ChangeEvent& event) const {
  std::vector<Listener> copy;
  {
    std::lock_guard<std::mutex> hold(guard_);
    copy = listeners_;
  }
  // Called outside our lock: a listener may add another listener.
  for (const Listener& listener : copy) listener(event);
}

}  // namespace kestrune::store
