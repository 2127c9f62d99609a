// VMDK outputs end to end: images that qemu-img and libvmdk read equal to
// their source, the refusals (an input of unknown size, seek, a write onto
// a finished image), conv=sync padding, and copies stopped in every way
// (count, SIGINT, SIGKILL, a failed read retried in the run, a failed
// write) and then completed with conv=resume. Faults and slow reads come
// from the preload library.
#include <signal.h>

#include "crypt_oracle.h"
#include "eng_run.h"
#include "need_tool.h"
#include "vmdk_py.h"

using namespace eng;

namespace {

constexpr int64_t GRAIN = 65536;

class VmdkJob : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        QV_NEED_TOOL("qemu-img", "qemu-utils");
        QV_NEED(qv_have_tool("/usr/bin/python3"), "Debian's Python (/usr/bin/python3)", "python3");
    }

    // Random bytes with text stretches (they compress) and zeroed grains.
    bytes source(size_t n, std::initializer_list<size_t> zero_grains = {}, uint32_t seed = 7) const
    {
        bytes b = random_bytes(n, seed);
        for (size_t at = 0; at + 4096 <= n; at += 3 * 4096)
            for (size_t i = 0; i < 4096; i++) b[at + i] = "sector text "[i % 12];
        for (size_t g : zero_grains)
            if (g * GRAIN < n) std::fill(b.begin() + g * GRAIN, b.begin() + std::min<size_t>(n, (g + 1) * GRAIN), '\0');
        return b;
    }

    // The two checks every finished image passes: qemu-img finds no error
    // and reads the source's bytes from it.
    void expect_readable(const std::string &img, const std::string &src)
    {
        run_result c = run("qemu-img", {"check", "-f", "vmdk", img});
        EXPECT_EQ(c.status, 0) << c.out << c.err;
        EXPECT_NE(c.out.find("No errors were found on the image."), std::string::npos) << c.out << c.err;
        run_result m = run("qemu-img", {"compare", "-f", "raw", "-F", "vmdk", src, img});
        EXPECT_EQ(m.status, 0) << m.out << m.err;
        EXPECT_NE(m.out.find("Images are identical."), std::string::npos) << m.out << m.err;
    }

    vmdk_py_info layout(const std::string &img) const { return vmdk_py_read(dir, img); }

    // Every grain below the header's resume offset has its record: the
    // resume state never covers a grain that was not written.
    void expect_resume_state(const std::string &img, int64_t resume)
    {
        vmdk_py_info i = layout(img);
        ASSERT_TRUE(i.ok) << i.text;
        EXPECT_EQ(i.str("magic"), "kdmv");
        EXPECT_EQ(i.num("resume"), static_cast<uint64_t>(resume));
        EXPECT_TRUE(i.problems.empty()) << i.text;
        for (int64_t g = 0; g < resume / GRAIN; g++) EXPECT_NE(i.entries.at(static_cast<size_t>(g)), 0u) << "grain " << g;
    }

    run_opts slow(const std::string &in, int delay_us) const
    {
        run_opts o;
        o.faultinj = true;
        o.env = {{"QV_FI_PATH", in}, {"QV_FI_DELAY_US", std::to_string(delay_us)}};
        return o;
    }

    // Waits until the file has grown past n bytes while the job runs.
    static bool wait_size(job &j, const std::string &file, int64_t n)
    {
        for (int i = 0; i < 6000; i++) {
            if (file_size(file) > n) return true;
            if (!j.alive()) return false;
            usleep(10000);
        }
        return false;
    }
};

// The value after a label of vmdkinfo's output, blanks around it dropped.
std::string info_value(const std::string &out, const std::string &label)
{
    size_t at = out.find(label);
    if (at == std::string::npos) return "<no " + label + ">";
    size_t from = out.find_first_not_of(" \t", at + label.size());
    size_t end = out.find('\n', from);
    std::string v = out.substr(from, end == std::string::npos ? std::string::npos : end - from);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    return v;
}

