// The front end's signal hook on a running job: SIGUSR1 prints the summary
// so far and the job goes on; SIGINT, SIGQUIT and SIGTERM stop it with
// exit status 8.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>

#include "cli_run.h"

namespace {

// A qvdd run in the background with its stderr in a temporary file.
struct cli_job {
    pid_t pid = -1;
    int err = -1;

    explicit cli_job(const std::vector<std::string> &args)
    {
        std::vector<std::string> store{QVDD_BIN};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &s : store) argv.push_back(s.data());
        argv.push_back(nullptr);
        err = cli_tmpfile();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, err, 2);
        if (posix_spawn(&pid, QVDD_BIN, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~cli_job()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (err >= 0) close(err);
    }
    std::string text() const { return cli_slurp(err); }
    // Polls stderr for a text for up to 30 s.
    bool wait_for(const std::string &s) const
    {
        for (int i = 0; i < 3000; i++) {
            if (text().find(s) != std::string::npos) return true;
            if (alive() == false) return text().find(s) != std::string::npos;
            usleep(10000);
        }
        return false;
    }
    bool alive() const { return !reaped && kill(pid, 0) == 0 && !exited(); }
    bool exited() const
    {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            reaped = true;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        }
        return reaped;
    }
    // Exit status, waiting up to 60 s; -1 when it did not end.
    int wait_status()
    {
        for (int i = 0; i < 6000 && !exited(); i++) usleep(10000);
        return reaped ? status : -1;
    }
    mutable bool reaped = false;
    mutable int status = -1;
};

}  // namespace

TEST(CliSignal, Usr1PrintsTheSummaryAndStopSignalsExit8)
{
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        cli_job job({"if=/dev/zero", "of=/dev/null", "bs=64k", "status=noxfer"});
        ASSERT_GT(job.pid, 0);
        // the settings lines come before the worker starts
        ASSERT_TRUE(job.wait_for("block_size=[")) << job.text();
        if (sig == SIGINT) {
            kill(job.pid, SIGUSR1);
            ASSERT_TRUE(job.wait_for("records in")) << job.text();
            usleep(100000);
            EXPECT_TRUE(job.alive()) << job.text();
        }
        kill(job.pid, sig);
        EXPECT_EQ(8, job.wait_status()) << job.text();
    }
}
