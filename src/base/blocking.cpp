#include "base/blocking.h"

namespace qpm::base {
namespace {
thread_local BlockingHook* thread_hook = nullptr;
}  // namespace

void SetThreadBlockingHook(BlockingHook* hook) { thread_hook = hook; }

// Nested scopes count once: the outermost one lends the thread's place.
BlockingScope::BlockingScope() : hook_(thread_hook) {
  if (hook_) {
    thread_hook = nullptr;
    hook_->EnterBlocking();
  }
}

BlockingScope::~BlockingScope() {
  if (hook_) {
    hook_->LeaveBlocking();
    thread_hook = hook_;
  }
}

}  // namespace qpm::base