std::string lower(std::string s)
{
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// A table of sizes (a short grain, one grain, one byte over, two grain
// tables, zero grains inside, all zeros) at deflate levels 0 and 6, each
// image read by qemu-img (check, compare, convert), vmdkinfo and pyvmdk.
TEST_F(VmdkJob, ImagesThatReadersRead)
{
    QV_NEED_TOOL("vmdkinfo", "libvmdk-utils");
    QV_NEED_PY("pyvmdk", "python3-libvmdk");
    struct row {
        size_t size;
        std::vector<size_t> zero_grains;
        bool all_zero;
    } rows[] = {
        {1000, {}, false},          {65536, {}, false},
        {65537, {}, false},         {513 * 65536 + 777, {2, 300, 301}, false},
        {9 * 65536 + 100, {2, 3, 4}, false}, {200000, {}, true},
    };
    const std::string py = path("read.py");
    ASSERT_TRUE(write_file(py, "import pyvmdk, sys\nh = pyvmdk.handle()\nh.open(sys.argv[1])\n"
                               "h.open_extent_data_files()\nn = h.get_media_size()\n"
                               "open(sys.argv[2], 'wb').write(h.read_buffer(n))\nprint(n)\n"));
    for (const row &r : rows) {
        bytes data = r.all_zero ? bytes(r.size, '\0') : source(r.size);
        for (size_t g : r.zero_grains) std::fill(data.begin() + g * GRAIN, data.begin() + (g + 1) * GRAIN, '\0');
        const std::string src = path("src" + std::to_string(r.size));
        ASSERT_TRUE(write_file(src, data));
        const uint64_t capacity = (r.size + 511) / 512;
        for (const char *level : {"", "?pack_level=6"}) {
            SCOPED_TRACE(std::to_string(r.size) + level);
            const std::string img = path("img" + std::to_string(r.size) + (*level ? "_6" : "_0") + ".vmdk");
            run_result q = qvdd({"if=" + src, "of=" + img + level, "bs=1M"});
            ASSERT_EQ(q.status, 0) << q.err;
            EXPECT_NE(q.err.find("out type=[vmdk2]"), std::string::npos) << q.err;
            EXPECT_EQ(summary_head(q.err).substr(0, std::to_string(r.size).size() + 6), std::to_string(r.size) + " bytes");
            expect_readable(img, src);

            const std::string raw = path("out.raw");
            run_result cv = run("qemu-img", {"convert", "-f", "vmdk", "-O", "raw", img, raw});
            ASSERT_EQ(cv.status, 0) << cv.err;
            EXPECT_EQ(file_size(raw), static_cast<int64_t>(capacity * 512));
            run_result cm = run("cmp", {"-n", std::to_string(r.size), src, raw});
            EXPECT_EQ(cm.status, 0) << cm.out << cm.err;

            run_result vi = run("vmdkinfo", {img});
            EXPECT_EQ(vi.status, 0) << vi.out << vi.err;
            // label and value are apart by tabs
            EXPECT_EQ(info_value(vi.out, "Disk type:"), "Stream optimized") << vi.out;
            EXPECT_NE(info_value(vi.out, "Media size:").find("(" + std::to_string(capacity * 512) + " bytes)"),
                      std::string::npos)
                << vi.out;

            const std::string got = path("py.raw");
            run_result pr = run("/usr/bin/python3", {py, img, got});
            EXPECT_EQ(pr.status, 0) << pr.err;
            bytes want = data;
            want.resize(capacity * 512, '\0');
            EXPECT_TRUE(read_file(got) == want);
            // no pack_level: stored deflate blocks
            vmdk_py_info i = layout(img);
            if (!r.all_zero) {
                EXPECT_EQ(i.str("zheads"), *level ? "789c" : "7801") << i.text;
            }
        }
    }
}

// What cannot be written as an image: an input of unknown size, a level
// zlib does not have, a seek (with or without notrunc); none of them
// leaves zeros where data was.
TEST_F(VmdkJob, RefusedJobs)
{
    bytes data = source(300000);
    const std::string src = path("src"), img = path("x.vmdk");
    ASSERT_TRUE(write_file(src, data));

    run_opts piped;
    piped.stdin_path = src;
    piped.pipe_stdin = true;
    run_result r = qvdd({"of=" + img, "bs=64k"}, piped);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("open [" + img + "] error: Only supports read-only"), std::string::npos) << r.err;

    r = qvdd({"if=" + src, "of=" + img + "?pack_level=12", "bs=64k"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("error: pack_level=12"), std::string::npos) << r.err;

    struct seek_row {
        std::vector<std::string> args;
        std::string err;
    } seeks[] = {
        {{"seek=2"}, "truncate [" + img + "] error: Not supported."},
        {{"conv=notrunc", "seek=2"},
         "writing '" + img + "' offset=131072 len=65536 eno=-2 error: Only supports tail write data"},
    };
    for (const seek_row &s : seeks) {
        SCOPED_TRACE(s.err);
        unlink(img.c_str());
        std::vector<std::string> a{"if=" + src, "of=" + img, "bs=64k"};
        a.insert(a.end(), s.args.begin(), s.args.end());
        r = qvdd(a);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(s.err), std::string::npos) << r.err;
        vmdk_py_info i = layout(img);
        EXPECT_EQ(i.str("magic"), "kdmv") << i.text;
        EXPECT_EQ(i.num("resume"), 0u);
        EXPECT_EQ(i.num("records"), 0u);
    }
}

