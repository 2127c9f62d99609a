// The engine's stream cipher (QV_CRYPT_NAME, QV_CRYPT_KEY, QV_CRYPT_ENC),
// end to end: a copy encrypts what it reads in whole 512-byte units,
// numbered by the input offset, and QV_CRYPT_ENC=0 decrypts it again; the
// ciphertext is OpenSSL's XTS under the first 32 bytes of the key text;
// one processor or all, large, small or odd steps, a pipe's short reads, a
// retry and a resume give the same bytes; set-up errors open nothing.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include "crypt_oracle.h"
#include "eng_run.h"

using namespace eng;

namespace {

const std::string KEY_TEXT = "correct horse battery staple";  // 28 bytes: zero-filled to 32

// The key the cipher uses: the text's first 32 bytes, zeros after its end.
bytes key_of(const std::string &text)
{
    bytes k = text.substr(0, 32);
    k.resize(32, '\0');
    return k;
}

run_opts crypt_env(const std::string &key, const char *enc = nullptr)
{
    run_opts o{.env = {{"QV_CRYPT_NAME", "aes"}, {"QV_CRYPT_KEY", key}}};
    if (enc) o.env["QV_CRYPT_ENC"] = enc;
    return o;
}

// Runs the test's children on the first processor only while it lives
// (a spawned process inherits the spawning thread's affinity).
class one_cpu {
public:
    one_cpu()
    {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &saved_)) {
                CPU_SET(c, &one);
                break;
            }
        ok_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~one_cpu() { sched_setaffinity(0, sizeof saved_, &saved_); }
    bool ok() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

// Writes a file into a pipe in pieces of `chunk` bytes, each flushed, from
// /usr/bin/python3, as a producer in a pipeline does, pausing pause_ms
// after each (so that the reader finds one piece at a time); the read end
// is the standard input of the run it is handed to.
class feeder {
public:
    feeder(const std::string &file, size_t chunk, int pause_ms = 0)
    {
        static const char script[] =
            "import sys, time\n"
            "c = int(sys.argv[2]); p = int(sys.argv[3]) / 1000\n"
            "d = open(sys.argv[1], 'rb').read(); o = sys.stdout.buffer\n"
            "for i in range(0, len(d), c):\n"
            "    o.write(d[i:i + c]); o.flush()\n"
            "    if p: time.sleep(p)\n";
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        std::string c = std::to_string(chunk), ms = std::to_string(pause_ms);
        const char *argv[] = {"/usr/bin/python3", "-c", script, file.c_str(), c.c_str(), ms.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char **>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        fd_ = p[0];
    }
    ~feeder()
    {
        if (fd_ >= 0) close(fd_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    int fd() const { return pid_ > 0 ? fd_ : -1; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

}  // namespace

using CryptStream = scratch;

// Step sizes aligned or not, inputs ending inside a unit or a block, small
// and pool-sized buffers: the ciphertext is XTS of the input's whole units,
// and decrypting with the same step gives the input back.
TEST_F(CryptStream, EncryptsAndDecryptsACopy)
{
    CRYPT_NEED_ORACLE();
    const std::string in = path("in"), enc = path("enc"), back = path("back");
    struct row {
        size_t size;
        int64_t bs;
    } rows[] = {
        {1 << 20, 512}, {(3 << 20) + 7 * 512 + 100, 65536}, {100000, 1000}, {(4 << 20) + 3, 4 << 20}, {5000, 4096},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(testing::Message() << "size " << w.size << " bs " << w.bs);
        const bytes data = random_bytes(w.size, static_cast<uint32_t>(w.size));
        ASSERT_TRUE(write_file(in, data));
        run_result r = qvdd({"if=" + in, "of=" + enc, "bs=" + std::to_string(w.bs)}, crypt_env(KEY_TEXT));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("QV_CRYPT_NAME=aes\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("QV_CRYPT_ENC=1\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(KEY_TEXT.substr(0, 8)), std::string::npos);
        const bytes ct = read_file(enc);
        ASSERT_EQ(ct.size(), data.size());
        EXPECT_NE(ct.substr(0, 512), data.substr(0, 512));
        EXPECT_TRUE(crypt_oracle::decrypt(key_of(KEY_TEXT), ct, 0, static_cast<int64_t>(ct.size())) == data);
        // No ciphertext stealing: a last piece under 16 bytes stays plain.
        const size_t tail = w.size % 512 % 16;
        EXPECT_EQ(ct.substr(ct.size() - tail), data.substr(data.size() - tail));

        r = qvdd({"if=" + enc, "of=" + back, "bs=" + std::to_string(w.bs)}, crypt_env(KEY_TEXT, "0"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("QV_CRYPT_ENC=0\n"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(back) == data);
    }
}

// However the input comes (a pipe that delivers small or odd pieces, or
// steps that end inside a data unit) the ciphertext is that of one pass
// over the whole input, and a decrypting copy that takes it the same way
// gives the input back. Only the input's last unit is partial.
TEST_F(CryptStream, ShortReadsAndOddStepsKeepTheUnitsWhole)
{
    CRYPT_NEED_ORACLE();
    QV_NEED_TOOL("/usr/bin/python3", "python3");  // the pipe's producer
    const std::string in = path("in"), ref = path("ref"), enc = path("enc"), back = path("back");
    const bytes data = random_bytes(100077, 55);  // ends 237 bytes into a unit, its last 13 plain
    ASSERT_TRUE(write_file(in, data));
    run_result r = qvdd({"if=" + in, "of=" + ref, "bs=1M"}, crypt_env(KEY_TEXT));
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes one_pass = read_file(ref);
    ASSERT_TRUE(crypt_oracle::decrypt(key_of(KEY_TEXT), one_pass, 0, static_cast<int64_t>(data.size())) == data);
    ASSERT_TRUE(one_pass.substr(data.size() - 13) == data.substr(data.size() - 13));
    ASSERT_FALSE(one_pass.substr(data.size() - 14, 1) == data.substr(data.size() - 14, 1));

    struct row {
        size_t chunk;  // pipe writes of this size; 0: the file itself
        const char *args;
        bytes want;
    } rows[] = {
        {1, "", one_pass},
        {15, "", one_pass},
        {16, "", one_pass},
        {511, "", one_pass},
        {1000, "", one_pass},
        {4097, "", one_pass},
        {1000, "bs=1000", one_pass},
        {4097, "ibs=1000 obs=1M", one_pass},
        {0, "bs=1000", one_pass},
        {0, "ibs=1000 obs=1M", one_pass},
        {0, "ibs=1000 obs=700", one_pass},
        {0, "bs=777 obs=4096", one_pass},
        // the padding of the last step follows its data
        {0, "ibs=1000 conv=sync", one_pass + bytes(1000 - 77, '\0')},
        // a count ends the input: 36873 bytes, 9 of them in its last unit
        {0, "bs=4097 count=9", one_pass.substr(0, 36864) + data.substr(36864, 9)},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(testing::Message() << "chunk " << w.chunk << " " << w.args);
        // Takes `from` as the row says, into `to`.
        auto copy = [&](const std::string &from, const std::string &to, const char *enc_flag) {
            std::vector<std::string> a{"of=" + to};
            for (const std::string &word : split_words(w.args)) a.push_back(word);
            run_opts o = crypt_env(KEY_TEXT, enc_flag);
            if (w.chunk == 0) {
                a.push_back("if=" + from);
                return qvdd(a, o);
            }
            feeder f(from, w.chunk);
            EXPECT_GE(f.fd(), 0) << "/usr/bin/python3 cannot be started";
            o.stdin_fd = f.fd();
            return qvdd(a, o);
        };
        unlink(enc.c_str());
        r = copy(in, enc, nullptr);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(enc) == w.want) << file_size(enc);
        if (w.want != one_pass) continue;  // padded or cut: not the input's ciphertext
        unlink(back.c_str());
        r = copy(enc, back, "0");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(back) == data);
    }

    // conv=sync pads each short read of a pipe: the read goes on to the end
    // of its unit first, so each block holds whole units, then zeros, and
    // the units of all blocks are the one pass.
    bytes last_x = data;
    last_x.back() = 'x';  // the input's last byte is plain: no zero
    ASSERT_TRUE(write_file(in, last_x));
    ASSERT_EQ(qvdd({"if=" + in, "of=" + ref, "bs=1M"}, crypt_env(KEY_TEXT)).status, 0);
    const bytes pass_x = read_file(ref);
    feeder f(in, 1000, 2);
    run_opts o = crypt_env(KEY_TEXT);
    o.stdin_fd = f.fd();
    unlink(enc.c_str());
    r = qvdd({"of=" + enc, "bs=4096", "conv=sync"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes padded = read_file(enc);
    ASSERT_EQ(padded.size() % 4096, 0u);
    bytes units;
    for (size_t at = 0; at < padded.size(); at += 4096) {
        bytes block = padded.substr(at, 4096);
        size_t end = block.find_last_not_of('\0') + 1;
        // a unit of ciphertext may end in zeros; the input's end does not
        if (at + 4096 < padded.size()) end = (end + 511) / 512 * 512;
        units += block.substr(0, end);
    }
    EXPECT_GT(padded.size(), pass_x.size() + 4096) << "the pipe gave short reads";
    EXPECT_TRUE(units == pass_x) << units.size();
}

// A retried step and a resumed copy take the input up again at the start
// of a data unit, so the output is still the ciphertext of one pass.
TEST_F(CryptStream, RetryAndResumeKeepTheUnitsWhole)
{
    const std::string in = path("in"), out = path("out"), ref = path("ref");
    const bytes data = random_bytes(100077, 56);
    ASSERT_TRUE(write_file(in, data));
    ASSERT_EQ(qvdd({"if=" + in, "of=" + ref, "bs=1M"}, crypt_env(KEY_TEXT)).status, 0);
    const bytes one_pass = read_file(ref);

    // A read at 70000 times out once; the job is re-opened and goes on.
    for (const char *args : {"bs=1000", "ibs=1000 obs=700", "bs=4096"}) {
        SCOPED_TRACE(args);
        unlink(out.c_str());
        run_opts o = crypt_env(KEY_TEXT);
        o.faultinj = true;
        o.env.insert({{"QV_FI_PATH", in}, {"QV_FI_RANGES", "70000-70001"}, {"QV_FI_ERRNO", std::to_string(ETIMEDOUT)},
                      {"QV_FI_COUNT", "1"}, {"QV_SH_DBG", "1"}});
        std::vector<std::string> a{"if=" + in, "of=" + out, "retry_open=2", "retry_delay_seconds=1"};
        for (const std::string &w : split_words(args)) a.push_back(w);
        run_result r = qvdd(a, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("retry 1 in"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(out) == one_pass);
    }

    // What a stopped run left, cut anywhere, is taken up again.
    for (size_t cut : {1000u, 70100u, 100000u}) {
        for (const char *args : {"bs=1000", "bs=4096", "ibs=1000 obs=700"}) {
            SCOPED_TRACE(testing::Message() << "cut " << cut << " " << args);
            ASSERT_TRUE(write_file(out, one_pass.substr(0, cut)));
            std::vector<std::string> a{"if=" + in, "of=" + out, "conv=resume"};
            for (const std::string &w : split_words(args)) a.push_back(w);
            run_result r = qvdd(a, crypt_env(KEY_TEXT));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(read_file(out) == one_pass);
        }
    }
    // A resumed count counts the steps of the whole job.
    const bytes part = data.substr(0, 30000);
    ASSERT_TRUE(write_file(path("part"), part));
    ASSERT_EQ(qvdd({"if=" + path("part"), "of=" + ref, "bs=1M"}, crypt_env(KEY_TEXT)).status, 0);
    const bytes part_pass = read_file(ref);
    ASSERT_TRUE(write_file(out, part_pass.substr(0, 12345)));
    run_result r = qvdd({"if=" + in, "of=" + out, "conv=resume", "bs=1000", "count=30"}, crypt_env(KEY_TEXT));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == part_pass);
}

// The data units are numbered by the input offset, not the output's.
TEST_F(CryptStream, InputOffsetNumbersTheUnits)
{
    CRYPT_NEED_ORACLE();
    const std::string in = path("in"), enc = path("enc"), back = path("back");
    const bytes data = random_bytes(64 * 1024, 51);
    ASSERT_TRUE(write_file(in, data));
    run_result r = qvdd({"if=" + in, "of=" + enc, "bs=4096", "skip=5"}, crypt_env(KEY_TEXT));
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes ct = read_file(enc);
    ASSERT_EQ(ct.size(), data.size() - 5 * 4096);
    EXPECT_TRUE(crypt_oracle::decrypt(key_of(KEY_TEXT), ct, 5 * 4096, 4096) == data.substr(5 * 4096));

    // Decrypting needs the same positions: put the ciphertext back where
    // it was read from.
    ASSERT_TRUE(write_file(back, data.substr(0, 5 * 4096) + ct));
    r = qvdd({"if=" + back, "of=" + path("plain"), "bs=4096", "skip=5"}, crypt_env(KEY_TEXT, "0"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("plain")) == data.substr(5 * 4096));
}

// Only the first 32 bytes of the key text count; any difference in them
// changes the ciphertext.
TEST_F(CryptStream, KeyIsTheTextsFirst32Bytes)
{
    const std::string in = path("in");
    ASSERT_TRUE(write_file(in, random_bytes(8192, 52)));
    const std::string k32 = "0123456789abcdefghijklmnopqrstuv";
    auto encrypt = [&](const std::string &key) {
        run_result r = qvdd({"if=" + in, "of=" + path("e"), "bs=4096"}, crypt_env(key));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find(key.substr(0, 8)), std::string::npos);
        return read_file(path("e"));
    };
    const bytes a = encrypt(k32 + "first tail");
    EXPECT_TRUE(a == encrypt(k32 + "another tail, longer"));
    EXPECT_TRUE(a == encrypt(k32));
    EXPECT_FALSE(a == encrypt("1" + k32.substr(1)));
    EXPECT_FALSE(a == encrypt(k32.substr(0, 31)));
}

// One step of 1 MiB on one processor, on all of them, and 2048 steps of
// 512 bytes give the same bytes: the pool's split never shows.
TEST_F(CryptStream, OneCpuAndAllCpusAgree)
{
    const std::string in = path("in");
    const bytes data = random_bytes(4 << 20, 53);
    ASSERT_TRUE(write_file(in, data));
    auto encrypt = [&](const char *bs, const char *name) {
        run_result r = qvdd({"if=" + in, "of=" + path(name), std::string("bs=") + bs}, crypt_env(KEY_TEXT));
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(path(name));
    };
    const bytes small = encrypt("512", "small");
    const bytes all = encrypt("1048576", "all");
    bytes one;
    {
        one_cpu pin;
        ASSERT_TRUE(pin.ok());
        one = encrypt("1048576", "one");
    }
    ASSERT_EQ(small.size(), data.size());
    EXPECT_TRUE(all == small);
    EXPECT_TRUE(one == small);
}

// A cipher name the program does not know, or no key: the job stops at
// set-up with status 1 and opens nothing.
TEST_F(CryptStream, SetupErrorsOpenNothing)
{
    const std::string in = path("in"), out = path("out");
    ASSERT_TRUE(write_file(in, random_bytes(4096, 54)));
    struct row {
        std::map<std::string, std::string> env;
        const char *msg;
    } rows[] = {
        {{{"QV_CRYPT_NAME", "des"}, {"QV_CRYPT_KEY", KEY_TEXT}}, "cipher_bs_open [des] failed"},
        {{{"QV_CRYPT_NAME", "AES"}, {"QV_CRYPT_KEY", KEY_TEXT}}, "cipher_bs_open [AES] failed"},
        {{{"QV_CRYPT_NAME", "aes"}}, "QV_CRYPT_KEY"},
        {{{"QV_CRYPT_NAME", "aes"}, {"QV_CRYPT_KEY", ""}}, "QV_CRYPT_KEY"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.msg);
        run_result r = qvdd({"if=" + in, "of=" + out, "bs=4096"}, run_opts{.env = w.env});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(w.msg), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(KEY_TEXT.substr(0, 8)), std::string::npos);
        EXPECT_FALSE(file_exists(out));
    }
}
