// POSIX side of the child process: posix_spawn with three pipes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/mutex.h"
#include "platform/files.h"
#include "platform/process.h"

extern char** environ;

namespace tl::platform {

namespace fs = std::filesystem;

struct ChildProcess::Impl {
  pid_t pid = -1;
  Mutex mu;  // keeps kill, wait and closeIn apart
  int in TL_GUARDED_BY(mu) = -1;
  int out = -1, err = -1;
  bool reaped TL_GUARDED_BY(mu) = false;
};

namespace {

Error sysError(const char* what, int e) { return errorf("{}: {}", what, std::strerror(e)); }

Result<size_t> readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return fail(sysError("read", errno));
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  bool running;
  {
    Lock l(impl_->mu);
    running = !impl_->reaped;
  }
  if (running) {
    kill();
    ignore(wait());  // reaping only; how it ended no longer matters
  }
  {
    Lock l(impl_->mu);
    closeFd(impl_->in);
  }
  closeFd(impl_->out);
  closeFd(impl_->err);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const fs::path& program, const std::vector<std::string>& args) {
  // Our ends are close-on-exec, so no other child started meanwhile keeps a pipe open.
  int pin[2], pout[2], perr[2];
  if (::pipe2(pin, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  if (::pipe2(pout, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(pin[0]), ::close(pin[1]);
    return fail(sysError("pipe", e));
  }
  if (::pipe2(perr, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(pin[0]), ::close(pin[1]), ::close(pout[0]), ::close(pout[1]);
    return fail(sysError("pipe", e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  const std::string prog = program.string();
  std::vector<std::string> all{prog};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool bare = prog.find('/') == std::string::npos;
  int rc = bare ? ::posix_spawnp(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ)
                : ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  if (rc != 0) {
    ::close(pin[1]), ::close(pout[0]), ::close(perr[0]);
    return fail(errorf("start {}: {}", prog, std::strerror(rc)));
  }
  auto impl = std::unique_ptr<Impl>(new Impl{.pid = pid, .in = pin[1], .out = pout[0], .err = perr[0]});
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

Result<size_t> ChildProcess::readOut(char* buf, size_t n) { return readSome(impl_->out, buf, n); }
Result<size_t> ChildProcess::readErr(char* buf, size_t n) { return readSome(impl_->err, buf, n); }

Error ChildProcess::writeIn(std::string_view data) {
  // Input is written and closed by one thread (the caller's), so the descriptor stays valid here.
  int fd;
  {
    Lock l(impl_->mu);
    fd = impl_->in;
  }
  if (fd < 0) return Error("write: the input is closed");
  // A process that has gone away would raise SIGPIPE and end the program: block it on this
  // thread for the write and take a pending one back, so the write just fails with EPIPE.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  Error result;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      result = sysError("write", e);
      if (e == EPIPE) {
        timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    data.remove_prefix(size_t(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

void ChildProcess::closeIn() {
  Lock l(impl_->mu);
  closeFd(impl_->in);
}

void ChildProcess::kill() {
  Lock l(impl_->mu);
  if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

Error ChildProcess::wait() {
  {
    Lock l(impl_->mu);
    if (impl_->reaped) return Error("the process was already waited for");
  }
  // Wait without reaping first, so kill() never signals a process id that was given away.
  siginfo_t info{};
  while (::waitid(P_PID, id_t(impl_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    Lock l(impl_->mu);
    while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    impl_->reaped = true;
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return errorf("signal: {}", strsignal(WTERMSIG(status)));
  return Error("the process ended abnormally");
}

std::optional<fs::path> findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty()) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path cand = fs::path(std::string(dir)) / std::string(name);
      if (::access(cand.c_str(), X_OK) == 0 && isRegularFile(cand)) return cand;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> windowsPowerShell() { return std::nullopt; }

}  // namespace tl::platform
