// The change journal seam; see change_hooks.h.
#include "store/change_hooks.h"

#include "foundation/strings.h"
#include "store/dn.h"

namespace kestrune::store {

namespace {

// The RootDSE rule lives in the one place every change passes, so no caller
// (the data manager, a client's modify of it, a rename onto it) can forget it.
bool kept_from_listeners(const ChangeEvent& change) {
  return dn_is_under(change.dn, kRootDseDn, true) || dn_is_under(change.old_dn, kRootDseDn, true);
}

// A listener of committed changes only.
class CommittedListener : public ChangeListener {
 public:
  explicit CommittedListener(ChangeJournal::Listener listener) : listener_(std::move(listener)) {}
  foundation::Result offer(const ChangeEvent&) override { return {}; }
  void finish(const ChangeEvent& change, bool committed) override {
    if (committed) listener_(change);
  }

 private:
  ChangeJournal::Listener listener_;
};

}  // namespace

void ChangeJournal::add_listener(std::shared_ptr<ChangeListener> listener) {
  std::lock_guard<std::mutex> hold(guard_);
  listeners_.push_back(std::move(listener));
}

void ChangeJournal::add_listener(Listener listener) {
  add_listener(std::make_shared<CommittedListener>(std::move(listener)));
}

void ChangeJournal::clear() {
  std::lock_guard<std::mutex> hold(guard_);
  listeners_.clear();
}

std::vector<std::shared_ptr<ChangeListener>> ChangeJournal::snapshot() const {
  // Called outside our lock: a listener may add another listener.
  std::lock_guard<std::mutex> hold(guard_);
  return listeners_;
}

foundation::Result ChangeJournal::offer(const ChangeEvent& change) const {
  if (kept_from_listeners(change)) return {};
  std::vector<std::shared_ptr<ChangeListener>> listeners = snapshot();
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    foundation::Result answer = listeners[i]->offer(change);
    if (answer.ok()) continue;
    for (std::size_t k = 0; k < i; ++k) listeners[k]->finish(change, false);
    if (answer.code != foundation::kLdapBusy) answer.code = foundation::kLdapOther;
    if (answer.message.empty()) answer.message = "The change journal refused the change";
    return answer;
  }
  return {};
}

void ChangeJournal::finish(const ChangeEvent& change, bool committed) const {
  if (kept_from_listeners(change)) return;
  for (const auto& listener : snapshot()) listener->finish(change, committed);
}

}  // namespace kestrune::store
