// Calls that may block for long (a database statement, a call to another service, a command)
// mark themselves with a BlockingScope. A thread pool that runs short work on few threads (the
// HTTP server) installs a hook on its threads and lends a blocked thread's place to a spare one
// meanwhile, so a slow call never holds the others back and the cores are not oversubscribed.
#pragma once

namespace qpm::base {

class BlockingHook {
 public:
  virtual ~BlockingHook() = default;
  virtual void EnterBlocking() = 0;
  virtual void LeaveBlocking() = 0;
};

// The hook of the calling thread (none by default).
void SetThreadBlockingHook(BlockingHook* hook);

class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  BlockingHook* hook_;
};

}  // namespace qpm::base
