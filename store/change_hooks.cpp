// Change listeners; see change_hooks.h.
#include "store/change_hooks.h"

#include "foundation/strings.h"
#include "store/dn.h"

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
  // The one place every change passes, so no caller (the data manager, a
  // client's modify of the RootDSE, a rename onto it) can forget the rule.
  if (dn_is_under(event.dn, kRootDseDn, true) || dn_is_under(event.old_dn, kRootDseDn, true)) {
    return;
  }
  std::vector<Listener> copy;
  {
    std::lock_guard<std::mutex> hold(guard_);
    copy = listeners_;
  }
  // Called outside our lock: a listener may add another listener.
  for (const Listener& listener : copy) listener(event);
}

}  // namespace kestrune::store
