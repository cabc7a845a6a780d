// Event properties: a handler together with the name it is stored under.
//
// TMethod<Sig> behaves like std::function<Sig> (assign a callable, test it,
// call it) and also remembers a method name.  A handler assigned from code
// has no name and is never written to a form stream; a handler bound by name
// (Assign, or a form-stream read through a TMethodTable) is written under
// that name.  TMethodTable is the set of named handlers a form offers, the
// place a reader looks up the names it finds.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace classlib {

bool SameText(const std::string& a, const std::string& b) noexcept;

template <typename Sig>
class TMethod;

template <typename R, typename... A>
class TMethod<R(A...)> {
 public:
  using Function = std::function<R(A...)>;

  TMethod() = default;
  TMethod(std::nullptr_t) {}  // NOLINT: reads as "no handler"
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TMethod> &&
                                                    std::is_constructible_v<Function, F&&>>>
  TMethod(F&& f) : fn_(std::forward<F>(f)) {}  // NOLINT: assignable from any callable
  TMethod(std::string name, Function fn) : fn_(std::move(fn)), name_(std::move(name)) {}

  // Assigning a callable or null forgets the name.
  TMethod& operator=(std::nullptr_t) {
    fn_ = nullptr;
    name_.clear();
    return *this;
  }
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TMethod> &&
                                                    std::is_constructible_v<Function, F&&>>>
  TMethod& operator=(F&& f) {
    fn_ = std::forward<F>(f);
    name_.clear();
    return *this;
  }
  // Binds a handler under a method name.
  void Assign(std::string name, Function fn) {
    fn_ = std::move(fn);
    name_ = std::move(name);
  }

  explicit operator bool() const noexcept { return static_cast<bool>(fn_); }
  bool operator==(std::nullptr_t) const noexcept { return !fn_; }
  R operator()(A... args) const { return fn_(std::forward<A>(args)...); }

  // Empty for a handler assigned from code.
  const std::string& Name() const noexcept { return name_; }
  const Function& Handler() const noexcept { return fn_; }

 private:
  Function fn_;
  std::string name_;
};

// Named handlers of a form; names compare without regard to case.
class TMethodTable {
 public:
  template <typename Sig>
  void Add(const std::string& name, std::function<Sig> fn) {
    for (auto& e : entries_) {
      if (SameText(e.first, name)) {
        e.second = TMethod<Sig>(name, std::move(fn));
        return;
      }
    }
    entries_.emplace_back(name, TMethod<Sig>(name, std::move(fn)));
  }
  // The handler of that name and signature, or null.
  template <typename Sig>
  const TMethod<Sig>* Find(const std::string& name) const {
    for (const auto& e : entries_) {
      if (SameText(e.first, name)) return std::any_cast<TMethod<Sig>>(&e.second);
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, std::any>> entries_;
};

}  // namespace classlib
