// Child processes of the tests (the stand-ins), started with arguments and ended at scope exit.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qpm::testing_support {

class ChildProcess {
 public:
  // Starts the program and waits until something listens on `port` of 127.0.0.1.
  ChildProcess(const std::vector<std::string>& argv, int port);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

// A path inside the source tree.
std::string SourcePath(const std::string& relative);

}  // namespace qpm::testing_support
