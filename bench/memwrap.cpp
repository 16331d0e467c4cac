// Runs a program and, as it exits, prints its peak resident set (VmHWM) and
// its anonymous memory (RssAnon, which a run of upgrade-decrypt never gives
// back before the end) from /proc, on standard error. Exits with its status.
//
//   memwrap PROGRAM [ARG...]
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

static void report(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string out;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0 || line.rfind("RssAnon:", 0) == 0) out += line + " ";
    fprintf(stderr, "memwrap: %s\n", out.c_str());
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: memwrap PROGRAM [ARG...]\n");
        return 2;
    }
    pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);  // stopped at the exec
    // ptrace takes its data argument as a pointer.
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));  // NOLINT(performance-no-int-to-ptr)
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    while (waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        int sig = WSTOPSIG(status);
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            report(pid);
            sig = 0;
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));  // NOLINT(performance-no-int-to-ptr)
    }
    return 1;
}
