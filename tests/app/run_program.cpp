/*
 * Runs a child process with its standard output and error on two pipes and gathers both until each
 * reaches end of file. The calling thread polls the pipes and enforces the deadline while an
 * optional helper thread acts on the process id. Only after both pipes have closed and the helper
 * is joined is the child reaped and its status decoded.
 */
#include "run_program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/test_deadline.h"

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      int timeout_seconds, const std::function<void(pid_t)>& during) {
  ProgramRun run;
  int out[2], err[2];
  // The dup2 copies lose close-on-exec, so the program keeps only those; a program started
  // meanwhile by `during` inherits neither pipe and cannot hold back end of file.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execv(path.c_str(), argv.data());
    // _exit leaves the stdio buffers copied from the parent unflushed.
    _exit(127);
  }
  // While the parent held a write end, read would never return 0.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return run;
  }
  std::thread helper;
  if (during) helper = std::thread([&during, pid] { during(pid); });
  const auto deadline =
      std::chrono::steady_clock::now() +
      test_deadline::Share(std::chrono::milliseconds(std::chrono::seconds(timeout_seconds)));
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  bool killed = false;
  while (open_pipes > 0) {
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Waking every 200 ms lets the deadline be checked even when the program is silent.
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  // Joined first: until the program is reaped its id cannot pass to another process, and the
  // helper may still signal it.
  if (helper.joinable()) helper.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After the hang guard's kill, exit_code stays -1 and signal 0.
  if (!killed && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (!killed && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}
