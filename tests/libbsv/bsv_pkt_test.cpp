// The log record, the telemetry hook's routing and the "bsv" packets,
// each read back by the independent decoder (crcmod for the CRC-8,
// python3-cryptography's ARC4 for the cipher).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bsv.h"
#include "bsv_oracle.h"
#include "need_tool.h"

namespace {

// The cipher key goes to the code as bytes and to the oracle as hex text, so k_key and k_key_hex
// must spell the same 16 bytes; changing one alone makes the decoder read noise from enciphered
// packets.
const uint8_t k_key[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                           0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const char k_key_hex[] = "1032547698badcfe0123456789abcdef";

// The program's identity as the platform start would have filled it.
void fill_identity(const char *host)
{
    // These values come back in PacketLayoutAndCrc: the name is looked up as application id 11,
    // machine_id is read as sid, uptime as bid and start_time as stime. A change here needs the
    // same change there.
    g_app.app_name = "qvdd";
    g_app.app_ver_num = 0x01070700u;
    g_app.machine_id = 0x02fc00000001ull;
    g_app.uptime = 123456;
    g_app.start_time = 1700000000;
    g_app.os_id = 3;
    g_app.arch_id = 1;
    // snprintf cuts a name that is too long and still ends it with a zero byte. An empty name
    // stays empty here; it is the packet builder that replaces it by "none".
    snprintf(g_app.hostname, sizeof g_app.hostname, "%s", host);
}

// The identity, the hooks, the cipher switch and the type registry are process-wide, so SetUp
// gives known values and TearDown takes the switch, the hooks and the registrations back before
// the next test.
class BsvPkt : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pl_init(); }
    void SetUp() override
    {
        bsv_exit();  // the application id is looked up again at registration
        fill_identity("buildhost");
        bsv_set_udps(0);
        // The thread's name goes into the log records as tid_name and adds to their length, so a
        // test that works out a length reads the name back through label().
        os_thread_name_set("bsvtest");
    }
    void TearDown() override
    {
        bsv_set_udps(0);
        // TearDown runs even when an ASSERT ended the test early. A hook left behind would keep
        // handing the log lines of later tests to the vectors of hook_rec.
        bsv_set_udp_hook(NULL, NULL);
        bsv_set_pcap_hook(NULL, NULL);
        bsv_exit();
    }
    std::string label()
    {
        char buf[OS_THREAD_NAME_SIZE];
        return os_thread_name_get(buf, sizeof buf);
    }
};

TEST(BsvRc4, KnownAnswerAndTheOracle)
{
    // RFC 6229, 128-bit key 0x0102...10, keystream from offset 0
    uint8_t key[16];
    for (int i = 0; i < 16; i++) key[i] = (uint8_t)(i + 1);
    rc4_state st;
    rc4_schedule_key(&st, key, sizeof key);
    // XOR with zeros leaves the keystream itself in the buffer, so the result can be compared with
    // the published bytes directly.
    uint8_t ks[16] = {0};
    rc4_stream_xor(&st, ks, ks, sizeof ks);  // in place
    EXPECT_EQ(bsv_hex(ks, 8), "9ac7cc9a609d1ef7");
    EXPECT_EQ(bsv_hex(ks + 8, 8), "b2932899cde41b97");

    QV_NEED_BSV_ORACLE();
    for (size_t klen : {5, 16, 32}) {  // the lengths the oracle takes
        SCOPED_TRACE(klen);
        std::string k(klen, 0), data(600, 0);
        // The patterns wrap at a byte: for i = 7 the key sum is 270 and 14 is stored.
        for (size_t i = 0; i < klen; i++) k[i] = (char)(i * 37 + 11);
        for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + 3);
        // Scheduling again puts the state back to keystream offset 0. Without it each key length
        // would go on from where the last one stopped and differ from the oracle, which starts
        // afresh.
        rc4_schedule_key(&st, (const uint8_t *)k.data(), klen);
        std::string out(data.size(), 0);
        // two calls continue one keystream
        rc4_stream_xor(&st, (const uint8_t *)data.data(), (uint8_t *)out.data(), 100);
        // The position is kept in st, so this call must take up at byte 100 of both buffers. If it
        // restarted, the first 100 bytes would still match the oracle's single run over 600 and
        // the rest would not.
        rc4_stream_xor(&st, (const uint8_t *)data.data() + 100, (uint8_t *)out.data() + 100, 500);
        EXPECT_EQ(bsv_hex(out.data(), out.size()), bsv_rc4_oracle(bsv_hex(k.data(), klen), bsv_hex(data.data(), data.size())));
    }
}

