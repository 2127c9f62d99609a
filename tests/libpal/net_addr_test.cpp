// The address record: its texts against Python's ipaddress and the
// system's inet_pton, the parsers' edge cases, family changes and the
// conversion to and from the system's socket address, local names bound
// for real.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_output.h"
#include "log_capture.h"
#include "need_tool.h"
#include "pal.h"

namespace {

// Expected addresses come from inet_pton, so they do not depend on the parser under test. The
// check is an EXPECT because ASSERT cannot be used in a function that returns a value.
os_ipv6addr v6_of(const char *text, uint32_t scope = 0)
{
    os_ipv6addr v{};
    EXPECT_EQ(inet_pton(AF_INET6, text, v.addr), 1) << text;
    v.scope = scope;
    return v;
}

// A refused conversion becomes "<null>", so it fails as an ordinary text mismatch instead of
// building a string from a null pointer.
std::string v6_text(const os_ipv6addr &v)
{
    char out[OS_IPV6_CSTR_MAXN];
    return os_ipv6_cstr(&v, out, sizeof out) ? out : "<null>";
}

TEST(NetAddr, Ipv6TextIsPythonsExplodedForm)
{
    QV_NEED_TOOL("/usr/bin/python3", "python3");
    // fec0::1 and fe7f::1 lie just outside the link-local block fe80::/10, and ff01 and ff0e are
    // multicast of other than link scope. They are the near misses for the rule that decides
    // whether a scope is printed.
    const std::vector<std::string> addrs = {
        "::",          "::1",         "1:2:3:4:5:6:7:8",        "2001:db8::ff00:42:8329", "::ffff:10.0.0.1",
        "fec0::1",     "fe7f::1",     "ff01::1",                "ff0e::abcd",             "abcd:ef01:2345:6789:abcd:ef01:2345:6789",
        "100::",       "::a:b",       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    };
    // One Python process handles the whole list and prints one line per argument in order, so the
    // loop below can pair lines with addresses by position.
    std::string cmd = "/usr/bin/python3 -c 'import ipaddress, sys\nfor a in sys.argv[1:]: "
                      "print(ipaddress.IPv6Address(a).exploded)'";
    for (auto &a : addrs) cmd += " '" + a + "'";
    std::istringstream want(cmd_output(cmd));
    for (auto &a : addrs) {
        std::string line;
        ASSERT_TRUE(std::getline(want, line)) << a;
        // a scope on an address that is not link-local stays out of the text
        EXPECT_EQ(v6_text(v6_of(a.c_str(), 7)), line) << a;
    }

    struct row {
        const char *addr;
        uint32_t scope;
        const char *text;
    };
    // fe80::/10 runs up to febf, and in multicast the second digit after ff is the scope, so ff12
    // is as link-local as ff02. A scope of 0 is still printed, as "%0".
    const row scoped[] = {
        {"fe80::1", 4, "fe80:0000:0000:0000:0000:0000:0000:0001%4"},
        {"febf::2", 0, "febf:0000:0000:0000:0000:0000:0000:0002%0"},
        {"ff02::1", 3, "ff02:0000:0000:0000:0000:0000:0000:0001%3"},
        {"ff12::5", 9, "ff12:0000:0000:0000:0000:0000:0000:0005%9"},
    };
    for (const row &r : scoped) EXPECT_EQ(v6_text(v6_of(r.addr, r.scope)), r.text) << r.addr;

    log_capture log;
    char small[OS_IPV6_CSTR_MAXN - 1];
    os_ipv6addr v = v6_of("::1");
    // The room is judged by the fixed maximum, not by the text at hand, so one byte less is
    // refused whatever the address.
    EXPECT_EQ(os_ipv6_cstr(&v, small, sizeof small), nullptr);
    EXPECT_TRUE(log.contains("ipv6 && data && maxn >= OS_IPV6_CSTR_MAXN"));
}

TEST(NetAddr, Ipv4ParserEdgeCases)
{
    struct row {
        const char *text;
        int ok;
        uint8_t b[4];
        bool strict;  // a form inet_pton also reads
    };
    const row rows[] = {
        {"10.0.0.1", 1, {10, 0, 0, 1}, true},
        {"255.255.255.255", 1, {255, 255, 255, 255}, true},
        {"0.0.0.0", 1, {0, 0, 0, 0}, true},
        {"1..2.3", 1, {1, 0, 2, 3}, false},
        {"...", 1, {0, 0, 0, 0}, false},
        {"1.2.3", 0, {}, true},
        {"1.2.3.4.5", 0, {}, true},
        {"256.1.1.1", 0, {}, true},
        {"1.2.3.4x", 0, {}, true},
        {"1.2.3.4.", 0, {}, true},
        {"", 0, {}, true},
        {"1.2.3.-4", 0, {}, true},
        {"99999999999999999999.1.1.1", 0, {}, true},
        {" 1.2.3.4", 0, {}, true},
    };
    for (const row &r : rows) {
        uint8_t got[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(os_ipv4_cstr_set(got, r.text), r.ok) << r.text;
        // A null destination only validates the text and gives the same verdict.
        EXPECT_EQ(os_ipv4_cstr_set(nullptr, r.text), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(memcmp(got, r.b, 4), 0) << r.text;
        } else {
            EXPECT_EQ(got[0] & got[1] & got[2] & got[3], 0xAA) << "written on failure: " << r.text;
        }
        if (!r.strict) continue;
        uint8_t sys[4];
        EXPECT_EQ(inet_pton(AF_INET, r.text, sys), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(memcmp(sys, got, 4), 0) << r.text;
        }
    }
    char out[OS_IPV4_CSTR_MAXN];
    const uint8_t b[4] = {192, 168, 0, 254};
    EXPECT_STREQ(os_ipv4_cstr(b, out, sizeof out), "192.168.0.254");
}

TEST(NetAddr, Ipv6ParserEdgeCases)
{
    struct row {
        const char *text;
        int ok;
        const char *same_as;  // an equal address inet_pton reads
        // The scope expected after the parse. Forms with a dotted IPv4 tail keep the preset 77,
        // purely hexadecimal forms set 0 or the number after '%', and a name such as eth0 gives 0.
        uint32_t scope;
        bool strict;          // the text itself is a form inet_pton reads
    };
    // Eight groups are the limit, and "::" must stand for at least one of them: "1:2:3:4::5:6:7:8"
    // already has eight and fails, as do seven groups without "::".
    const row rows[] = {
        {"::1", 1, "::1", 0, true},
        {"::", 1, "::", 0, true},
        {"1::", 1, "1::", 0, true},
        {"1:2:3:4:5:6:7:8", 1, "1:2:3:4:5:6:7:8", 0, true},
        {"ABCD::eF01", 1, "abcd::ef01", 0, true},
        {"fe80::1%4", 1, "fe80::1", 4, false},
        {"fe80::1%eth0", 1, "fe80::1", 0, false},
        {"::ffff:10.0.0.1", 1, "::ffff:10.0.0.1", 77, true},
        {"::FFFF:10.0.0.1", 1, "::ffff:10.0.0.1", 77, true},
        {"::10.0.0.1", 1, "::10.0.0.1", 77, true},
        {"1:0:0:0:0:0:0:8", 1, "1::8", 0, true},
        {"1::2::3", 0, nullptr, 0, true},
        {"12345::1", 0, nullptr, 0, true},
        {"12345:1:2:3:4:5:6:7", 0, nullptr, 0, true},
        {"1:2:3:4:5:6:7:8:9", 0, nullptr, 0, true},
        {"1:2:3:4::5:6:7:8", 0, nullptr, 0, true},
        {"1:2:3:4:5:6:7", 0, nullptr, 0, true},
        {":1::", 0, nullptr, 0, true},
        {"1:", 0, nullptr, 0, true},
        {"g::1", 0, nullptr, 0, true},
        {"", 0, nullptr, 0, true},
        {"::ffff:1.2.3", 0, nullptr, 0, true},
        {"%4", 0, nullptr, 0, false},
    };
    for (const row &r : rows) {
        os_ipv6addr got;
        memset(&got, 0xAA, sizeof got);
        got.scope = 77;  // the mapped forms leave it as it was
        EXPECT_EQ(os_ipv6_cstr_set(&got, r.text), r.ok) << r.text;
        if (r.ok) {
            // same_as is null in the failing rows, so it may be read only after a parse that was
            // expected to succeed.
            os_ipv6addr want = v6_of(r.same_as, r.scope);
            EXPECT_EQ(memcmp(got.addr, want.addr, 16), 0) << r.text;
            EXPECT_EQ(got.scope, r.scope) << r.text;
        } else {
            EXPECT_EQ(got.addr[0] & got.addr[15], 0xAA) << "written on failure: " << r.text;
        }
        if (!r.strict) continue;
        uint8_t sys[16];
        EXPECT_EQ(inet_pton(AF_INET6, r.text, sys), r.ok) << r.text;
    }
}

// The size parameter lets a test offer too little room; the text is copied into the result before
// the buffer goes away.
std::string rec_text(const os_ipaddr &a, size_t size = OS_IPADDR_CSTR_MAXN)
{
    std::vector<char> out(size);
    const char *t = os_ipaddr_cstr(&a, out.data(), size);
    return t ? t : "<null>";
}

TEST(NetAddr, RecordTexts)
{
    os_ipaddr a;
    // Filling the record with junk first means that the clear has to reset it by itself.
    memset(&a, 0x5C, sizeof a);
    os_ipaddr_clear(&a);
    EXPECT_TRUE(os_ipaddr_is_empty(&a));
    EXPECT_TRUE(os_ipaddr_ip_is_any(&a));
    EXPECT_EQ(rec_text(a), "0.0.0.0:0");

    const uint8_t v4[4] = {10, 1, 2, 3};
    os_ipaddr_ipv4_set(&a, v4);
    os_ipaddr_port_set(&a, 8080);
    // The low bits hold the family and the top bit says that an address has been set, so IPv4 with
    // an address is 0x81.
    EXPECT_EQ(a.family, 0x81);
    EXPECT_EQ(rec_text(a), "10.1.2.3:8080");
    EXPECT_FALSE(os_ipaddr_ip_is_any(&a));

    os_ipv6addr v6 = v6_of("2001:db8::1");
    // Changing the address leaves the port alone, so 8080 reappears in the IPv6 text, now behind
    // brackets.
    os_ipaddr_ipv6_set(&a, &v6);
    EXPECT_EQ(a.family, 0x82);
    EXPECT_EQ(rec_text(a), "[2001:0db8:0000:0000:0000:0000:0000:0001]:8080");
    v6 = v6_of("::", 5);
    os_ipaddr_ipv6_set(&a, &v6);
    EXPECT_TRUE(os_ipaddr_ip_is_any(&a)) << "scope ignored";

    // no address set: the family's own empty text
    os_ipaddr e{};
    char ip[OS_IPV6_CSTR_MAXN];
    os_ipaddr_family_set(&e, OS_IPADDR_IPV6);
    // This placeholder is the short "::", unlike the full eight groups written for an address that
    // has been set.
    EXPECT_STREQ(os_ipaddr_ip_cstr(&e, ip, sizeof ip), "::");
    os_ipaddr_family_set(&e, OS_IPADDR_NONE);
    os_ipaddr_family_set(&e, OS_IPADDR_IPV4);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&e, ip, sizeof ip), "0.0.0.0");

