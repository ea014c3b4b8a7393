/*
 * Runs other programs with fork and exec, and turns their wait status into a single exit code.
 * SpawnChild re-executes the running binary, while RunProgram executes a given path and collects
 * its output through unlinked temporary files. RunProgram waits through WaitChildFor, which polls,
 * then kills and reaps a process that overstays. A pid can be reaped only once, so it takes one
 * successful wait.
 */
#include "support/Child.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qvtest {
namespace {

// A temporary file for a program's output, already unlinked.
int OutputFile() {
  char szPath[] = "/tmp/qv-program-XXXXXX";
  const int fd = mkstemp(szPath);
  if (fd >= 0) unlink(szPath);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  // The child wrote through a duplicate of this descriptor and moved the shared offset, so reading
  // starts with a rewind.
  if (fd < 0 || lseek(fd, 0, SEEK_SET) < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

pid_t SpawnChild(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argvStore = {"/proc/self/exe", "--qv-child", name};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only after the last insertion, since a growing argvStore would move its
  // strings.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitCode(status);
}

int WaitChildFor(pid_t pid, int nTimeoutMs) {
  for (int nWaited = 0;; nWaited += 10) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == pid) return ExitCode(status);
    // Tested after waitpid, so a timeout of 0 still reports a child that has already ended. With
    // 25 the kill comes at the fourth poll, when nWaited is 30.
    if (nWaited >= nTimeoutMs) {
      kill(pid, SIGKILL);
      WaitChild(pid);
      return kChildTimedOut;
    }
    usleep(10000);
  }
}

int RunProgram(const std::vector<std::string>& argv, int nTimeoutMs, std::string* pOutput, std::string* pErrors) {
  const int fdOut = OutputFile();
  const int fdErr = OutputFile();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (fdOut < 0 || fdErr < 0 || dup2(fdOut, 1) < 0 || dup2(fdErr, 2) < 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  const int nCode = pid > 0 ? WaitChildFor(pid, nTimeoutMs) : -1;
  pOutput->assign(ReadAll(fdOut));
  pErrors->assign(ReadAll(fdErr));
  return nCode;
}

void RemoveOwnNamedObjects() {
  std::string prefix = NamePrefix();
  // An empty prefix would match every name in the folder.
  if (prefix.empty()) return;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
      shm_unlink((std::string("/") + e->d_name).c_str());
    }
  }
  closedir(dir);
}

}  // namespace qvtest
