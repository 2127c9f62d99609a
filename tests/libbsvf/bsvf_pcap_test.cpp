// pcap log files of typed records: link type and byte order by type, one
// record per packet with the record's time, append, and the failures of
// the create calls; read back by capinfos, tshark and the record decoder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bsv_oracle.h"
#include "bsvf.h"
#include "log_capture.h"
#include "need_tool.h"
#include "qv_tmpdir.h"

namespace {

// GoogleTest builds a new fixture for each test, so each one gets a temporary folder of its own
// and file names may repeat between tests.
class BsvfPcap : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pl_init(); }
    qv_tmpdir tmp{"bsvf"};
};

TEST_F(BsvfPcap, TypeIdsToLinkTypes)
{
    // The loop runs past both ends of the valid range 1 to 15. Type 1 maps to 147, the first of
    // the link types set aside for private use, and type 15 to 161.
    for (int id = -1; id <= 17; id++) {
        SCOPED_TRACE(id);
        log_capture cap;
        bool ok = id >= 1 && id <= 15;
        EXPECT_EQ(bsvf_type_2_dlt(id), ok ? 146 + id : -1);
        EXPECT_EQ(cap.contains("type=" + std::to_string(id) + " error\n"), !ok);
    }
}

TEST_F(BsvfPcap, CreateFailuresLeaveNothingOpen)
{
    struct row {
        const char *name;
        std::string path;
        int type;
        const char *message;
    };
    // Type 4 has a link type, 150, but no schema, so it fails one step later than 0 and 16.
    // /dev/null is not a folder, so opening a file below it fails even for root.
    const row rows[] = {
        {"type 0", tmp.path("a.pcap"), 0, "type=0 error\n"},
        {"type 16", tmp.path("a.pcap"), 16, "type=16 error\n"},
        {"a type without schema", tmp.path("a.pcap"), 4, "bsv_value_init_form_type failed.\n"},
        {"no such folder", "/dev/null/a.pcap", 1, "pcap_dump_open failed.\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture cap;
        EXPECT_EQ(bsvf_pcap_create(r.path.c_str(), r.type), nullptr);
        EXPECT_EQ(bsvf_pcap_append(r.path.c_str(), r.type), nullptr);
        EXPECT_TRUE(cap.contains(r.message)) << cap.text();
        // The type is checked before the file is opened; a refused type must not leave an empty
        // log behind.
        EXPECT_FALSE(tmp.exists("a.pcap"));
    }
}

TEST_F(BsvfPcap, RecordsBecomePacketsFromTheirPidField)
{
    QV_NEED_TOOL("tshark", "tshark");
    QV_NEED_TOOL("capinfos", "tshark");
    QV_NEED_BSV_ORACLE();
    std::string path = tmp.path("log.pcap");
    bsvf_pcap *w = bsvf_pcap_create(path.c_str(), 1);
    ASSERT_NE(w, nullptr);
    // a record of exactly 100 bytes: its message fills what the others leave
    uint8_t rec[BSV_LOG_REC_MAX];
    char label[OS_THREAD_NAME_SIZE];
    os_thread_name_get(label, sizeof label);
    // 21 bytes of numbers, then each string with its zero byte. For a label of 10 characters this
    // gives 47, and the message gets 100 - 47 - 1 = 52 characters.
    size_t fixed = 21 + 5 + strlen(label) + 1 + 4 + 3 + 3;  // "dd_a", label, "x.c", "12", "fn"
    std::string msg(100 - fixed - 1, 'q');
    int n = bsv_log_rec_build(rec, LOG2_NOTI, "dd_a", "x.c", 12, "fn", msg.c_str());
    ASSERT_EQ(n, 100);
    uint64_t sec;
    uint32_t usec;
    // The time is taken out now because the buffer is used again for the second record.
    memcpy(&sec, rec, 8);
    memcpy(&usec, rec + 8, 4);
    bsvf_pcap_write(w, rec, (size_t)n);
    int n2 = bsv_log_rec_build(rec, LOG2_ERR, "block2", "y.c", 3000, "bd_open", "open failed\n");
    bsvf_pcap_write(w, rec, (size_t)n2);
    EXPECT_EQ(bsvf_pcap_flush(w), 0);

    // records of 12 bytes or less are refused
    {
        log_capture cap;
        // The first 12 bytes, sec and usec, move into the packet header. A record of just that
        // size would leave an empty packet.
        bsvf_pcap_write(w, rec, 12);
        EXPECT_TRUE(cap.contains("expr[len > 12]: chk_assert failed\n")) << cap.text();
    }
    bsvf_pcap_flush(w);
    // 24 bytes of file header, then for each packet a header of 16 and the record less its 12
    // bytes of time: 100 - 12 = 88 for the first. The refused record added nothing.
    EXPECT_EQ(tmp.size("log.pcap"), 24 + 16 + 88 + 16 + (n2 - 12));

    std::string info = cmd_output("capinfos " + path);
    EXPECT_NE(info.find("USER 0"), std::string::npos) << info;
    EXPECT_NE(info.find("Number of packets:"), std::string::npos) << info;
    EXPECT_NE(info.find(" 2\n"), std::string::npos) << info;

    auto d = bsv_decode("pcap " + path);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0]["time_sec"], std::to_string(sec));
    EXPECT_EQ(d[0]["time_usec"], std::to_string(usec));
    EXPECT_EQ(d[0]["frame_len"], "88");
    EXPECT_EQ(d[0]["pid"], std::to_string(getpid()));
    EXPECT_EQ(d[0]["tid"], std::to_string(os_gettid()));
    EXPECT_EQ(d[0]["level"], "5");
    EXPECT_EQ(d[0]["tag"], "dd_a");
    EXPECT_EQ(d[0]["tid_name"], label);
    EXPECT_EQ(d[0]["file"], "x.c");
    EXPECT_EQ(d[0]["line"], "12");
    EXPECT_EQ(d[0]["func"], "fn");
    EXPECT_EQ(d[0]["msg"], msg);
    EXPECT_EQ(d[1]["level"], "3");
    EXPECT_EQ(d[1]["line"], "3000");
    EXPECT_EQ(d[1]["func"], "bd_open");
    EXPECT_EQ(d[1]["msg"], "open failed\\n");
    // The log is closed only here; the flush above was enough for the tools to read it.
    bsvf_pcap_free(w);
}