    os_unixaddr u{};
    strcpy(u.path, "/run/qv.sock");
    // A local path takes the place of the address and is printed without a port.
    os_ipaddr_unix_set(&a, &u);
    EXPECT_EQ(a.family, 0x83);
    EXPECT_EQ(rec_text(a, OS_UNIXADDR_CSTR_MAXN), "/run/qv.sock");
    EXPECT_FALSE(os_ipaddr_ip_is_any(&a));

    log_capture log;
    EXPECT_EQ(rec_text(a, OS_IPADDR_CSTR_MAXN), "<null>") << "a path needs room for 108 bytes";
    EXPECT_TRUE(log.contains("expr[maxn >= OS_UNIXADDR_CSTR_MAXN]: chk_assert failed"));
    // Clearing the log keeps an earlier message from satisfying the next check.
    log.clear();
    os_ipaddr_ipv4_set(&a, v4);
    EXPECT_EQ(rec_text(a, OS_IPADDR_CSTR_MAXN - 1), "<null>");
    EXPECT_TRUE(log.contains("expr[ipaddr && data && maxn >= OS_IPADDR_CSTR_MAXN]: chk_assert failed"));
    log.clear();
    EXPECT_TRUE(os_ipaddr_is_empty(nullptr));
    EXPECT_EQ(os_ipaddr_family(nullptr), 0);
    EXPECT_TRUE(log.contains("expr[ipaddr]: chk_assert failed"));

