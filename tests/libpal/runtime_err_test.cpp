// Status texts, errno maps, error parcels and errno texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "pal.h"

namespace {

const char *const INVALID = "Invalid error code";

// FNV-1a over "<code>\t<text>\n" for every known code, 203 first and then
// 0 down to -1000; the value comes from the reference list of the table.
uint64_t status_table_digest(int *rows)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    auto add = [&](int code) {
        const char *t = verr2str(code);
        // Codes without a text are left out of both the count and the hash, so the digest depends
        // on known codes alone.
        if (strcmp(t, INVALID) == 0) return;
        ++*rows;
        std::string line = std::to_string(code) + "\t" + t + "\n";
        // Reading the bytes as unsigned matters: a signed char above 0x7f would be sign-extended
        // and flip the upper bits of h as well.
        for (unsigned char c : line) {
            h ^= c;
            h *= 0x100000001b3ULL;
        }
    };
    *rows = 0;
    // 203 lies outside the downward range, so it is added by hand. FNV-1a depends on order, so
    // moving this call after the loop would change the digest.
    add(203);
    for (int code = 0; code >= -1000; code--) add(code);
    return h;
}

}  // namespace

TEST(StatusText, KnownCodes)
{
    // A text does not identify a code: -230 to -232 share one, and so do -459 and -460.
    static const struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "Success."},
        {-1, "General failure - DON'T USE THIS!!!."},
        {-2, "Invalid parameter."},
        {-8, "Memory allocation failed."},
        {-37, "Not supported."},
        {-40, "Timeout."},
        {-57, "Encountered a '-' during conversion to an unsigned value."},
        {-110, "Reached the end of the file."},
        {-122, "The type of media was not recognized. Not formatted?."},
        {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
        {-230, "Internal error: Unexpected status code."},
        {-231, "Internal error: Unexpected status code."},
        {-232, "Internal error: Unexpected status code."},
        {-254, "Device i/o: CRC error."},
        {-304, "No data in pipe."},
        {-459, "Too many references: can't splice."},
        {-460, "Too many references: can't splice."},
        {-467, "Incomplete packet was submitted by guest."},
        {-619, "Code signing error."},
        {-902, "An account is restricted in a certain way."},
    };
    for (const auto &c : cases) EXPECT_STREQ(verr2str(c.code), c.text) << c.code;
}

TEST(StatusText, UnknownCodesLogAndAnswerFixedText)
{
    // The capture has to exist before the lookups, as the log line checked below is written during
    // them.
    log_capture cap;
    for (int code : {-16, -15, -17, -25, -94, -160, -203, 1, -468, -1000, 12345})
        EXPECT_STREQ(verr2str(code), INVALID) << code;
    // The code is logged twice, in decimal and as its 32-bit two's complement: 2^32 - 16 is
    // 0xfffffff0.
    EXPECT_TRUE(cap.contains("Invalid errno=-16 (0xfffffff0)\n"));
}

TEST(StatusText, WholeTableMatchesReference)
{
    int rows = 0;
    uint64_t digest = status_table_digest(&rows);
    // The row count is compared apart from the digest, so a failure shows whether a row came or
    // went or just a text or code changed.
    EXPECT_EQ(rows, 259);
    EXPECT_EQ(digest, 0xad832389cb9883ecULL);
}

