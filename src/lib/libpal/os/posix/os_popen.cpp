// Commands started with a data pipe and an error pipe, and waiting for them.
//
// A command may write much to both of its output streams. Whoever reads one
// pipe to its end while the command is stuck on the other full pipe would
// wait forever, so every read here watches both pipes with poll and keeps
// what arrives on the other one for later.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "comm/pl_comm.h"
#include "os/pl_os.h"
#include "string/pl_str.h"
#include "string/pl_text.h"
#include "tframe/pl_app.h"

namespace {

const char k_shell[] = "/bin/sh";
const size_t k_chunk = 16 * 1024;

// ---- pending output -------------------------------------------------------

bool buf_add(os_popen_buf *b, const char *src, size_t n)
{
    if (b->len + n + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : k_chunk;
        while (cap < b->len + n + 1) cap *= 2;
        char *data = (char *)os_realloc(b->data, cap);
        if (!data) return false;
        b->data = data;
        b->cap = cap;
    }
    memcpy(b->data + b->len, src, n);
    b->len += n;
    return true;
}

// The pending bytes as one NUL-ended text owned by the caller.
char *buf_take(os_popen_buf *b)
{
    if (!b->data) return os_strdup("");
    char *text = b->data;
    text[b->len] = '\0';
    *b = os_popen_buf{};
    return text;
}

void buf_free(os_popen_buf *b)
{
    os_free(b->data);
    *b = os_popen_buf{};
}

void close_fd(int *fd)
{
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// One read of whatever a ready pipe holds into its pending buffer.
// -1 with errno on a read or memory failure (the stream is then over).
int pump(int fd, os_popen_buf *b, int *eof)
{
    char tmp[k_chunk];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n > 0) {
        if (buf_add(b, tmp, (size_t)n)) return 0;
        errno = ENOMEM;
        return -1;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    *eof = 1;
    return n == 0 ? 0 : -1;
}

enum which_stream { DATA_STREAM, ERR_STREAM };

// Reads both pipes until the wanted one ends. 0, or -1 with errno.
int drain_until(struct os_popen *p, which_stream want)
{
    int *want_eof = want == DATA_STREAM ? &p->data_eof : &p->err_eof;
    while (!*want_eof) {
        struct pollfd fds[2];
        nfds_t n = 0;
        int data_at = -1, err_at = -1;
        if (!p->write_mode && !p->data_eof) {
            fds[n] = {p->fd, POLLIN, 0};
            data_at = (int)n++;
        }
        if (!p->err_eof) {
            fds[n] = {p->err_fd, POLLIN, 0};
            err_at = (int)n++;
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        const short ready = POLLIN | POLLHUP | POLLERR | POLLNVAL;
        if (data_at >= 0 && (fds[data_at].revents & ready) && pump(p->fd, &p->pend_data, &p->data_eof) < 0 &&
            want == DATA_STREAM)
            return -1;
        if (err_at >= 0 && (fds[err_at].revents & ready) && pump(p->err_fd, &p->pend_err, &p->err_eof) < 0 &&
            want == ERR_STREAM)
            return -1;
    }
    return 0;
}

// ---- the child side ---------------------------------------------------------

// Closes every descriptor from low up. Runs between fork and exec, so only
// system calls: no allocation, no stdio, no locks.
void close_from(int low)
{
    if (close_range((unsigned)low, ~0U, 0) == 0) return;
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // Closing while reading the directory may skip entries, so read it
        // again until a pass finds nothing left to close.
        for (bool closed = true; closed;) {
            closed = false;
            lseek(dir, 0, SEEK_SET);
            char ents[4096];
            long n;
            while ((n = syscall(SYS_getdents64, dir, ents, sizeof ents)) > 0) {
                for (long off = 0; off < n;) {
                    // struct linux_dirent64: ino 8, off 8, reclen 2, type 1, name
                    unsigned short reclen;
                    memcpy(&reclen, ents + off + 16, sizeof reclen);
                    const char *name = ents + off + 19;
                    int fd = 0;
                    bool digits = *name != '\0';
                    for (const char *c = name; *c; c++) {
                        if (*c < '0' || *c > '9') digits = false;
                        else fd = fd * 10 + (*c - '0');
                    }
                    if (digits && fd >= low && fd != dir) {
                        close(fd);
                        closed = true;
                    }
                    off += reclen;
                }
            }
        }
        close(dir);
        return;
    }
    struct rlimit rl;
    int top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? (int)rl.rlim_cur : 65536;
    for (int fd = low; fd < top; fd++) close(fd);
}

[[noreturn]] void child_exec(int data_fd, int data_target, int err_fd, const char *path, char *const *argv)
{
    // The caller's blocked signals and its ignored SIGPIPE would otherwise
    // outlive the exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &sa, NULL);

    // Lifted above 2 first, so a pipe end that already sits on 0-2 is
    // never overwritten before it is moved.
    int d = fcntl(data_fd, F_DUPFD, 3);
    int e = fcntl(err_fd, F_DUPFD, 3);
    if (d < 0 || e < 0 || dup2(d, data_target) < 0 || dup2(e, STDERR_FILENO) < 0) _exit(errno);
    close_from(3);
    if (path) execv(path, argv);
    else execvp(argv[0], argv);
    _exit(errno);
}

// argv for the command, made before the fork; one block the caller frees.
char **make_argv(const char *shell, const char *command)
{
    if (shell) {
        const char *base = strrchr(shell, '/');
        base = base ? base + 1 : shell;
        size_t cmd_len = strlen(command) + 1, base_len = strlen(base) + 1;
        char **argv = (char **)os_malloc(4 * sizeof(char *) + base_len + 3 + cmd_len);
        if (!argv) return NULL;
        char *text = (char *)(argv + 4);
        argv[0] = (char *)memcpy(text, base, base_len);
        argv[1] = (char *)memcpy(text + base_len, "-c", 3);
        argv[2] = (char *)memcpy(text + base_len + 3, command, cmd_len);
        argv[3] = NULL;
        return argv;
    }
    int count = 0;
    size_t chars = 0;
    if (str_split_argv(command, NULL, NULL, &count, &chars) < 1) {
        errno = EINVAL;
        return NULL;
    }
    char **argv = (char **)os_malloc((size_t)count * sizeof(char *) + chars);
    if (!argv) return NULL;
    str_split_argv(command, argv, (char *)(argv + count), &count, &chars);
    return argv;
}

// Reaps the command without blocking: 1 ended (code stored), 0 running,
// -1 on a wait failure.
int reap(struct os_popen *p)
{
    if (p->done) return 1;
    int status = 0;
    pid_t r;
    do r = waitpid(p->pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return 0;
    if (r < 0) {
        pl_log(LOG2_DBG | LOG2_ERRNO, "waitpid pid=%d error: ", (int)p->pid);
        return -1;
    }
    p->code = os_waitpid_status_2_eno((int)p->pid, status, p->cmd);
    p->done = 1;
    return 1;
}

bool is_blank(char c)
{
    return isspace((unsigned char)c) != 0;
}

// "key: value" lines; empty lines are skipped and the first line without a
// separator ends the search.
bool lookup_key(const char *text, const char *key, char *out, size_t size)
{
    size_t key_len = strlen(key);
    for (const char *line = text; *line;) {
        const char *end = strchr(line, '\n');
        if (!end) end = line + strlen(line);
        const char *b = line, *e = end;
        while (b < e && is_blank(*b)) b++;
        if (b < e) {
            const char *sep = (const char *)memchr(b, ':', (size_t)(e - b));
            if (!sep) return false;
            const char *ke = sep;
            while (ke > b && is_blank(ke[-1])) ke--;
            if ((size_t)(ke - b) == key_len && memcmp(b, key, key_len) == 0) {
                const char *v = sep + 1;
                while (v < e && is_blank(*v)) v++;
                while (e > v && is_blank(e[-1])) e--;
                size_t n = (size_t)(e - v) < size - 1 ? (size_t)(e - v) : size - 1;
                memcpy(out, v, n);
                out[n] = '\0';
                return true;
            }
        }
        line = *end ? end + 1 : end;
    }
    return false;
}

}  // namespace

struct os_popen *os_popen_imp(const char *shell, const char *command, const char *mode)
{
    if (!command || !mode || (strcmp(mode, "r") != 0 && strcmp(mode, "w") != 0)) {
        errno = EINVAL;
        return NULL;
    }
    bool write_mode = mode[0] == 'w';
    char **argv = make_argv(shell, command);
    if (!argv) return NULL;
    struct os_popen *p = (struct os_popen *)os_zalloc(sizeof *p);
    char *cmd = os_strdup(command);
    int dp[2] = {-1, -1}, ep[2] = {-1, -1};
    pid_t pid = -1;
    if (p && cmd && pipe2(dp, O_CLOEXEC) == 0 && pipe2(ep, O_CLOEXEC) == 0) pid = fork();
    if (pid == 0) {
        if (write_mode) child_exec(dp[0], STDIN_FILENO, ep[1], shell, argv);
        child_exec(dp[1], STDOUT_FILENO, ep[1], shell, argv);
    }
    int err = errno;
    os_free(argv);
    if (pid < 0) {
        if (!p || !cmd) err = ENOMEM;
        for (int *fd : {&dp[0], &dp[1], &ep[0], &ep[1]}) close_fd(fd);
        os_free(cmd);
        os_free(p);
        pl_log(LOG2_DBG, "start [%s] failed: %s", command, strerror(err));
        errno = err;
        return NULL;
    }
    p->cmd = cmd;
    p->pid = pid;
    p->write_mode = write_mode;
    if (write_mode) {
        p->fd = dp[1];
        close(dp[0]);
        p->data_eof = 1;  // nothing to read on this side
    } else {
        p->fd = dp[0];
        close(dp[1]);
    }
    p->err_fd = ep[0];
    close(ep[1]);
    return p;
}

struct os_popen *os_popen(const char *command, const char *mode)
{
    return os_popen_imp(k_shell, command, mode);
}

char *os_popen_read_all(struct os_popen *p)
{
    chk_assert_ret(p != NULL, NULL);
    if (p->write_mode || p->fd < 0) {
        errno = EBADF;
        return NULL;
    }
    if (drain_until(p, DATA_STREAM) < 0 && errno == ENOMEM) return NULL;
    return buf_take(&p->pend_data);
}

char *os_popen_read_err(struct os_popen *p)
{
    chk_assert_ret(p != NULL, NULL);
    if (p->err_fd < 0) {
        errno = EBADF;
        return NULL;
    }
    // The error stream ends only when the command does, and a command fed
    // through the data pipe ends only once its input does.
    if (p->write_mode) close_fd(&p->fd);
    if (drain_until(p, ERR_STREAM) < 0 && errno == ENOMEM) return NULL;
    return buf_take(&p->pend_err);
}

ssize_t os_popen_read(struct os_popen *p, void *buf, size_t size)
{
    chk_assert_ret(p != NULL && (buf != NULL || size == 0), -1);
    if (p->write_mode || p->fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (size == 0) return 0;
    os_popen_buf *pend = &p->pend_data;
    for (;;) {
        if (pend->len) {
            size_t n = pend->len < size ? pend->len : size;
            memcpy(buf, pend->data, n);
            memmove(pend->data, pend->data + n, pend->len - n);
            pend->len -= n;
            return (ssize_t)n;
        }
        if (p->data_eof) return 0;
        struct pollfd fds[2] = {{p->fd, POLLIN, 0}, {p->err_fd, POLLIN, 0}};
        if (poll(fds, p->err_eof ? 1 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (!p->err_eof && fds[1].revents) pump(p->err_fd, &p->pend_err, &p->err_eof);
        if (fds[0].revents) {
            ssize_t n = read(p->fd, buf, size);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n == 0) p->data_eof = 1;
            return n;
        }
    }
}

ssize_t os_popen_write(struct os_popen *p, const void *buf, size_t len)
{
    chk_assert_ret(p != NULL && (buf != NULL || len == 0), -1);
    if (!p->write_mode || p->fd < 0) {
        errno = EBADF;
        return -1;
    }
    // A blocking write larger than the free pipe space waits for the
    // reader, which may itself wait for us to take its error output.
    int fl = fcntl(p->fd, F_GETFL);
    if (fl < 0 || fcntl(p->fd, F_SETFL, fl | O_NONBLOCK) < 0) return -1;
    const char *src = (const char *)buf;
    size_t done = 0;
    int err = 0;
    while (done < len) {
        struct pollfd fds[2] = {{p->fd, POLLOUT, 0}, {p->err_fd, POLLIN, 0}};
        if (poll(fds, p->err_eof ? 1 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (!p->err_eof && fds[1].revents) pump(p->err_fd, &p->pend_err, &p->err_eof);
        if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
            ssize_t n = write(p->fd, src + done, len - done);
            if (n > 0) done += (size_t)n;
            else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                err = errno;
                break;
            }
        }
    }
    fcntl(p->fd, F_SETFL, fl);
    if (err) {
        errno = err;
        return -1;
    }
    return (ssize_t)len;
}

int os_perrno_get(struct os_popen *p)
{
    chk_assert_ret(p != NULL, -1);
    int r = reap(p);
    if (r < 0) return -1;
    return r ? p->code : 0;
}

int os_perrno_wait(struct os_popen *p, int ms)
{
    chk_assert_ret(p != NULL, -1);
    for (int round = 0;; round++) {
        int r = reap(p);
        if (r < 0) return -1;
        if (r) return p->code;
        if (round >= ms) break;
        os_msleep(1);
    }
    pl_log(LOG2_ERR, "waitpid pid=%d timeout_ms=%u...", (int)p->pid, (unsigned)ms);
    return -1;
}

int os_pclose(struct os_popen *p)
{
    if (!p) return -1;
    close_fd(&p->fd);
    close_fd(&p->err_fd);
    int code = os_perrno_wait(p, 1000);
    buf_free(&p->pend_data);
    buf_free(&p->pend_err);
    os_free(p->cmd);
    os_free(p);
    return code;
}

int os_waitpid_status_2_eno(int pid, int status, const char *label)
{
    if (!label) label = "";
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        pl_log(LOG2_ERR, "[%s] pid=%d killed by the %d signal", label, pid, WTERMSIG(status));
        return WTERMSIG(status);
    }
    if (WIFSTOPPED(status) && WSTOPSIG(status) != SIGCONT) {
        pl_log(LOG2_ERR, "[%s] pid=%d stop by the %d signal", label, pid, WSTOPSIG(status));
        return WSTOPSIG(status);
    }
    pl_log(LOG2_ERR, "[%s] pid=%d wait_ret status=0x%x", label, pid, (unsigned)status);
    return -1;
}

int get_popen_val(const char *command, const char *key, char *out, size_t size)
{
    chk_assert_ret(command != NULL && key != NULL && out != NULL && size > 0, -1);
    out[0] = '\0';
    struct os_popen *p = os_popen(command, "r");
    if (!p) {
        pl_log(LOG2_ERR | LOG2_ERRNO, "os_popen error: ");
        return -1;
    }
    char *text = os_popen_read_all(p);
    bool ok = text != NULL;
    if (ok) lookup_key(text, key, out, size);
    os_free(text);
    os_pclose(p);
    return ok ? 0 : -1;
}