    // NULL bytes clear only the set bit
    os_ipaddr_ipv4_set(&a, nullptr);
    // The family stays IPv4 while the top bit goes, and without that bit the record counts as
    // empty.
    EXPECT_EQ(a.family, 0x01);
    EXPECT_TRUE(os_ipaddr_is_empty(&a));
}

TEST(NetAddr, FamilyChanges)
{
    os_ipaddr a{};
    ASSERT_TRUE(os_ipv4_cstr_set(a.addr.ipv4, "10.0.0.1"));
    a.family = 0x81;
    a.port = 6688;
    os_ipaddr_family_set(&a, OS_IPADDR_IPV6);
    EXPECT_EQ(a.family, 0x82);
    EXPECT_EQ(a.port, 6688);
    os_ipv6addr want = v6_of("::ffff:10.0.0.1");
    EXPECT_EQ(memcmp(a.addr.ipv6.addr, want.addr, 16), 0);
    EXPECT_EQ(a.addr.ipv6.scope, 0u);
    EXPECT_EQ(rec_text(a), "[0000:0000:0000:0000:0000:ffff:0a00:0001]:6688");
    // Going to no family drops the set bit too, which lifts the limits on what may follow; the
    // death test below shows that a set IPv4 address cannot turn into a local path.
    os_ipaddr_family_set(&a, OS_IPADDR_NONE);
    EXPECT_EQ(a.family, 0);
    os_ipaddr_family_set(&a, OS_IPADDR_UNIX);  // no family yet: any will do
    EXPECT_EQ(os_ipaddr_family(&a), OS_IPADDR_UNIX);

    // The expected exit takes place in a child process. Should the call return, _exit(0) ends the
    // child with a code other than 254 and the test fails.
    EXPECT_EXIT(
        {
            os_ipaddr b{};
            b.family = 0x81;
            os_ipaddr_family_set(&b, OS_IPADDR_UNIX);
            _exit(0);
        },
        testing::ExitedWithCode(254), "");
    // A record without a family cannot be loaded at all: this ends the process instead of
    // returning an error.
    EXPECT_EXIT(
        {
            os_ipaddr b{};
            struct sockaddr_storage ss;
            os_sockaddr_load(&ss, &b);
            _exit(0);
        },
        testing::ExitedWithCode(254), "");
}