// conv=sync pads the last block past the input's end: the image ends with
// the input, the padding has no room there, and the job succeeds.
TEST_F(VmdkJob, SyncPaddingPastTheEnd)
{
    bytes data = source(100000);
    const std::string src = path("src"), img = path("p.vmdk");
    ASSERT_TRUE(write_file(src, data));
    for (const char *bs : {"bs=65536", "ibs=30000 obs=65536"}) {
        SCOPED_TRACE(bs);
        unlink(img.c_str());
        std::vector<std::string> a{"if=" + src, "of=" + img, "conv=sync"};
        for (auto &w : split_words(bs)) a.push_back(w);
        run_result r = qvdd(a);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("len!=rlen"), std::string::npos) << r.err;
        EXPECT_EQ(layout(img).str("magic"), "KDMV");
        expect_readable(img, src);
    }
}

// Copies cut by count= at a few points (inside and on grains, sizes that
// are no whole number of sectors) leave an unfinished image at the last
// whole grain; conv=resume goes on at exactly that size and completes it;
// once more it has nothing to copy. A write onto the finished image is
// refused and changes no byte.
TEST_F(VmdkJob, CountThenResume)
{
    struct row {
        size_t size;
        const char *bs;
        int count;
    } rows[] = {
        {700000, "bs=100k", 1}, {700000, "bs=100k", 3}, {700000, "bs=64k", 4},
        {1000, "bs=512", 1},     {65537, "bs=4k", 16},  {65537, "bs=4k", 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + " " + r.bs + " count=" + std::to_string(r.count));
        bytes data = source(r.size);
        const std::string src = path("src"), img = path("c.vmdk");
        const std::string of = "of=" + img + "?pack_level=6";
        ASSERT_TRUE(write_file(src, data));
        unlink(img.c_str());
        run_result q = qvdd({"if=" + src, of, r.bs, "count=" + std::to_string(r.count)});
        ASSERT_EQ(q.status, 0) << q.err;
        int64_t bs = std::stoll(std::string(r.bs).substr(3)) * (strchr(r.bs, 'k') ? 1024 : 1);
        int64_t resume = std::min<int64_t>(bs * r.count, static_cast<int64_t>(r.size)) / GRAIN * GRAIN;
        expect_resume_state(img, resume);

        q = qvdd({"if=" + src, of, r.bs, "conv=resume"});
        ASSERT_EQ(q.status, 0) << q.err;
        EXPECT_NE(q.err.find("out type=[vmdk2] size: " + std::to_string(resume) + " "), std::string::npos) << q.err;
        EXPECT_NE(q.err.find("offset: " + std::to_string(resume) + " "), std::string::npos) << q.err;
        expect_readable(img, src);

        q = qvdd({"if=" + src, of, r.bs, "conv=resume"});
        EXPECT_EQ(q.status, 7) << q.err;
        EXPECT_NE(q.err.find("error: no data to copy"), std::string::npos) << q.err;

        const bytes before = read_file(img);
        q = qvdd({"if=" + src, "of=" + img, r.bs, "conv=notrunc"});
        EXPECT_EQ(q.status, 1) << q.err;
        EXPECT_NE(q.err.find("offset=0 len="), std::string::npos) << q.err;
        EXPECT_NE(q.err.find("error: Only supports tail write data"), std::string::npos) << q.err;
        EXPECT_TRUE(read_file(img) == before) << "a finished image is never changed";
    }
}

