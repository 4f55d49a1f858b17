// ScopedSwap: installs a value (a fake adapter, a store, a setting) into a
// process-wide variable for one scope and puts the previous value back when the
// scope ends, also when a test fails early (an ASSERT returns, an exception
// passes through) or when the fixture that holds it is destroyed.
//
//   UnfakedApache none;
//   ScopedSwap swap(vo::apache, &none);    // vo::apache is &none until the end of scope
//   ScopedSwap keep(session_idle_timeout); // whatever the test sets, the old value returns
//
// Not thread-safe: make and end it while no other thread reads the variable.
#pragma once

#include <utility>

namespace vo::testing {

template <class T>
class ScopedSwap {
 public:
  // Keeps the current value, to be restored at the end of the scope.
  explicit ScopedSwap(T& slot) : slot_(slot), saved_(slot) {}
  // Installs `value` and keeps the value it replaced.
  template <class U>
  ScopedSwap(T& slot, U&& value) : slot_(slot), saved_(std::exchange(slot, std::forward<U>(value))) {}
  ~ScopedSwap() { slot_ = std::move(saved_); }
  ScopedSwap(const ScopedSwap&) = delete;
  ScopedSwap& operator=(const ScopedSwap&) = delete;

  // The value that was there before (the real adapter, for a wrapper's target).
  const T& saved() const { return saved_; }

 private:
  T& slot_;
  T saved_;
};

template <class T>
ScopedSwap(T&) -> ScopedSwap<T>;
template <class T, class U>
ScopedSwap(T&, U&&) -> ScopedSwap<T>;

// A fake of `Interface` installed into a process-wide adapter pointer for as
// long as it lives (a fixture's member); the previous adapter returns before
// the fake is destroyed.
//
//   Installed<FakeFS, FS> fake_fs{vo::fs};  // vo::fs is &fake_fs while it lives
template <class Fake, class Interface>
class Installed : public Fake {
 public:
  explicit Installed(Interface*& slot) : swap_(slot, static_cast<Interface*>(this)) {}
  // `fake = Fake()` starts the fake afresh; it stays installed.
  using Fake::operator=;

 private:
  ScopedSwap<Interface*> swap_;
};

}  // namespace vo::testing