TEST(NetAddr, SockaddrRoundTrips)
{
    struct sockaddr_storage ss;
    os_ipaddr a{}, back{};

    ASSERT_TRUE(os_ipv4_cstr_set(a.addr.ipv4, "127.0.0.9"));
    a.family = 0x81;
    a.port = 4242;
    // Both directions return the length of the family's own structure, not that of
    // sockaddr_storage, and the load result can go straight to bind.
    ASSERT_EQ(os_sockaddr_load(&ss, &a), (int)sizeof(sockaddr_in));
    auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
    EXPECT_EQ(a4->sin_family, AF_INET);
    // The record keeps the port in host order, while the system structure holds it in network
    // order.
    EXPECT_EQ(ntohs(a4->sin_port), 4242);
    EXPECT_EQ(a4->sin_addr.s_addr, inet_addr("127.0.0.9"));
    ASSERT_EQ(os_sockaddr_save(&back, &ss), (int)sizeof(sockaddr_in));
    EXPECT_EQ(rec_text(back), "127.0.0.9:4242");

    struct row {
        const char *addr;
        uint32_t scope;
        uint32_t kept;  // in the system address and after the way back
    };
    // Only link-local addresses keep a scope: fe80::1 with 3 stays 3, while 2001:db8::5 with 3
    // becomes 0.
    const row v6rows[] = {{"fe80::1", 3, 3}, {"ff02::fb", 2, 2}, {"2001:db8::5", 3, 0}, {"::1", 9, 0}};
    for (const row &r : v6rows) {
        os_ipv6addr v = v6_of(r.addr, r.scope);
        os_ipaddr_ipv6_set(&a, &v);
        a.port = 443;
        ASSERT_EQ(os_sockaddr_load(&ss, &a), (int)sizeof(sockaddr_in6)) << r.addr;
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        EXPECT_EQ(a6->sin6_family, AF_INET6);
        EXPECT_EQ(a6->sin6_scope_id, r.kept) << r.addr;
        EXPECT_EQ(memcmp(&a6->sin6_addr, v.addr, 16), 0);
        // Loading has already dropped the scope where it does not belong, so it is put back to
        // make the save drop it on its own.
        a6->sin6_scope_id = r.scope;  // a scope the system gave for any address
        ASSERT_EQ(os_sockaddr_save(&back, &ss), (int)sizeof(sockaddr_in6));
        EXPECT_EQ(back.family, 0x82);
        EXPECT_EQ(back.port, 443);
        EXPECT_EQ(back.addr.ipv6.scope, r.kept) << r.addr;
        EXPECT_EQ(memcmp(back.addr.ipv6.addr, v.addr, 16), 0);
    }
}

