// The pcap writer: the global header in both byte orders, records, append
// (with its header check), and the trim at a size cap, read back by
// capinfos and tshark.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmd_output.h"
#include "need_tool.h"
#include "pal.h"
#include "qv_tmpdir.h"

namespace {

std::string bytes_of(const std::vector<int> &v)
{
    std::string s;
    for (int b : v) s += (char)b;
    return s;
}

const std::string k_le_header = bytes_of({0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0x00, 0x00, 0x01, 0x00, 0x93, 0, 0, 0});
const std::string k_be_header = bytes_of({0xa1, 0xb2, 0xc3, 0xd4, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0x93});

struct hdr_guard {
    mpcap_hdr *h;
    ~hdr_guard() { pcap_hdr_free(h); }
};

// One packet of n bytes whose bytes count up from seed.
void put_packet(mpcap_dump *d, uint32_t sec, uint32_t n, int seed)
{
    std::string data(n, '\0');
    for (uint32_t i = 0; i < n; i++) data[i] = (char)(seed + i);
    mpcap_pkthdr h{sec, 250000, n, n};
    pcap_dump_write(d, &h, (const uint8_t *)data.data());
}

// The records after the global header, walked by their captured lengths
// in the given byte order: their lengths, or {-1} when the walk does not
// end exactly at the end of the file.
std::vector<int64_t> walk(const std::string &file, bool swapped)
{
    std::vector<int64_t> lens;
    size_t off = 24;
    while (off + 16 <= file.size()) {
        uint32_t n;
        memcpy(&n, file.data() + off + 8, 4);
        if (swapped) n = __builtin_bswap32(n);
        off += 16 + n;
        lens.push_back(n);
    }
    if (off != file.size()) return {-1};
    return lens;
}

class Mpcap : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pl_init(); }
    qv_tmpdir tmp{"mpcap"};
};

TEST_F(Mpcap, HeaderBytesInBothOrdersAndReaders)
{
    QV_NEED_TOOL("capinfos", "tshark");
    for (int order : {0, 1}) {
        SCOPED_TRACE(order);
        hdr_guard h{pcap_open_dead(147, 65536, order)};
        ASSERT_NE(h.h, nullptr);
        EXPECT_EQ(h.h->swap, order);
        std::string path = tmp.path("h" + std::to_string(order) + ".pcap");
        mpcap_dump *d = pcap_dump_open(h.h, path.c_str());
        ASSERT_NE(d, nullptr);
        put_packet(d, 1700000000, 20, 1);
        put_packet(d, 1700000001, 30, 2);
        EXPECT_EQ(pcap_dump_sync(d), 0);
        pcap_dump_free(d);
        std::string file = tmp.get(path.substr(tmp.dir().size() + 1));
        EXPECT_EQ(file.substr(0, 24), order ? k_be_header : k_le_header);
        EXPECT_EQ(walk(file, order == 1), (std::vector<int64_t>{20, 30}));
        std::string info = cmd_output("capinfos " + path);
        EXPECT_NE(info.find("USER 0"), std::string::npos) << info;
        EXPECT_NE(info.find("Number of packets:"), std::string::npos) << info;
        // tshark sees each packet's time and bytes
        std::string fields = cmd_output("tshark -r " + path + " -T fields -e frame.time_epoch -e frame.len 2>/dev/null");
        EXPECT_EQ(fields, "1700000000.250000000\t20\n1700000001.250000000\t30\n");
    }
}

TEST_F(Mpcap, OpenFailsCleanlyWhereNoFileCanBe)
{
    hdr_guard h{pcap_open_dead(147, 65536, 0)};
    EXPECT_EQ(pcap_dump_open(h.h, "/dev/null/x.pcap"), nullptr);
    EXPECT_EQ(pcap_dump_open_ab(h.h, "/dev/null/x.pcap"), nullptr);
}