TEST(ErrnoMap, StatusToErrno)
{
    // Several codes fall on one errno, such as -1 and -38 on EPERM or -44 and -52 on EAGAIN, so
    // this map cannot be turned round to get the other one.
    static const struct {
        int code, eno;
    } pairs[] = {
        {0, 0}, {-1, EPERM}, {-38, EPERM}, {-2, EINVAL}, {-4, EBADF}, {-6, EFAULT}, {-8, ENOMEM},
        {-12, ENOSYS}, {-14, ECANCELED}, {-70, ECANCELED}, {-36, ENOTTY}, {-37, ENOTSUP}, {-39, EINTR},
        {-40, ETIMEDOUT}, {-42, E2BIG}, {-44, EAGAIN}, {-50, ESRCH}, {-52, EAGAIN}, {-58, EILSEQ},
        {-102, ENOENT}, {-103, ENOTDIR}, {-105, EEXIST}, {-106, EMFILE}, {-109, ESPIPE}, {-113, EROFS},
        {-114, ETXTBSY}, {-115, ENOLCK}, {-119, EXDEV}, {-120, ENAMETOOLONG}, {-125, ENOTEMPTY},
        {-127, EISDIR}, {-128, EFBIG}, {-138, EBUSY}, {-152, ENOSPC}, {-156, ELOOP}, {-250, EIO},
        {-252, ENXIO}, {-258, ENXIO}, {-301, EPIPE}, {-304, ENODATA}, {-365, EDEADLK},
        {-436, EINPROGRESS}, {-437, EALREADY}, {-438, ENOTSOCK}, {-439, EDESTADDRREQ}, {-440, EMSGSIZE},
        {-441, EPROTOTYPE}, {-442, ENOPROTOOPT}, {-443, EPROTONOSUPPORT}, {-444, ESOCKTNOSUPPORT},
        {-445, EOPNOTSUPP}, {-446, EPFNOSUPPORT}, {-447, EAFNOSUPPORT}, {-448, EADDRINUSE},
        {-449, EADDRNOTAVAIL}, {-450, ENETDOWN}, {-451, ENETUNREACH}, {-452, ENETRESET},
        {-453, ECONNABORTED}, {-454, ECONNRESET}, {-455, ENOBUFS}, {-456, EISCONN}, {-457, ENOTCONN},
        {-458, ESHUTDOWN}, {-459, ETOOMANYREFS}, {-461, ECONNREFUSED}, {-464, EHOSTDOWN},
        {-465, EHOSTUNREACH}, {-466, EPROTO}, {-608, ENOEXEC},
    };
    for (const auto &p : pairs) EXPECT_EQ(verr_2_posix(p.code), p.eno) << p.code;

    log_capture cap;
    // A code without an entry still gets a nonzero errno, EPERM, so a failure cannot turn into
    // success; the log line is what tells it from a real -1 or -38.
    EXPECT_EQ(verr_2_posix(-999), EPERM);
    EXPECT_EQ(verr_2_posix(-460), EPERM);  // shares -459's text, not its errno
    EXPECT_TRUE(cap.contains("unkown verrno = -999\n"));
}

TEST(ErrnoMap, ErrnoToStatus)
{
    // The way back loses detail too: EINVAL, EDOM and ERANGE all become -2, and EACCES becomes
    // -38, which the other map turns into EPERM.
    static const struct {
        int eno, code;
    } pairs[] = {
        {0, 0}, {EPERM, -38}, {EACCES, -38}, {ENOENT, -102}, {ENODEV, -102}, {ESRCH, -50}, {ECHILD, -50},
        {EINTR, -39}, {EIO, -250}, {ENXIO, -258}, {E2BIG, -42}, {EOVERFLOW, -42}, {ENOEXEC, -608},
        {EBADF, -4}, {EDEADLK, -365}, {ENOMEM, -8}, {EFAULT, -6}, {EBUSY, -138}, {EEXIST, -105},
        {EXDEV, -119}, {ENOTDIR, -103}, {EISDIR, -127}, {EINVAL, -2}, {EDOM, -2}, {ERANGE, -2},
        {ENFILE, -106}, {EMFILE, -106}, {ENOTTY, -36}, {ETXTBSY, -114}, {EFBIG, -128}, {ENOSPC, -152},
        {EDQUOT, -152}, {ESPIPE, -109}, {EROFS, -113}, {EPIPE, -301}, {EAGAIN, -52}, {EINPROGRESS, -436},
        {EALREADY, -437}, {ENOTSOCK, -438}, {EDESTADDRREQ, -439}, {EMSGSIZE, -440}, {EPROTOTYPE, -441},
        {ENOPROTOOPT, -442}, {EPROTONOSUPPORT, -443}, {ESOCKTNOSUPPORT, -444}, {ENOTSUP, -37},
        {EPFNOSUPPORT, -446}, {EAFNOSUPPORT, -447}, {EADDRINUSE, -448}, {EADDRNOTAVAIL, -449},
        {ENETDOWN, -450}, {ENETUNREACH, -451}, {ENETRESET, -452}, {ECONNABORTED, -453},
        {ECONNRESET, -454}, {ENOBUFS, -455}, {EISCONN, -456}, {ENOTCONN, -457}, {ESHUTDOWN, -458},
        {ETOOMANYREFS, -459}, {ETIMEDOUT, -40}, {ECONNREFUSED, -461}, {ELOOP, -156},
        {ENAMETOOLONG, -120}, {EHOSTDOWN, -464}, {EHOSTUNREACH, -465}, {ENOTEMPTY, -125},
        {ENOLCK, -115}, {ENOSYS, -12}, {ECANCELED, -14}, {EILSEQ, -58}, {ENODATA, -304}, {EPROTO, -466},
        // Linux spellings: one value for both "not supported" names, and
        // the aliases of EAGAIN and EDEADLK.
        {EOPNOTSUPP, -37}, {EWOULDBLOCK, -52}, {EDEADLOCK, -365},
    };
    for (const auto &p : pairs) EXPECT_EQ(os_verr_get(p.eno), p.code) << p.eno;

    log_capture cap;
    // ENOTBLK is a genuine errno without an entry and 9999 is no errno at all; both answer the
    // general failure -1.
    EXPECT_EQ(os_verr_get(ENOTBLK), -1);
    EXPECT_EQ(os_verr_get(9999), -1);
    EXPECT_TRUE(cap.contains("unkown eno=9999\n"));
}

