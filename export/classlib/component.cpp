/*
 * Keeps a tree of components in which an owner deletes what it owns, and tells interested
 * components when another one is inserted or destroyed. Construction only links a component to its
 * owner; the insert notice waits for a separate announcement call. Destruction first tells the
 * linked partners, then deletes the children, then leaves the owner and tells the remaining
 * family. Loading flags spread down the same tree, and a growable bit set stands apart from it.
 */
#include "classlib/component.h"

#include <algorithm>

namespace classlib {

// Folds only ASCII letters, so 'a' (97) becomes 65 and matches 'A', while bytes above 127 must be
// identical.
bool SameText(const std::string& a, const std::string& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_ != nullptr) owner_->Insert(this);
}

TComponent::~TComponent() {
  Destroying();
  SendFreeNotifications();
  DestroyComponents();
  if (owner_ != nullptr) {
    // Remove() clears owner_, so the pointer is kept here for the family notice that follows.
    TComponent* owner = owner_;
    owner->Remove(this);
    owner->NotifyFamily(this, opRemove);
  }
}

void TComponent::SetName(const std::string& name) { name_ = name; }

void TComponent::SetDesigning(bool on) noexcept {
  if (on)
    state_ |= csDesigning;
  else
    state_ &= static_cast<std::uint8_t>(~csDesigning);
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  // Unnamed components have an empty name, so an empty search would otherwise match the first of
  // them.
  if (name.empty()) return nullptr;
  for (TComponent* c : components_) {
    if (SameText(c->Name(), name)) return c;
  }
  return nullptr;
}

void TComponent::FreeNotification(TComponent* partner) {
  if (partner == nullptr || partner == this) return;
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), partner) == freeNotifies_.end())
    freeNotifies_.push_back(partner);
  // The link is stored on both sides, so whichever of the two dies first can erase itself from the
  // other's list and leave no dangling pointer.
  if (std::find(partner->freeNotifies_.begin(), partner->freeNotifies_.end(), this) ==
      partner->freeNotifies_.end())
    partner->freeNotifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* partner) {
  if (partner == nullptr) return;
  std::erase(freeNotifies_, partner);
  std::erase(partner->freeNotifies_, this);
}

void TComponent::BeginLoading() {
  state_ |= csLoading | csReading;
  for (TComponent* c : components_) c->BeginLoading();
}

void TComponent::EndLoading() {
  // Children finish first, so Loaded() runs here after theirs. The copy keeps the loop valid if a
  // Loaded() changes components_.
  for (TComponent* c : std::vector<TComponent*>(components_)) c->EndLoading();
  state_ &= static_cast<std::uint8_t>(~(csLoading | csReading));
  Loaded();
}

void TComponent::AbortLoading() {
  for (TComponent* c : components_) c->AbortLoading();
  state_ &= static_cast<std::uint8_t>(~(csLoading | csReading));
}

void TComponent::GetPublishedProperties(TPropertyList&) {}
void TComponent::DefineProperties(TFiler&) {}

void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove) RemoveFreeNotification(component);
}

void TComponent::Loaded() {}

void TComponent::AnnounceInsertion() {
  // The flag limits the insert notice to one per component, however often this is called.
  if (announced_ || owner_ == nullptr) return;
  announced_ = true;
  owner_->NotifyFamily(this, opInsert);
}

void TComponent::Destroying() noexcept { state_ |= csDestroying; }

void TComponent::SendFreeNotifications() {
  while (!freeNotifies_.empty()) {
    TComponent* partner = freeNotifies_.back();
    // Both sides are unlinked before the call, because the partner's handler may itself edit these
    // lists; the loop rereads the list each time.
    freeNotifies_.pop_back();
    std::erase(partner->freeNotifies_, this);
    partner->Notification(this, opRemove);
  }
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* c = components_.back();
    delete c;  // its destructor removes it from components_
    if (!components_.empty() && components_.back() == c) components_.pop_back();
  }
}

void TComponent::Insert(TComponent* component) { components_.push_back(component); }

void TComponent::Remove(TComponent* component) {
  std::erase(components_, component);
  if (component->owner_ == this) component->owner_ = nullptr;
}

void TComponent::NotifyFamily(TComponent* component, TOperation operation) {
  Notification(component, operation);
  // Handlers may remove siblings, so the loop walks a copy and skips entries no longer in
  // components_.
  for (TComponent* c : std::vector<TComponent*>(components_)) {
    if (c != component &&
        std::find(components_.begin(), components_.end(), c) != components_.end())
      c->Notification(component, operation);
  }
}

bool TBits::Get(int index) const {
  if (index < 0 || index >= Size()) return false;
  return bits_[static_cast<std::size_t>(index)];
}

void TBits::Set(int index, bool value) {
  if (index < 0) return;
  if (index >= Size()) bits_.resize(static_cast<std::size_t>(index) + 1, false);
  bits_[static_cast<std::size_t>(index)] = value;
}

// Returns the lowest clear index: bits 1,1,0 give 2. With all three set it gives 3, one past the
// end, which Set() then grows to hold.
int TBits::OpenBit() const {
  for (int i = 0; i < Size(); ++i) {
    if (!bits_[static_cast<std::size_t>(i)]) return i;
  }
  return Size();
}

}  // namespace classlib
