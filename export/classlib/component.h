// Owned, named components and the small containers the components use.
//
// A component may have an owner; the owner frees the components it owns when
// it goes (the last one first).  Components that must know when another one
// goes ask for a free notification.  Notification(component, operation) is
// how a component hears of an insertion into, or a removal from, its owner's
// family and of a partner that is being freed.
//
// C++ runs a base-class constructor before the derived part exists, so the
// insertion into the owner is announced only when the derived constructor
// calls AnnounceInsertion (at the start of its body: every component of the
// owner then sees the complete object); a class that does not call it is
// announced by nothing.  In the same way a derived class whose owned
// components or free-notification partners call back into it frees those
// components (DestroyComponents) and sends the notifications
// (SendFreeNotifications) in its own destructor, while it is still whole.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace classlib {

enum TOperation { opInsert, opRemove };

class TFiler;
class TPropertyList;

// Component state flags.
enum TComponentStateFlag : std::uint8_t {
  csLoading = 1 << 0,     // between BeginLoading and EndLoading (Loaded)
  csReading = 1 << 1,     // properties are being read from a stored form
  csDestroying = 1 << 2,  // the destructor runs
  csDesigning = 1 << 3,   // a form designer holds the component
};

class TComponent {
 public:
  // Joins the owner's list (when there is one) without any notification.
  explicit TComponent(TComponent* owner);
  // Marks the component as destroying, sends the free notifications that are
  // left, frees the owned components (last first) and leaves the owner,
  // which tells the owner and its components (opRemove).
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const noexcept { return owner_; }
  const std::string& Name() const noexcept { return name_; }
  // Virtual so that a component can react to its renaming.
  virtual void SetName(const std::string& name);

  std::uint8_t ComponentState() const noexcept { return state_; }
  bool HasState(TComponentStateFlag flag) const noexcept { return (state_ & flag) != 0; }
  void SetDesigning(bool on) noexcept;

  int ComponentCount() const noexcept { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(static_cast<std::size_t>(index)); }
  // The owned component of that name (case ignored, ASCII), or null.
  TComponent* FindComponent(const std::string& name) const;

  // Partner will hear Notification(this, opRemove) when this component goes,
  // and this one when the partner goes.
  void FreeNotification(TComponent* partner);
  void RemoveFreeNotification(TComponent* partner);

  // Stored-form reading: BeginLoading sets csLoading and csReading (on this
  // component and its owned ones); EndLoading clears them and calls Loaded
  // on each, owned ones first.
  void BeginLoading();
  void EndLoading();
  // Clears csLoading and csReading without Loaded (a read that failed).
  void AbortLoading();

  // ---- Stored form (filer.h) -------------------------------------------------
  // The class name a form stream records and checks.
  virtual std::string ClassName() const { return "TComponent"; }
  // Appends the published properties, the base class's first.
  virtual void GetPublishedProperties(TPropertyList& list);
  // Defines the properties the component files itself.
  virtual void DefineProperties(TFiler& filer);

 protected:
  virtual void Notification(TComponent* component, TOperation operation);
  // Called by EndLoading after the stored properties were read.
  virtual void Loaded();
  // Tells the owner and every component of the owner (except this one) of
  // the insertion; once per component.
  void AnnounceInsertion();
  // Sets csDestroying (idempotent).
  void Destroying() noexcept;
  // Sends opRemove to every free-notification partner now and forgets them.
  void SendFreeNotifications();
  // Frees every owned component, the last first.
  void DestroyComponents();

 private:
  void Insert(TComponent* component);
  void Remove(TComponent* component);
  void NotifyFamily(TComponent* component, TOperation operation);

  TComponent* owner_;
  std::string name_;
  std::uint8_t state_ = 0;
  bool announced_ = false;
  std::vector<TComponent*> components_;
  std::vector<TComponent*> freeNotifies_;
};

// A growable set of bits (the lowest free one is handed out for automatic
// numbers).
class TBits {
 public:
  bool Get(int index) const;
  // Grows as needed; a negative index is ignored.
  void Set(int index, bool value);
  // The lowest clear bit.
  int OpenBit() const;
  int Size() const noexcept { return static_cast<int>(bits_.size()); }

 private:
  std::vector<bool> bits_;
};

// A list guarded by its own lock.  LockList hands out the list while the
// returned guard lives.
template <typename T>
class TThreadList {
 public:
  class Locked {
   public:
    Locked(std::recursive_mutex& m, std::vector<T>& list) : lock_(m), list_(list) {}
    std::vector<T>& operator*() const noexcept { return list_; }
    std::vector<T>* operator->() const noexcept { return &list_; }

   private:
    std::unique_lock<std::recursive_mutex> lock_;
    std::vector<T>& list_;
  };

  Locked LockList() { return Locked(mutex_, list_); }

 private:
  std::recursive_mutex mutex_;
  std::vector<T> list_;
};

// ASCII case-insensitive equality of two names.
bool SameText(const std::string& a, const std::string& b) noexcept;

}  // namespace classlib
