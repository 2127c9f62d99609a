// Detaching into the background.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "comm/pl_comm.h"
#include "tframe/pl_app.h"

int os_daemon(void)
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, NULL, &mask);
    // Blocked exit signals mark a started signal thread, which a fork
    // leaves behind; the new process needs its own.
    bool routed = sigismember(&mask, SIGTERM) == 1;

    pid_t pid = fork();
    if (pid < 0) {
        pl_log(LOG2_ERR | LOG2_ERRNO, "fork error: ");
        return -1;
    }
    if (pid > 0) _exit(0);
    setsid();
    signal(SIGHUP, SIG_IGN);
    // The second fork leaves a process that is no session leader, so it
    // can never get a controlling terminal back.
    pid = fork();
    if (pid < 0) _exit(1);
    if (pid > 0) _exit(0);

    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
        for (int std_fd = 0; std_fd < 3; std_fd++) dup2(fd, std_fd);
        if (fd > 2) close(fd);
    }
    if (routed) os_panic_init();
    return 0;
}
