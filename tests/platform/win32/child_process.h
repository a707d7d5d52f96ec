// A fork()ed second process for tests that need two processes: the child runs a function and
// exits with its result; two pipes let the parent and the child wait for each other.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace quarvel::test {

class ChildProcess {
 public:
  // Forks; the child runs `body(*this)` and exits with its result (through _exit, so no test
  // framework code runs in the child).
  explicit ChildProcess(const std::function<int(ChildProcess&)>& body) {
    if (pipe(_ready) != 0 || pipe(_go) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      close(_ready[0]);
      close(_go[1]);
      _ready[0] = _go[1] = -1;
      int code = 100;
      try {
        code = body(*this);
      } catch (...) {
        code = 101;
      }
      _exit(code);
    }
    close(_ready[1]);
    close(_go[0]);
    _ready[1] = _go[0] = -1;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (_pid > 0 && !_joined) {
      Release();
      Join();
    }
    for (int fd : {_ready[0], _ready[1], _go[0], _go[1]})
      if (fd >= 0) close(fd);
  }

  bool started() const { return _pid > 0; }

  // In the child: tells the parent that it is ready.
  void SignalReady() {
    const char byte = 1;
    (void)!write(_ready[1], &byte, 1);
  }
  // In the child: waits until the parent calls Release() (or goes away).
  void WaitForRelease() {
    char byte = 0;
    (void)!read(_go[0], &byte, 1);
  }

  // In the parent: waits for SignalReady(); false after `timeoutMs` or when the child ended.
  bool WaitReady(int timeoutMs = 20000) {
    pollfd fd{_ready[0], POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) != 1) return false;
    char byte = 0;
    return read(_ready[0], &byte, 1) == 1;
  }
  // In the parent: lets the child go on from WaitForRelease().
  void Release() {
    if (_go[1] >= 0) {
      close(_go[1]);
      _go[1] = -1;
    }
  }
  // In the parent: waits for the child's end; its exit code, or -1 when it did not exit normally.
  int Join() {
    if (_pid <= 0) return -1;
    if (_joined) return _code;
    int status = 0;
    while (waitpid(_pid, &status, 0) < 0) {
      if (errno != EINTR) {
        _joined = true;
        return _code = -1;
      }
    }
    _joined = true;
    _code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return _code;
  }

 private:
  pid_t _pid = -1;
  int _ready[2] = {-1, -1};
  int _go[2] = {-1, -1};
  bool _joined = false;
  int _code = -1;
};

}  // namespace quarvel::test
