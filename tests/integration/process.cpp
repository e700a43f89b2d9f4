/*
 * Runs a helper program of the tests as a child process that lives as long as the object which
 * started it.
 */
#include "integration/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "integration/http_client.h"

extern char** environ;

namespace qpm::testing_support {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, int port) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of the arguments by this null.
  args.push_back(nullptr);
  posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ);
  std::string address = "127.0.0.1:" + std::to_string(port);
  // 200 tries 50 ms apart allow about ten seconds.
  for (int i = 0; i < 200; ++i) {
    if (ProbeOpen(address)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Reaps the child, so no zombie stays behind.
  waitpid(pid_, nullptr, 0);
}

std::string SourcePath(const std::string& relative) { return std::string(QPM_SOURCE_DIR) + "/" + relative; }

}  // namespace qpm::testing_support