TEST_F(BsvfPcap, SwappedTypeAndAppend)
{
    QV_NEED_TOOL("tshark", "tshark");
    // type 2 is the byte-swapped log record: a big-endian file, link type 148
    std::string p2 = tmp.path("be.pcap");
    bsvf_pcap *w = bsvf_pcap_create(p2.c_str(), 2);
    ASSERT_NE(w, nullptr);
    uint8_t rec[BSV_LOG_REC_MAX] = {0};
    // On a little-endian machine the swap puts the high byte first, as a record of type 2 has it.
    uint64_t sec = __builtin_bswap64(1700000123ull);
    uint32_t usec = __builtin_bswap32(42);
    memcpy(rec, &sec, 8);
    memcpy(rec + 8, &usec, 4);
    bsvf_pcap_write(w, rec, 64);
    bsvf_pcap_free(w);
    std::string head = tmp.get("be.pcap").substr(0, 24);
    // The magic reads a1b2c3d4 in file order, which marks a big-endian file. Version 2.4 follows,
    // the limit of 65536 bytes a packet and the link type 0x94, which is 148.
    EXPECT_EQ(bsv_hex(head.data(), head.size()), "a1b2c3d400020004000000000000000000010000" "00000094");
    EXPECT_EQ(cmd_output("tshark -r " + p2 + " -T fields -e frame.time_epoch -e frame.len 2>/dev/null"),
              "1700000123.000042000\t52\n");

    // appending keeps what is there and adds no second header
    std::string p1 = tmp.path("le.pcap");
    // The first round finds no file and creates it with its header, the second adds to it. A
    // second header in the middle would spoil the packet count below.
    for (int round = 0; round < 2; round++) {
        w = bsvf_pcap_append(p1.c_str(), 1);
        ASSERT_NE(w, nullptr);
        int n = bsv_log_rec_build(rec, LOG2_INFO, "t", "f", 1, "fn", "m");
        bsvf_pcap_write(w, rec, (size_t)n);
        bsvf_pcap_free(w);
    }
    std::string t = cmd_output("tshark -r " + p1 + " -T fields -e frame.len 2>/dev/null");
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2);
    // a log of the other type is refused and not touched
    std::string before = tmp.get("be.pcap");
    // The file holds link type 148, while type 1 needs 147. One file header covers all packets, so
    // the two cannot be mixed.
    EXPECT_EQ(bsvf_pcap_append(p2.c_str(), 1), nullptr);
    EXPECT_EQ(tmp.get("be.pcap"), before);
}

} // namespace