TEST(ErrnoMap, SetErrnoFromStatus)
{
    // Cleared first so that a leftover ENOENT cannot make the next check pass.
    errno = 0;
    os_errno_set_verr(-102);
    EXPECT_EQ(errno, ENOENT);
    os_last_error_set_verr(-40);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Despite its name, the clear call leaves errno as it was: the value set from -40 must still
    // be there.
    os_last_error_clear();
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(ErrnoText, TextsTrimmedAndBounded)
{
    char buf[64];
    EXPECT_STREQ(os_errno_str_r(0, buf, 8), "ok");
    EXPECT_STREQ(os_errno_str_r(ENOENT, buf, sizeof buf), strerror(ENOENT));
    // Cut at size - 1, then trimmed: "No such..." cut to "No " becomes "No".
    EXPECT_STREQ(os_errno_str_r(ENOENT, buf, 4), "No");
    // With size 1 there is room for the terminating NUL alone, so the text is empty.
    EXPECT_STREQ(os_errno_str_r(ENOENT, buf, 1), "");

    // These calls take no code and read errno themselves, so it is set right before them.
    errno = 0;
    EXPECT_STREQ(os_errno_str(), "ok");
    errno = EACCES;
    EXPECT_STREQ(os_errno_str(), strerror(EACCES));
    // errno is not set again here, so this also requires the call before to have left EACCES in
    // place.
    EXPECT_STREQ(os_last_error_str(), strerror(EACCES));
}

TEST(ErrParcel, SetMessageAndCopy)
{
    pl_err e{};
    // A NULL format leaves msg empty, and pl_err_msg() then falls back to the status text of the
    // code.
    PL_ERR_SET(&e, -37, NULL);
    EXPECT_EQ(e.code, -37);
    EXPECT_STREQ(e.msg, "");
    EXPECT_STREQ(pl_err_msg(&e), "Not supported.");
    EXPECT_STREQ(e.file, __FILE__);
    // The macro records the calling function, and gtest puts the body of a test into a method
    // named TestBody.
    EXPECT_STREQ(e.func, "TestBody");
    EXPECT_GT(e.line, 0);

    PL_ERR_SET(&e, -102, "open [%s] failed: %d", "/x", 7);
    // A message of its own takes precedence over the status text of -102.
    EXPECT_STREQ(pl_err_msg(&e), "open [/x] failed: 7");

    // The parcel's own message may be an argument.
    PL_ERR_SET(&e, -102, "dev: %s", e.msg);
    // Here the source of "%s" is the buffer being replaced. Formatting straight into it would read
    // text already overwritten, so the old message has to survive until the new one is complete.
    EXPECT_STREQ(e.msg, "dev: open [/x] failed: 7");

    pl_err c{};
    pl_err_copy(&c, &e);
    EXPECT_EQ(c.code, -102);
    EXPECT_EQ(c.line, e.line);
    EXPECT_STREQ(c.file, e.file);
    EXPECT_STREQ(c.func, e.func);
    EXPECT_STREQ(c.msg, e.msg);
    // Copying a parcel onto itself must keep the message intact.
    pl_err_copy(&c, &c);
    EXPECT_STREQ(c.msg, e.msg);

    // A caller that wants no error details may pass NULL; the call has to return without storing
    // anything.
    pl_err_set(NULL, __FILE__, __LINE__, __func__, -2, "%s", "ignored");
}

TEST(ErrParcel, LongMessageTruncated)
{
    // The test relies on 5000 being larger than PL_ERR_MSG_SIZE; raise it if the parcel's buffer
    // ever grows past that.
    std::string big(5000, 'x');
    pl_err e{};
    PL_ERR_SET(&e, -2, "%s", big.c_str());
    // The last byte of the buffer holds the NUL, hence one character less than its size.
    EXPECT_EQ(strlen(e.msg), (size_t)PL_ERR_MSG_SIZE - 1);
    pl_err c{};
    pl_err_copy(&c, &e);
    EXPECT_EQ(strlen(c.msg), (size_t)PL_ERR_MSG_SIZE - 1);
}