TEST_F(BsvPkt, LogRecordFieldsAndCuts)
{
    QV_NEED_BSV_ORACLE();
    // Rows with len 0 get their expected length from the strings. The two rows with a fixed len
    // fill the record to its limit, and their want_msg is not compared.
    struct row {
        const char *name;
        int level;
        std::string tag, file, func, msg;
        int line;
        size_t len;             // expected record length (0: from the strings)
        std::string want_file;  // as recorded
        std::string want_msg;   // as recorded
        int strings;
    };
    std::string big(2000, 'm');
    std::string huge_tag(1500, 't');
    const std::vector<row> rows = {
        {"plain", 6, "dd_a", "/src/lib/dd.cpp", "dd_work", "copy started\n", 42, 0, "/src/lib/dd.cpp",
         "copy started\n", 6},
        {"build prefix dropped", 3, "block2", "d:\\work\\qvs\\src\\bd.cpp", "bd_open", "x", 7, 0, "src\\bd.cpp",
         "x", 6},
        {"empty texts", 8, "", "", "", "", 0, 0, "", "", 6},
        // the message that does not fit is cut and ends in a zero byte
        {"long message", 4, "tag", "f.c", "fn", big, 1, 1470, "f.c", "", 6},
        // a string that does not fit leaves out all after it
        {"long tag", 4, huge_tag, "f.c", "fn", "m", 1, 1470, "", "", 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        uint8_t rec[BSV_LOG_REC_MAX];
        struct timespec before;
        os_realtime(&before);
        // The extra bit lies above the low byte and must not show in the record, whose level is
        // one byte: 6 | 0x400 is 0x406 and is recorded as 6.
        int n = bsv_log_rec_build(rec, r.level | 0x400, r.tag.c_str(), r.file.c_str(), r.line, r.func.c_str(),
                                  r.msg.c_str());
        std::string lbl = label();
        // The fixed fields take 8 + 4 + 4 + 4 + 1 = 21 bytes and the six strings add a zero byte
        // each. For "plain" with the label "bsvtest" that is 21 + 4 + 7 + 15 + 2 + 7 + 13 + 6 =
        // 75.
        size_t want = r.len ? r.len
                            : 21 + r.tag.size() + lbl.size() + r.want_file.size() + std::to_string(r.line).size() +
                                  r.func.size() + r.want_msg.size() + 6;
        ASSERT_EQ(n, (int)want);
        std::vector<bsv_fields> d = bsv_decode("record " + bsv_hex(rec, (size_t)n));
        ASSERT_EQ(d.size(), 1u);
        bsv_fields &f = d[0];
        // The clock may pass into the next second between the two readings, so a difference of 1
        // is accepted.
        EXPECT_LE(std::stoll(f["sec"]) - before.tv_sec, 1);
        EXPECT_LT(std::stoll(f["usec"]), 1000000);
        EXPECT_EQ(f["pid"], std::to_string(getpid()));
        EXPECT_EQ(f["tid"], std::to_string(os_gettid()));
        EXPECT_EQ(f["level"], std::to_string(r.level));
        EXPECT_EQ(f["strings_count"], std::to_string(r.strings));
        EXPECT_EQ(f["trailing"], "0");
        // The decoder adds these keys only for a text without its zero byte; count() asks for them
        // without creating them as [] would.
        EXPECT_EQ(f.count("msg_unterminated") + f.count("tag_unterminated"), 0u);
        if (r.strings == 6) {
            EXPECT_EQ(f["tag"], bsv_esc(r.tag));
            EXPECT_EQ(f["tid_name"], bsv_esc(lbl));
            EXPECT_EQ(f["file"], bsv_esc(r.want_file));
            EXPECT_EQ(f["line"], std::to_string(r.line));
            EXPECT_EQ(f["func"], r.func);
            if (r.len == 0) EXPECT_EQ(f["msg"], bsv_esc(r.want_msg));
            else {
                // A full record of 1470 bytes leaves 1449 for the strings. With the label
                // "bsvtest" the five before the message take 4 + 8 + 4 + 2 + 3 = 21, so 1449 - 21
                // - 1 = 1427 characters of the message remain.
                size_t before_msg = (r.tag.size() + 1) + (lbl.size() + 1) + (r.want_file.size() + 1) +
                                    (std::to_string(r.line).size() + 1) + (r.func.size() + 1);
                EXPECT_EQ(f["msg"], std::string(1449 - before_msg - 1, 'm'));
            }
        } else {
            // The tag alone takes all 1449 bytes: 1448 characters and the zero byte. Nothing is
            // left for the other five strings, hence a count of 1.
            EXPECT_EQ(f["tag"], std::string(1448, 't'));
        }
    }
}

// What the two hooks received.
struct hook_rec {
    // The hooks are plain functions, so what they receive is kept in static vectors. The address
    // of each vector doubles as the sink given at registration, which lets a hook check that it
    // got its own.
    static std::vector<std::pair<uint32_t, std::string>> udp, pcap;
    static int on_udp(uint32_t level, const void *data, size_t len, void *sink)
    {
        EXPECT_EQ(sink, (void *)&udp);
        // The bytes are copied with their length, because a record holds zero bytes and is
        // examined only after the log call has returned.
        udp.emplace_back(level, std::string((const char *)data, len));
        return 0;
    }
    static int on_pcap(uint32_t level, const void *data, size_t len, void *sink)
    {
        EXPECT_EQ(sink, (void *)&pcap);
        pcap.emplace_back(level, std::string((const char *)data, len));
        return 0;
    }
};
std::vector<std::pair<uint32_t, std::string>> hook_rec::udp, hook_rec::pcap;

TEST_F(BsvPkt, HookSendsPacketsOnlyForTelemetryMessagesAndEveryRecordToThePcapLog)
{
    QV_NEED_BSV_ORACLE();
    hook_rec::udp.clear();
    hook_rec::pcap.clear();
    bsv_set_udp_hook(hook_rec::on_udp, &hook_rec::udp);
    bsv_set_pcap_hook(hook_rec::on_pcap, &hook_rec::pcap);
    // Registering the hooks is what puts the telemetry function into the log's hook pointer;
    // without it no line below would reach either vector.
    ASSERT_EQ(bsv_log_hook, &bsv_log_hook_imp);
    log2_inst *inst = log2_new();
    log2_ioctl(inst, LOG2_IOCTL_CONSOLE_ON, LOG2_NUM(0), 0);
    struct row {
        uint32_t level;
        const char *tag;
        const char *msg;
        bool udp, pcap;
    };
    // The telemetry bits decide only about the packet. The tags "net" and "bsv" keep a line from
    // both hooks whatever its bits, and so does a level above the instance's limit.
    const row rows[] = {
        {LOG2_INFO, "dd_a", "plain info", false, true},
        {LOG2_INFO | LOG2_BSV, "dd_a", "also telemetry", true, true},
        {LOG2_WARN | LOG2_BSV_ONLY, "tag", "telemetry only", true, true},
        {LOG2_ERR | LOG2_BSV, "net", "the network's own", false, false},
        {LOG2_ERR | LOG2_BSV, "bsv", "the telemetry's own", false, false},
        {LOG2_VERB | LOG2_BSV, "dd_a", "above the level", false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.msg);
        hook_rec::udp.clear();
        hook_rec::pcap.clear();
        log2_printf(inst, r.level, r.tag, "t.cpp", 9, "fn", "%s", r.msg);
        // The counts are asserted, not just expected, because element 0 is read below. Each row
        // with udp also has pcap, so the comparison of packet and record finds both.
        ASSERT_EQ(hook_rec::udp.size(), r.udp ? 1u : 0u);
        ASSERT_EQ(hook_rec::pcap.size(), r.pcap ? 1u : 0u);
        if (r.pcap) {
            // The hook is given the level with its telemetry bits, while the record keeps the low
            // byte only.
            EXPECT_EQ(hook_rec::pcap[0].first, r.level);
            auto d = bsv_decode("record " + bsv_hex(hook_rec::pcap[0].second.data(), hook_rec::pcap[0].second.size()));
            ASSERT_EQ(d.size(), 1u);
            EXPECT_EQ(d[0]["msg"], r.msg);
            EXPECT_EQ(d[0]["level"], std::to_string(r.level & 0xff));
        }
        if (r.udp) {
            auto d = bsv_decode("packet " + bsv_hex(hook_rec::udp[0].second.data(), hook_rec::udp[0].second.size()));
            ASSERT_EQ(d.size(), 1u);
            EXPECT_EQ(d[0]["rec_msg"], r.msg);
            EXPECT_EQ(d[0]["crc_ok"], "1");
            // the packet carries the record the pcap log got
            EXPECT_EQ(hook_rec::udp[0].second.substr(42 + 10, hook_rec::pcap[0].second.size()), hook_rec::pcap[0].second);
        }
    }
    // a sink that closes clears only its own registration
    bsv_set_udp_hook(NULL, &hook_rec::pcap);
    hook_rec::udp.clear();
    log2_printf(inst, LOG2_INFO | LOG2_BSV, "dd_a", "t.cpp", 9, "fn", "still registered");
    EXPECT_EQ(hook_rec::udp.size(), 1u);
    // Here the sink matches the registered one and the hook goes. The pcap hook is then removed
    // with a NULL sink, which clears it although it was registered with another.
    bsv_set_udp_hook(NULL, &hook_rec::udp);
    bsv_set_pcap_hook(NULL, NULL);
    hook_rec::udp.clear();
    hook_rec::pcap.clear();
    log2_printf(inst, LOG2_INFO | LOG2_BSV, "dd_a", "t.cpp", 9, "fn", "nobody listens");
    EXPECT_TRUE(hook_rec::udp.empty());
    EXPECT_TRUE(hook_rec::pcap.empty());
    log2_exit(inst);
}

TEST_F(BsvPkt, PacketLayoutAndCrc)
{
    QV_NEED_BSV_ORACLE();
    for (const char *host : {"buildhost", ""}) {
        SCOPED_TRACE(host);
        fill_identity(host);
        uint8_t rec[BSV_LOG_REC_MAX];
        int n = bsv_log_rec_build(rec, LOG2_INFO, "dd_a", "e.cpp", 3, "dd_work", "in=[a] out=[b]\n");
        ASSERT_GT(n, 0);
        uint8_t pkt[BSV_PKT_MAX];
        int m = bsv_net_pkt_build(pkt, 0, rec, (size_t)n);
        std::string want_host = *host ? host : "none";
        // The last byte is the CRC. With "buildhost" the packet is 42 + 10 + n + 1 = n + 53 bytes
        // long, with the substitute "none" it is n + 48.
        ASSERT_EQ(m, 42 + (int)want_host.size() + 1 + n + 1);
        auto d = bsv_decode("packet " + bsv_hex(pkt, (size_t)m));
        ASSERT_EQ(d.size(), 1u);
        bsv_fields &f = d[0];
        EXPECT_EQ(f["magic"], "bsv");
        EXPECT_EQ(f["flags"], "2");
        // The length field counts the whole packet, its CRC byte included.
        EXPECT_EQ(f["length"], std::to_string(m));
        EXPECT_EQ(f["pkt_type"], "5");
        EXPECT_EQ(f["sid"], std::to_string(0x02fc00000001ull));
        EXPECT_EQ(f["bid"], "123456");
        EXPECT_EQ(f["stime"], "1700000000");
        EXPECT_EQ(f["ver_id"], "0x01070700");
        EXPECT_EQ(f["app_id"], "11");
        EXPECT_EQ(f["os_id"], "3");
        EXPECT_EQ(f["arch_id"], "1");
        EXPECT_EQ(f["type_id"], "1");
        EXPECT_EQ(f["hostname"], want_host);
        EXPECT_EQ(f["crc_ok"], "1");
        EXPECT_EQ(f["rec_len"], std::to_string(n));
        EXPECT_EQ(f["rec_msg"], "in=[a] out=[b]\\n");
        EXPECT_EQ(f["rec_level"], "6");
        // a flipped bit anywhere after the magic breaks the CRC
        pkt[50] ^= 0x10;
        // Byte 50 is the last letter of "buildhost" in the first round and, behind the shorter
        // "none", the fourth byte of the record in the second.
        EXPECT_EQ(bsv_decode("packet " + bsv_hex(pkt, (size_t)m))[0]["crc_ok"], "0");
    }
}

TEST_F(BsvPkt, PacketsThatDoNotFitAreRefused)
{
    fill_identity("h");  // "h" and its zero byte: 2 bytes
    uint8_t pkt[BSV_PKT_MAX];
    // host name and record together may take 1429 bytes, not 1430
    std::string rec(1427, 'r');
    // 42 + 2 + 1427 + 1 gives exactly 1472. One more byte is refused as a whole; the builder does
    // not shorten a record to make it fit.
    EXPECT_EQ(bsv_net_pkt_build(pkt, 1, rec.data(), rec.size()), 1472);
    rec += 'r';
    EXPECT_EQ(bsv_net_pkt_build(pkt, 1, rec.data(), rec.size()), -1);
    // a 2000-character message: a record of 1470 bytes and no packet
    uint8_t r[BSV_LOG_REC_MAX];
    std::string big(2000, 'm');
    int n = bsv_log_rec_build(r, LOG2_INFO, "t", "f", 1, "fn", big.c_str());
    // The record builder has a higher limit than the packet has room for, so a caller must be
    // ready for a valid record that yields no packet: 1470 + 2 is above 1429.
    EXPECT_EQ(n, 1470);
    EXPECT_EQ(bsv_net_pkt_build(pkt, 0, r, (size_t)n), -1);
    // the seal itself: content above 1471 bytes fails
    bsv_pkt_init(pkt, 5);
    // The seal takes the length without the CRC and returns the length with it.
    EXPECT_EQ(bsv_pkt_seal(pkt, 1471), 1472);
    EXPECT_EQ(bsv_pkt_seal(pkt, 1472), -1);
}

TEST_F(BsvPkt, EncipheredPacketsStartTheKeystreamAfresh)
{
    QV_NEED_BSV_ORACLE();
    uint8_t rec[BSV_LOG_REC_MAX];
    // One record serves all the builds below. Its time is fixed once it is built, so the packets
    // can differ only by switch and key.
    int n = bsv_log_rec_build(rec, LOG2_WARN, "tag", "f.cpp", 5, "fn", "secret-free text");
    uint8_t plain[BSV_PKT_MAX], a[BSV_PKT_MAX], b[BSV_PKT_MAX];
    int m = bsv_net_pkt_build(plain, 0, rec, (size_t)n);
    ASSERT_GT(m, 0);

    // the switch without a key: nothing is sent, neither in the clear
    bsv_set_udps(1);
    EXPECT_EQ(bsv_net_pkt_build(a, 0, rec, (size_t)n), -1);

    bsv_set_pkt_key(k_key, sizeof k_key);
    // The cipher works byte by byte and adds nothing, so the length stays that of the clear
    // packet.
    ASSERT_EQ(bsv_net_pkt_build(a, 0, rec, (size_t)n), m);
    ASSERT_EQ(bsv_net_pkt_build(b, 0, rec, (size_t)n), m);
    EXPECT_EQ(std::string((char *)a, 3), "bsv");
    // Magic and flags stay readable, so a receiver can tell an enciphered packet before it has a
    // key: the clear value 2 plus the bit 4 gives 6.
    EXPECT_EQ(a[3], 6);
    // the same packet twice gives the same bytes: every packet starts the
    // keystream again
    EXPECT_EQ(bsv_hex(a, (size_t)m), bsv_hex(b, (size_t)m));
    EXPECT_NE(bsv_hex(a + 4, (size_t)m - 4), bsv_hex(plain + 4, (size_t)m - 4));
    auto d = bsv_decode("packet " + bsv_hex(a, (size_t)m) + " " + k_key_hex);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["flags"], "6");
    EXPECT_EQ(d[0]["length"], std::to_string(m));
    EXPECT_EQ(d[0]["crc_ok"], "1");
    EXPECT_EQ(d[0]["rec_msg"], "secret-free text");
    // deciphered under the key, the bytes after the flags are the clear
    // packet's (whose flags byte says 2, so its CRC differs)
    std::string clear = bsv_rc4_oracle(k_key_hex, bsv_hex(a + 4, (size_t)m - 4));
    // The oracle returns two hex digits a byte. Of the m - 4 enciphered bytes the last is the CRC,
    // so m - 5 bytes are compared.
    EXPECT_EQ(clear.substr(0, 2 * (size_t)(m - 5)), bsv_hex(plain + 4, (size_t)m - 5));
}

} // namespace