// A counted resume goes on at the image's size, inside a step of the
// count, and its bytes end where the count's steps end.
TEST_F(VmdkJob, CountedResumeGoesOnAtTheImagesSize)
{
    bytes data = source(1000000);
    const std::string src = path("src"), img = path("n.vmdk");
    ASSERT_TRUE(write_file(src, data));
    run_result q = qvdd({"if=" + src, "of=" + img, "bs=100k", "count=3"});
    ASSERT_EQ(q.status, 0) << q.err;
    expect_resume_state(img, 4 * GRAIN);
    q = qvdd({"if=" + src, "of=" + img, "bs=100k", "count=5", "conv=resume"});
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_NE(q.err.find("offset: 262144 "), std::string::npos) << q.err;
    EXPECT_EQ(summary_head(q.err), "249856 bytes (244.0K) copied") << q.err;
    expect_resume_state(img, 7 * GRAIN);  // 512000 bytes taken
    q = qvdd({"if=" + src, "of=" + img, "bs=100k", "count=5", "conv=resume"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(summary_head(q.err), "53248 bytes (52.0K) copied") << q.err;
    q = qvdd({"if=" + src, "of=" + img, "bs=100k", "conv=resume"});
    ASSERT_EQ(q.status, 0) << q.err;
    expect_readable(img, src);
}

// Under the engine's stream cipher a counted resume goes on at the image's
// size as well, also where a step is no multiple of the cipher's 512-byte
// unit, and so does a retry inside such a run: the finished image holds
// the ciphertext of one uninterrupted pass (checked against OpenSSL), and
// resuming it, with a count or without, finds nothing to copy.
TEST_F(VmdkJob, CipherResumeGoesOnAtTheImagesSize)
{
    CRYPT_NEED_ORACLE();
    const std::string key = "vmdk resume key";
    const run_opts crypt{.env = {{"QV_CRYPT_NAME", "aes"}, {"QV_CRYPT_KEY", key}}};
    const bytes data = source(700000);  // ends inside a unit
    const std::string src = path("src"), ct = path("ct"), img = path("e.vmdk");
    ASSERT_TRUE(write_file(src, data));
    ASSERT_EQ(qvdd({"if=" + src, "of=" + ct, "bs=1M"}, crypt).status, 0);
    bytes key32 = key;
    key32.resize(32, '\0');
    ASSERT_TRUE(crypt_oracle::decrypt(key32, read_file(ct), 0, 512) == data);

    struct row {
        int64_t bs;
        int first, second;  // counts of the whole job
        int64_t fault_at;   // a read that times out once in the second run, or -1
    } rows[] = {{102400, 3, 5, -1}, {1000, 70, 200, -1}, {3000, 66, 100, 290000}};
    for (const row &r : rows) {
        SCOPED_TRACE("bs=" + std::to_string(r.bs));
        unlink(img.c_str());
        const std::vector<std::string> args{"if=" + src, "of=" + img, "bs=" + std::to_string(r.bs)};
        auto with = [&](std::initializer_list<std::string> more) {
            std::vector<std::string> a = args;
            a.insert(a.end(), more);
            return a;
        };
        run_result q = qvdd(with({"count=" + std::to_string(r.first)}), crypt);
        ASSERT_EQ(q.status, 0) << q.err;
        const int64_t at = r.bs * r.first / GRAIN * GRAIN, end = r.bs * r.second;
        expect_resume_state(img, at);

        run_opts o = crypt;
        if (r.fault_at >= 0) {
            o.faultinj = true;
            o.env.insert({{"QV_FI_PATH", src},
                          {"QV_FI_RANGES", std::to_string(r.fault_at) + "-" + std::to_string(r.fault_at + 1)},
                          {"QV_FI_ERRNO", std::to_string(ETIMEDOUT)},
                          {"QV_FI_COUNT", "1"}});
        }
        q = qvdd(with({"count=" + std::to_string(r.second), "conv=resume", "retry_delay_seconds=1"}), o);
        ASSERT_EQ(q.status, 0) << q.err;
        EXPECT_EQ(q.err.find("Only supports tail write data"), std::string::npos) << q.err;
        EXPECT_NE(q.err.find("offset: " + std::to_string(at) + " "), std::string::npos) << q.err;
        EXPECT_EQ(q.err.find("error: Timeout.") != std::string::npos, r.fault_at >= 0) << q.err;
        EXPECT_EQ(summary_head(q.err).substr(0, std::to_string(end - at).size() + 6),
                  std::to_string(end - at) + " bytes")
            << q.err;
        expect_resume_state(img, end / GRAIN * GRAIN);

        q = qvdd(with({"conv=resume"}), crypt);
        ASSERT_EQ(q.status, 0) << q.err;
        EXPECT_NE(q.err.find("offset: " + std::to_string(end / GRAIN * GRAIN) + " "), std::string::npos) << q.err;
        expect_readable(img, ct);

        for (const char *count : {"count=1000", "count=1"}) {
            q = qvdd(with({"conv=resume", count}), crypt);
            EXPECT_EQ(q.status, 7) << count << "\n" << q.err;
            EXPECT_NE(q.err.find("error: no data to copy"), std::string::npos) << q.err;
        }
        q = qvdd(with({"conv=resume"}), crypt);
        EXPECT_EQ(q.status, 7) << q.err;
    }
}

// SIGINT stops a slowed copy (8) at a whole step; SIGKILL then hits the
// resumed run, which leaves the image as its last close did; a third run
// completes it.
TEST_F(VmdkJob, StopAndKillThenResume)
{
    bytes data = source(4 << 20, {10, 11});
    const std::string src = path("src"), img = path("s.vmdk");
    ASSERT_TRUE(write_file(src, data));
    const std::vector<std::string> args{"if=" + src, "of=" + img + "?pack_level=6", "bs=64k"};

    job j;
    ASSERT_TRUE(start(j, QVDD_BIN, args, slow(src, 20000)));
    ASSERT_TRUE(wait_size(j, img, 20 * 512 + 300000)) << j.err_text();
    kill(j.pid, SIGINT);
    ASSERT_TRUE(j.wait());
    EXPECT_EQ(j.status, 8) << j.err_text();
    vmdk_py_info i = layout(img);
    const int64_t stopped = static_cast<int64_t>(i.num("resume"));
    EXPECT_GT(stopped, 0);
    expect_resume_state(img, stopped);

    std::vector<std::string> resume = args;
    resume.push_back("conv=resume");
    const int64_t grown = file_size(img);
    job k;
    ASSERT_TRUE(start(k, QVDD_BIN, resume, slow(src, 20000)));
    ASSERT_TRUE(wait_size(k, img, grown + 200000)) << k.err_text();
    kill(k.pid, SIGKILL);
    ASSERT_TRUE(k.wait());
    expect_resume_state(img, stopped);

    run_result r = qvdd(resume);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("offset: " + std::to_string(stopped) + " "), std::string::npos) << r.err;
    expect_readable(img, src);
}

// A writer killed in its first run never wrote a header: conv=resume
// refuses the image with a clear message, and a run without it starts
// the image again.
TEST_F(VmdkJob, KilledInTheFirstRun)
{
    bytes data = source(2 << 20);
    const std::string src = path("src"), img = path("k.vmdk");
    ASSERT_TRUE(write_file(src, data));
    job j;
    ASSERT_TRUE(start(j, QVDD_BIN, {"if=" + src, "of=" + img, "bs=64k"}, slow(src, 20000)));
    // past the header, descriptor and tables: records are in the file
    ASSERT_TRUE(wait_size(j, img, 30 * 512 + 2 * GRAIN)) << j.err_text();
    kill(j.pid, SIGKILL);
    ASSERT_TRUE(j.wait());

    run_result r = qvdd({"if=" + src, "of=" + img, "bs=64k", "conv=resume"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("open [" + img + "] error: Invalid file head data."), std::string::npos) << r.err;
    EXPECT_NE(lower(r.err).find("neither kdmv nor kdmv"), std::string::npos) << r.err;

    r = qvdd({"if=" + src, "of=" + img, "bs=64k"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_readable(img, src);
}

// A read that fails once (a time-out) inside a grain: the engine closes
// and re-opens both devices and goes on where the image stands, below or
// above its own last whole step, with no refused write and no gap.
TEST_F(VmdkJob, RetryGoesOnWhereTheImageStands)
{
    bytes data = source(3 << 20, {7, 30});
    const std::string src = path("src"), img = path("r.vmdk");
    ASSERT_TRUE(write_file(src, data));
    for (const char *bs : {"bs=100k", "bs=4k", "ibs=100k obs=64k", "bs=1M"}) {
        SCOPED_TRACE(bs);
        unlink(img.c_str());
        std::vector<std::string> a{"if=" + src, "of=" + img + "?pack_level=6", "retry_delay_seconds=1"};
        for (auto &w : split_words(bs)) a.push_back(w);
        run_opts o;
        o.faultinj = true;
        o.env = {{"QV_FI_PATH", src}, {"QV_FI_RANGES", "1300000-1300001"}, {"QV_FI_ERRNO", std::to_string(ETIMEDOUT)},
                 {"QV_FI_COUNT", "1"}};
        run_result r = qvdd(a, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("error: Timeout."), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Only supports tail write data"), std::string::npos) << r.err;
        EXPECT_EQ(summary_head(r.err), "3145728 bytes (3.0M) copied") << r.err;
        expect_readable(img, src);
    }
}

// A failed record write (a full disk) in the middle of a 1 MiB call ends
// the job; the grains before it stay, the failed one is written again by
// the close or, when the close fails too, by the resume, which completes
// the image.
TEST_F(VmdkJob, FailedWriteThenResume)
{
    bytes data = random_bytes(3 << 20, 5);
    const std::string src = path("src"), img = path("w.vmdk");
    ASSERT_TRUE(write_file(src, data));
    // Level 0 on random bytes: the same records in the same places every run.
    ASSERT_EQ(qvdd({"if=" + src, "of=" + img, "bs=1M"}).status, 0);
    vmdk_py_info dry = layout(img);
    ASSERT_TRUE(dry.ok) << dry.text;
    const uint64_t at = dry.entries.at(5) * 512 + 1000;
    struct row {
        int fails;
        int64_t resume;
        bool close_fails;
    } rows[] = {{1, 6 * GRAIN, false}, {2, 5 * GRAIN, true}};
    for (const row &c : rows) {
        SCOPED_TRACE(c.fails);
        unlink(img.c_str());
        run_opts o;
        o.faultinj = true;
        o.env = {{"QV_FI_PATH", img}, {"QV_FI_OPS", "write"}, {"QV_FI_ERRNO", std::to_string(ENOSPC)},
                 {"QV_FI_COUNT", std::to_string(c.fails)},
                 {"QV_FI_RANGES", std::to_string(at) + "-" + std::to_string(at + 1)}};
        run_result r = qvdd({"if=" + src, "of=" + img, "bs=1M"}, o);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("writing '" + img + "' offset=0 len=1048576 eno=-152 error: Disk is full."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("close file " + img + " error") != std::string::npos, c.close_fails) << r.err;
        expect_resume_state(img, c.resume);

        r = qvdd({"if=" + src, "of=" + img, "bs=1M", "conv=resume"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("offset: " + std::to_string(c.resume) + " "), std::string::npos) << r.err;
        expect_readable(img, src);
    }
}
