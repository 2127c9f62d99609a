// Start-up of a copy of the binary in a folder of its own, beside a log
// configuration "qvdd.ini" that is no text: the load fails at once and the
// job runs as without one.
#include <sys/stat.h>

#include "eng_run.h"

using namespace eng;

namespace {

class CliStart : public scratch {};

}  // namespace

TEST_F(CliStart, IniOfNulBytesFailsAtOnce)
{
    const std::string bin = path("qvdd"), ini = path("qvdd.ini"), in = path("in"), out = path("out");
    std::error_code ec;
    std::filesystem::copy_file(QVDD_BIN, bin, ec);
    ASSERT_FALSE(ec) << ec.message();
    const bytes data = random_bytes(50000, 31);
    ASSERT_TRUE(write_file(in, data));

    struct row {
        const char *name;
        bool zero_device;
        bytes text;
    } rows[] = {
        {"the zero device", true, {}},
        {"a 5000-byte line of NUL bytes", false, "[log]\nlevel = dbg\n" + bytes(5000, '\0') + "\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        unlink(ini.c_str());
        if (r.zero_device) {
            ASSERT_EQ(symlink("/dev/zero", ini.c_str()), 0);
        } else {
            ASSERT_TRUE(write_file(ini, r.text));
        }
        // The logger's debug prints say whether the file loaded.
        run_opts o{.env = {{"QV_LOG_DBG", "1"}}};
        run_result res = run(bin, {"if=" + in, "of=" + out}, o);
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_NE(res.err.find("conf_load [" + ini + "] failed\n"), std::string::npos) << res.err;
        EXPECT_TRUE(read_file(out) == data);
    }
}