// A local name loaded into the system address and bound: the system must
// see exactly that name (an abstract one has no padding).
std::string bound_name(const os_unixaddr &u, int *len_out)
{
    os_ipaddr a{};
    os_ipaddr_unix_set(&a, &u);
    struct sockaddr_storage ss;
    int len = os_sockaddr_load(&ss, &a);
    *len_out = len;
    if (len <= 0) return "<no load>";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), (socklen_t)len) != 0) {
        close(fd);
        return "<bind: " + std::string(strerror(errno)) + ">";
    }
    // The system reports the name by length and need not end it with a NUL; zeroed storage
    // supplies one after the reported bytes.
    struct sockaddr_storage got;
    memset(&got, 0, sizeof got);
    socklen_t gl = sizeof got;
    getsockname(fd, reinterpret_cast<sockaddr *>(&got), &gl);
    close(fd);
    // Closing the socket leaves a path name behind in the file system, and the caller's rmdir
    // needs the directory empty. An abstract name disappears with its socket.
    if (!u.abstract) unlink(u.path);
    os_ipaddr back{};
    if (os_sockaddr_save(&back, &got) != (int)gl) return "<save length differs>";
    if (back.addr.unixaddr.abstract != u.abstract) return "<abstract flag lost>";
    // A length difference is appended to the name, so the caller's single string comparison
    // catches it too.
    return std::string(back.addr.unixaddr.path) + (gl == (socklen_t)len ? "" : " <length differs>");
}

TEST(NetAddr, LocalAddressesBindUnderTheirOwnName)
{
    const size_t base = offsetof(sockaddr_un, sun_path);
    char dir[] = "/tmp/qv_unix_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string plain = std::string(dir) + "/s";
    // The directory, a slash and the padding add up to 107 characters, which with the NUL fill the
    // 108 bytes of sun_path.
    std::string longest = std::string(dir) + "/" + std::string(107 - strlen(dir) - 1, 'p');
    ASSERT_EQ(longest.size(), 107u);

    struct row {
        std::string path;
        bool abstract;
    };
    const row rows[] = {
        {plain, false},
        {longest, false},
        {"qv-abstract", true},
        {std::string(106, 'a'), true},
    };
    for (const row &r : rows) {
        os_unixaddr u{};
        u.abstract = r.abstract;
        // No terminator is copied; the zeroed structure provides it.
        memcpy(u.path, r.path.data(), r.path.size());
        int len = 0;
        EXPECT_EQ(bound_name(u, &len), r.path) << r.path.size() << " abstract " << r.abstract;
        // The extra byte is the closing NUL for a path and the leading NUL for an abstract name,
        // so both kinds have the same length formula.
        EXPECT_EQ(len, (int)(base + 1 + r.path.size()));
    }
    rmdir(dir);

    log_capture log;
    os_unixaddr u{};
    // The check wants n below 108 - 1, so 106 characters pass, as in the last row above, and 107
    // do not.
    memset(u.path, 'x', 107);  // 107 characters: one too many for an abstract name
    u.abstract = 1;
    os_ipaddr a{};
    os_ipaddr_unix_set(&a, &u);
    struct sockaddr_storage ss;
    EXPECT_EQ(os_sockaddr_load(&ss, &a), 0);
    EXPECT_TRUE(log.contains("expr[n < sizeof(addru->sun_path) - 1]: chk_assert failed"));
    log.clear();
    memset(&ss, 0, sizeof ss);
    auto *un = reinterpret_cast<sockaddr_un *>(&ss);
    un->sun_family = AF_UNIX;
    // With all 108 bytes filled the measured length is 108, which fails the check, and the save
    // returns 0.
    memset(un->sun_path, 'y', sizeof un->sun_path);  // no NUL in the structure
    EXPECT_EQ(os_sockaddr_save(&a, &ss), 0);
    EXPECT_TRUE(log.contains("expr[n < sizeof(addru->sun_path)]: chk_assert failed"));
}

}  // namespace