TEST_F(Mpcap, AppendWritesTheHeaderOnlyIntoAnEmptyFileAndRefusesForeignOnes)
{
    hdr_guard h{pcap_open_dead(147, 65536, 0)};
    std::string path = tmp.path("a.pcap");
    // missing and empty files get the header first
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists);
        if (exists) ASSERT_TRUE(tmp.put("a.pcap", ""));
        else std::remove(path.c_str());
        mpcap_dump *d = pcap_dump_open_ab(h.h, path.c_str());
        ASSERT_NE(d, nullptr);
        put_packet(d, 5, 10, 0);
        pcap_dump_free(d);
        EXPECT_EQ(tmp.get("a.pcap").substr(0, 24), k_le_header);
        EXPECT_EQ(tmp.size("a.pcap"), 24 + 16 + 10);
    }
    // a file of this writer gains records and no second header
    mpcap_dump *d = pcap_dump_open_ab(h.h, path.c_str());
    ASSERT_NE(d, nullptr);
    put_packet(d, 6, 12, 0);
    pcap_dump_free(d);
    EXPECT_EQ(walk(tmp.get("a.pcap"), false), (std::vector<int64_t>{10, 12}));

    // another header (link type, byte order, a short or a foreign file) is
    // refused and the file left as it was
    std::string other = k_le_header;
    other[20] = (char)0x94;
    const std::string foreign[] = {other, k_be_header, k_le_header.substr(0, 10), "plain text log line\n"};
    for (const std::string &head : foreign) {
        ASSERT_TRUE(tmp.put("f.pcap", head + "tail"));
        errno = 0;
        EXPECT_EQ(pcap_dump_open_ab(h.h, tmp.path("f.pcap").c_str()), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(tmp.get("f.pcap"), head + "tail");
    }
}

TEST_F(Mpcap, TrimKeepsWholeRecordsFromHalfTheCap)
{
    QV_NEED_TOOL("capinfos", "tshark");
    for (int order : {0, 1}) {
        SCOPED_TRACE(order);
        hdr_guard h{pcap_open_dead(147, 65536, order)};
        std::string name = "t" + std::to_string(order) + ".pcap";
        mpcap_dump *d = pcap_dump_open(h.h, tmp.path(name).c_str());
        ASSERT_NE(d, nullptr);
        int trims = 0;
        int64_t last = 0;
        for (int i = 0; i < 120; i++) {
            put_packet(d, 1000 + i, 180 + (i % 7) * 5, i);  // records of about 200 bytes
            pcap_dump_set_fsize(d, 4096);
            pcap_dump_sync(d);
            int64_t size = tmp.size(name);
            EXPECT_LT(size, 4096 + 16 + 210);
            std::string file = tmp.get(name);
            EXPECT_EQ(file.substr(0, 24), order ? k_be_header : k_le_header);
            std::vector<int64_t> lens = walk(file, order == 1);
            ASSERT_FALSE(lens.empty());
            ASSERT_NE(lens[0], -1) << "records cut at " << i;
            if (size < last) {
                trims++;
                // the kept part starts at the first record boundary at or past
                // half the cap: what remains is at most the other half
                EXPECT_LE(size, 24 + 4096 - 2048 + 16 + 210);
                if (trims <= 2) {
                    std::string info = cmd_output("capinfos " + tmp.path(name) + " 2>&1");
                    EXPECT_NE(info.find("Number of packets:"), std::string::npos) << info;
                    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
                }
            }
            last = size;
        }
        EXPECT_GE(trims, 5);
        // the newest record is the last one written
        std::string t = cmd_output("tshark -r " + tmp.path(name) + " -T fields -e frame.time_epoch 2>/dev/null");
        EXPECT_NE(t.find("1119.250000000\n"), std::string::npos);
        EXPECT_EQ(t.size() - t.rfind("1119.250000000\n"), std::string("1119.250000000\n").size());
        pcap_dump_free(d);
    }
}

TEST_F(Mpcap, TrimLeavesAFileItCannotWalk)
{
    hdr_guard h{pcap_open_dead(147, 65536, 0)};
    std::string path = tmp.path("bad.pcap");
    mpcap_dump *d = pcap_dump_open(h.h, path.c_str());
    ASSERT_NE(d, nullptr);
    // a first record that claims more bytes than the file holds
    mpcap_pkthdr bogus{1, 0, 100000, 100000};
    std::string data(2000, 'x');
    fwrite(&bogus, 1, sizeof bogus, d->fp);
    fwrite(data.data(), 1, data.size(), d->fp);
    mpcap_pkthdr real{1, 0, 2000, 2000};
    pcap_dump_write(d, &real, (const uint8_t *)data.data());
    pcap_dump_sync(d);
    std::string before = tmp.get("bad.pcap");
    testing::internal::CaptureStderr();
    pcap_dump_set_fsize(d, 2048);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("file error offset=100040 fsize=4056\n"), std::string::npos) << err;
    pcap_dump_sync(d);
    EXPECT_EQ(tmp.get("bad.pcap"), before);
    // writes go on at the end
    put_packet(d, 2, 8, 0);
    pcap_dump_sync(d);
    EXPECT_EQ(tmp.size("bad.pcap"), (int64_t)before.size() + 24);
    pcap_dump_free(d);
}

} // namespace
