// Error parcels, the platform status-code table and the conversions
// between status codes and errno values.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "comm/pl_comm.h"
#include "string/pl_str.h"

namespace {

// One status code with its English text. The texts are string literals, so a pointer taken from a
// row stays valid for the whole run and must not be freed.
struct verr_row {
    const char *msg;
    // Codes are sparse: the table steps from -14 to -18, for example, so a code can't be used as
    // an index and has to be searched for.
    int32_t code;
};

// Searched front to back; a few texts repeat on purpose.
const verr_row verr_tab[] = {
    // general
    {"Success.", 0},
    {"General failure - DON'T USE THIS!!!.", -1},
    {"Invalid parameter.", -2},
    {"Invalid magic or cookie.", -3},
    {"Invalid handle.", -4},
    {"Failed to lock the address range.", -5},
    {"Invalid memory pointer.", -6},
    {"Failed to patch the IDT.", -7},
    {"Memory allocation failed.", -8},
    {"Already loaded.", -9},
    {"Permission denied.", -10},
    {"Version mismatch.", -11},
    {"The request function is not implemented.", -12},
    {"Invalid flags was given.", -13},
    {"The request was aborted.", -14},
    {"Not equal.", -18},
    {"The specified path does not point at a symbolic link.", -19},
    {"Failed to allocate temporary memory.", -20},
    {"Invalid file mode mask (RTFMODE).", -21},
    {"Incorrect call order.", -22},
    {"There is no TLS (thread local storage) available for storing the current thread.", -23},
    {"Failed to set the TLS (thread local storage) entry which points to our thread structure.", -24},
    {"Not able to allocate contiguous memory.", -26},
    {"No memory available for page table or page directory.", -27},
    {"Already initialized.", -28},
    {"The specified thread is dead.", -29},
    {"The specified thread is not waitable.", -30},
    {"Pagetable not present.", -31},
    {"Invalid context. Typically an API was used by the wrong thread.", -32},
    {"The per process timer is busy.", -33},
    {"Address conflict.", -34},
    {"Unresolved (unknown) host platform error.", -35},
    {"Invalid function.", -36},
    {"Not supported.", -37},
    {"Access denied.", -38},
    {"Call interrupted.", -39},
    {"Timeout.", -40},
    {"Buffer too small to save result.", -41},
    {"Data size overflow.", -42},
    {"Max threads number reached.", -43},
    {"Max process number reached.", -44},
    {"The recipient process has refused the signal.", -45},
    {"A signal is already pending.", -46},
    {"The signal being posted is not correct.", -47},
    {"The state changed. This is a generic error message and needs a context to make sense.", -48},
    {"Error while parsing UUID string.", -49},
    {"The specified process was not found.", -50},
    {"The process specified to a non-block wait had not exited.", -51},
    {"Retry the operation.", -52},
    {"Generic parse error.", -53},
    {"Value out of range.", -54},
    {"A numeric conversion encountered a value which was too big for the target.", -55},
    {"The number begin converted (string) contained no digits.", -56},
    {"Encountered a '-' during conversion to an unsigned value.", -57},
    {"Error while characters translation (unicode and so).", -58},
    {"Encountered unicode code point which is reserved for use as endian indicator (0xffff or 0xfffe).", -59},
    {"Encountered unicode code point in the surrogate range (0xd800 to 0xdfff).", -60},
    {"A string claiming to be UTF-8 is incorrectly encoded.", -61},
    {"A string claiming to be in UTF-16 is incorrectly encoded.", -62},
    {"Encountered a unicode code point which cannot be represented as UTF-16.", -63},
    {"Got an out of memory condition trying to allocate a string.", -64},
    {"Got an out of memory condition trying to allocate a UTF-16 (/UCS-2) string.", -65},
    {"Get an out of memory condition trying to allocate a code point array.", -66},
    {"Can't free the memory because it's used in mapping.", -67},
    {"The timer can't be started because it's already active.", -68},
    {"The timer can't be stopped because it's already suspended.", -69},
    {"The operation was cancelled by the user (copy) or another thread (local ipc).", -70},
    {"Failed to initialize a memory object. Exactly what this means is OS specific.", -71},
    {"Out of memory condition when allocating memory with low physical backing.", -72},
    {"Out of memory condition when allocating physical memory (without mapping).", -73},
    {"The address (virtual or physical) is too big.", -74},
    {"Failed to map a memory object.", -75},
    {"Trailing characters.", -76},
    {"Trailing spaces.", -77},
    {"Generic not found error.", -78},
    {"Generic invalid state error.", -79},
    {"Generic out of resources error.", -80},
    {"No more handles available, too many open handles.", -81},
    {"Preemption is disabled. The requested operation can only be performed when preemption is enabled.", -82},
    {"End of string.", -83},
    {"A page count is out of range.", -84},
    {"Generic object destroyed status.", -85},
    {"Generic dangling objects status.", -86},
    {"Invalid Base64 encoding.", -87},
    {"Return instigated by a callback or similar.", -88},
    {"Authentication failure.", -89},
    {"Not a power of two.", -90},
    {"Status code, typically given as a parameter, that isn't supposed to be used.", -91},
    {"Concurrent access to the object is not allowed.", -92},
    {"The caller does not have a reference to the object. This status is used when two threads is caught sharing the same object reference.", -93},
    {"Generic no change error.", -95},
    {"Out of memory condition when allocating executable memory.", -96},
    {"The alignment is not supported.", -97},
    {"Duplicate something.", -98},
    {"Something is missing.", -99},
    // files and paths
    {"Unresolved (unknown) file i/o error.", -100},
    {"File/Device open failed.", -101},
    {"File not found.", -102},
    {"Path not found.", -103},
    {"Invalid (malformed) file/path name.", -104},
    {"The object in question already exists.", -105},
    {"Too many open files.", -106},
    {"Seek error.", -107},
    {"Seek below file start.", -108},
    {"Trying to seek on device.", -109},
    {"Reached the end of the file.", -110},
    {"Generic file read error.", -111},
    {"Generic file write error.", -112},
    {"Write protect error.", -113},
    {"Sharing violation, file is being used by another process.", -114},
    {"Unable to lock a region of a file.", -115},
    {"File access error, another process has locked a portion of the file.", -116},
    {"File or directory can't be created.", -117},
    {"Directory can't be deleted.", -118},
    {"Can't move file to another disk.", -119},
    {"The filename or extension is too long.", -120},
    {"Media not present in drive.", -121},
    {"The type of media was not recognized. Not formatted?.", -122},
    {"Can't unlock - region was not locked.", -123},
    {"Unrecoverable error: lock was lost.", -124},
    {"Can't delete directory with files.", -125},
    {"A directory operation was attempted on a non-directory object.", -126},
    {"A non-directory operation was attempted on a directory object.", -127},
    {"Tried to grow a file beyond the limit imposed by the process or the filesystem.", -128},
    {"No pending request the aio context has to wait for completion.", -129},
    {"The request could not be canceled or prepared for another transfer because it is still in progress.", -130},
    {"The request could not be canceled because it already completed.", -131},
    {"The I/O context couldn't be destroyed because there are still pending requests.", -132},
    {"The requests couldn't be submitted because that would exceed the capacity of the context.", -133},
    {"The request was canceled.", -134},
    {"The request wasn't submitted so it can't be canceled.", -135},
    {"A request was not prepared and thus could not be submitted.", -136},
    {"Not all requests could be submitted due to resource shortage.", -137},
    {"Device or resource is busy.", -138},
    {"A file operation was attempted on a non-file object.", -139},
    {"A non-file operation was attempted on a file object.", -140},
    {"Unexpected filesystem object type.", -141},
    {"A path does not start with a root specification.", -142},
    {"A path is relative, expected an absolute path.", -143},
    {"A path is not relative (start with root), expected an relative path.", -144},
    {"Zero length path.", -145},
    {"There are not enough events available on the host to create the I/O context. This exact meaning is host platform dependent.", -146},
    {"Invalid file head data.", -147},
    {"Invalid file baby data.", -148},
    {"The specified file is read only.", -149},
    {"Unresolved (unknown) disk i/o error.", -150},
    {"Invalid drive number.", -151},
    {"Disk is full.", -152},
    {"Disk was changed.", -153},
    {"Drive is locked.", -154},
    {"The specified disk or diskette cannot be accessed.", -155},
    {"Too many symbolic links.", -156},
    {"The OS does not support setting the time stamps on a symbolic link.", -157},
    {"The OS does not support changing the owner of a symbolic link.", -158},
    {"Symbolic link not allowed.", -159},
    // directory search
    {"Unresolved (unknown) search error.", -200},
    {"No more files found.", -201},
    {"No more search handles available.", -202},
    {"RTDirReadEx() failed to retrieve the extra data which was requested.", 203},
    // internal
    {"Internal error - this should never happen.", -225},
    {"Internal error no. 2.", -226},
    {"Internal error no. 3.", -227},
    {"Internal error no. 4.", -228},
    {"Internal error no. 5.", -229},
    {"Internal error: Unexpected status code.", -230},
    {"Internal error: Unexpected status code.", -231},
    {"Internal error: Unexpected status code.", -232},
    {"Internal error: Uninitialized status code. @remarks This is used by value elsewhere.", -233},
    {"Internal error: Supposedly unreachable default case in a switch.", -234},
    // device i/o
    {"Device i/o error.", -250},
    {"Device i/o: Bad unit.", -251},
    {"Device i/o: Not ready.", -252},
    {"Device i/o: Bad command.", -253},
    {"Device i/o: CRC error.", -254},
    {"Device i/o: Bad length.", -255},
    {"Device i/o: Sector not found.", -256},
    {"Device i/o: General failure.", -257},
    {"Device i/o: No such device or address.", -258},
    // pipes
    {"Unresolved (unknown) pipe i/o error.", -300},
    {"Broken pipe.", -301},
    {"Bad pipe.", -302},
    {"Pipe is busy.", -303},
    {"No data in pipe.", -304},
    {"Pipe is not connected.", -305},
    {"More data available in pipe.", -306},
    {"Expected read pipe, got a write pipe instead.", -307},
    {"Expected write pipe, got a read pipe instead.", -308},
    // semaphores and locks
    {"Unresolved (unknown) semaphore error.", -350},
    {"Too many semaphores.", -351},
    {"Exclusive semaphore is owned by another process.", -352},
    {"The semaphore is set and cannot be closed.", -353},
    {"The semaphore cannot be set again.", -354},
    {"Attempt to release mutex not owned by caller.", -355},
    {"The semaphore has been opened too many times.", -356},
    {"The maximum posts for the event semaphore has been reached.", -357},
    {"The event semaphore has already been posted.", -358},
    {"The event semaphore has already been reset.", -359},
    {"The semaphore is in use.", -360},
    {"The previous ownership of this semaphore has ended.", -361},
    {"Failed to open semaphore by name - not found.", -362},
    {"Semaphore destroyed while waiting.", -363},
    {"Nested ownership requests are not permitted for this semaphore type.", -364},
    {"Deadlock detected.", -365},
    {"Ping-Pong listen or speak out of turn error.", -366},
    {"Tried to take a semaphore in a bad context.", -367},
    {"Wrong locking order detected.", -368},
    {"Wrong release order detected.", -369},
    {"Attempt to recursively enter a non-recursive lock.", -370},
    {"Invalid parameters passed to the lock validator.", -371},
    {"The lock validator detected a deadlock.", -372},
    {"The lock validator detected an existing deadlock. The deadlock was not caused by the current operation, but existed already.", -373},
    {"Not the lock owner according our records.", -374},
    {"An illegal lock upgrade was attempted.", -375},
    {"The thread is not a valid signaller of the event.", -376},
    {"Internal error in the lock validator or related components.", -377},
    // network
    {"Unresolved (unknown) network error.", -400},
    {"The network is busy or is out of resources.", -401},
    {"Net host name not found.", -402},
    {"Network path not found.", -403},
    {"General network printing error.", -404},
    {"The machine is not on the network.", -405},
    {"Name is not unique on the network.", -406},
    {"Operation in progress.", -436},
    {"Operation already in progress.", -437},
    {"Attempted socket operation with a non-socket handle. (This includes closed handles.).", -438},
    {"Destination address required.", -439},
    {"Message too long.", -440},
    {"Protocol wrong type for socket.", -441},
    {"Protocol not available.", -442},
    {"Protocol not supported.", -443},
    {"Socket type not supported.", -444},
    {"Operation not supported.", -445},
    {"Protocol family not supported.", -446},
    {"Address family not supported by protocol family.", -447},
    {"Address already in use.", -448},
    {"Can't assign requested address.", -449},
    {"Network is down.", -450},
    {"Network is unreachable.", -451},
    {"Network dropped connection on reset.", -452},
    {"Software caused connection abort.", -453},
    {"Connection reset by peer.", -454},
    {"No buffer space available.", -455},
    {"Socket is already connected.", -456},
    {"Socket is not connected.", -457},
    {"Can't send after socket shutdown.", -458},
    {"Too many references: can't splice.", -459},
    {"Too many references: can't splice.", -460},
    {"Connection refused.", -461},
    {"Host is down.", -464},
    {"No route to host.", -465},
    {"Protocol error.", -466},
    {"Incomplete packet was submitted by guest.", -467},
    // executables and modules
    {"Invalid executable signature.", -600},
    {"Bad executable or dir.", -608},
    {"Symbol (export) not found.", -609},
    {"Module not found.", -610},
    {"Code signing error.", -619},
    // accounts
    {"This indicates that the process does not have sufficient privileges to perform the operation.", -901},
    {"An account is restricted in a certain way.", -902},
};

// Adding or removing a status row means changing this number in the same edit, otherwise the
// assert below stops the build. That catches a row lost or doubled by accident, but not a wrong
// code or text.
constexpr size_t VERR_ROWS = 259;
static_assert(sizeof(verr_tab) / sizeof(verr_tab[0]) == VERR_ROWS, "status table rows");

// A pair used by both conversion tables. The status code comes first in each of them, even in
// posix_verr_tab, which is searched by errno, so new rows keep the same order of fields there.
struct code_eno {
    int32_t code;
    int32_t eno;
};

// Status code to errno. Several codes may share one errno.
constexpr code_eno verr_posix_tab[] = {
    {0, 0},
    {-1, EPERM}, {-38, EPERM},
    {-2, EINVAL},
    {-4, EBADF},
    {-6, EFAULT},
    {-8, ENOMEM},
    {-12, ENOSYS},
    {-14, ECANCELED}, {-70, ECANCELED},
    {-36, ENOTTY},
    {-37, ENOTSUP},
    {-39, EINTR},
    {-40, ETIMEDOUT},
    {-42, E2BIG},
    // Linux has no process-count errno of its own; fork reports that
    // limit as EAGAIN.
    {-44, EAGAIN},
    {-50, ESRCH},
    {-52, EAGAIN},
    {-58, EILSEQ},
    {-102, ENOENT},
    {-103, ENOTDIR},
    {-105, EEXIST},
    {-106, EMFILE},
    {-109, ESPIPE},
    {-113, EROFS},
    {-114, ETXTBSY},
    {-115, ENOLCK},
    {-119, EXDEV},
    {-120, ENAMETOOLONG},
    {-125, ENOTEMPTY},
    {-127, EISDIR},
    {-128, EFBIG},
    {-138, EBUSY},
    {-152, ENOSPC},
    {-156, ELOOP},
    {-250, EIO},
    {-252, ENXIO}, {-258, ENXIO},
    {-301, EPIPE},
    {-304, ENODATA},
    {-365, EDEADLK},
    {-436, EINPROGRESS},
    {-437, EALREADY},
    {-438, ENOTSOCK},
    {-439, EDESTADDRREQ},
    {-440, EMSGSIZE},
    {-441, EPROTOTYPE},
    {-442, ENOPROTOOPT},
    {-443, EPROTONOSUPPORT},
    {-444, ESOCKTNOSUPPORT},
    {-445, EOPNOTSUPP},
    {-446, EPFNOSUPPORT},
    {-447, EAFNOSUPPORT},
    {-448, EADDRINUSE},
    {-449, EADDRNOTAVAIL},
    {-450, ENETDOWN},
    {-451, ENETUNREACH},
    {-452, ENETRESET},
    {-453, ECONNABORTED},
    {-454, ECONNRESET},
    {-455, ENOBUFS},
    {-456, EISCONN},
    {-457, ENOTCONN},
    {-458, ESHUTDOWN},
    {-459, ETOOMANYREFS},
    {-461, ECONNREFUSED},
    {-464, EHOSTDOWN},
    {-465, EHOSTUNREACH},
    {-466, EPROTO},
    {-608, ENOEXEC},
};

// errno to status code. On Linux ENOTSUP and EOPNOTSUPP are one value
// (kept as -37), extended attributes report a missing name as ENODATA
// (-304), and there is no separate process-limit errno.
constexpr code_eno posix_verr_tab[] = {
    {0, 0},
    {-38, EPERM}, {-38, EACCES},
    {-102, ENOENT}, {-102, ENODEV},
    {-50, ESRCH}, {-50, ECHILD},
    {-39, EINTR},
    {-250, EIO},
    {-258, ENXIO},
    {-42, E2BIG}, {-42, EOVERFLOW},
    {-608, ENOEXEC},
    {-4, EBADF},
    {-365, EDEADLK},
    {-8, ENOMEM},
    {-6, EFAULT},
    {-138, EBUSY},
    {-105, EEXIST},
    {-119, EXDEV},
    {-103, ENOTDIR},
    {-127, EISDIR},
    {-2, EINVAL}, {-2, EDOM}, {-2, ERANGE},
    {-106, ENFILE}, {-106, EMFILE},
    {-36, ENOTTY},
    {-114, ETXTBSY},
    {-128, EFBIG},
    {-152, ENOSPC}, {-152, EDQUOT},
    {-109, ESPIPE},
    {-113, EROFS},
    {-301, EPIPE},
    {-52, EAGAIN},
    {-436, EINPROGRESS},
    {-437, EALREADY},
    {-438, ENOTSOCK},
    {-439, EDESTADDRREQ},
    {-440, EMSGSIZE},
    {-441, EPROTOTYPE},
    {-442, ENOPROTOOPT},
    {-443, EPROTONOSUPPORT},
    {-444, ESOCKTNOSUPPORT},
    {-37, ENOTSUP},
    {-446, EPFNOSUPPORT},
    {-447, EAFNOSUPPORT},
    {-448, EADDRINUSE},
    {-449, EADDRNOTAVAIL},
    {-450, ENETDOWN},
    {-451, ENETUNREACH},
    {-452, ENETRESET},
    {-453, ECONNABORTED},
    {-454, ECONNRESET},
    {-455, ENOBUFS},
    {-456, EISCONN},
    {-457, ENOTCONN},
    {-458, ESHUTDOWN},
    {-459, ETOOMANYREFS},
    {-40, ETIMEDOUT},
    {-461, ECONNREFUSED},
    {-156, ELOOP},
    {-120, ENAMETOOLONG},
    {-464, EHOSTDOWN},
    {-465, EHOSTUNREACH},
    {-125, ENOTEMPTY},
    {-115, ENOLCK},
    {-12, ENOSYS},
    {-14, ECANCELED},
    {-58, EILSEQ},
    {-304, ENODATA},
    {-466, EPROTO},
};

// Compares each row with the rows after it, on the code when by_code is true and on the errno
// otherwise. It runs at compile time from the asserts below, so its quadratic cost never reaches
// the running program. Pass the field that the table is searched by; the other field is allowed to
// repeat, as EPERM does for -1 and -38.
template <size_t N>
constexpr bool unique_keys(const code_eno (&tab)[N], bool by_code)
{
    for (size_t i = 0; i < N; i++)
        for (size_t j = i + 1; j < N; j++)
            if (by_code ? tab[i].code == tab[j].code : tab[i].eno == tab[j].eno) return false;
    return true;
}
// A colliding errno value (two names for one number) would make a row dead.
static_assert(unique_keys(verr_posix_tab, true), "status codes repeat");
// This is why EOPNOTSUPP has no row of its own beside ENOTSUP: on Linux the two are equal, and
// listing both would fail here.
static_assert(unique_keys(posix_verr_tab, false), "errno values repeat");

}  // namespace

// Turns a status code into text by a linear search. It doesn't return NULL, so the result can go
// straight into a "%s". Codes without a row, such as -15, get one shared text, and only the debug
// log shows which number was asked for.
const char *verr2str(int code)
{
    // The first matching row wins, so a second row with the same code would never be reached.
    // Repeated texts do no harm, as with -459 and -460, because the search looks at the code
    // alone.
    for (const verr_row &r : verr_tab)
        if (r.code == code) return r.msg;
    // The hexadecimal form shows the 32-bit pattern of a negative code: -15 is logged as
    // 0xfffffff1.
    pl_log(LOG2_DBG, "Invalid errno=%d (0x%x)\n", code, (unsigned)code);
    return "Invalid error code";
}

// Maps a status code to one errno value. It is not an exact inverse of os_verr_get, because both
// directions merge values: EACCES becomes -38, which comes back as EPERM, and -445 becomes
// EOPNOTSUPP, which comes back as -37.
int verr_2_posix(int code)
{
    for (const code_eno &r : verr_posix_tab)
        if (r.code == code) return r.eno;
    pl_log(LOG2_WARN, "unkown verrno = %d\n", code);
    // Codes that have a text but no errno row end here as well. For example, -41 (buffer too
    // small) gives EPERM plus a warning, so a caller can't tell it from a real permission error by
    // the errno alone. Add a row to verr_posix_tab when the difference matters.
    return EPERM;
}

// Maps an errno value to a status code, taking the number as an argument instead of reading errno
// itself. Callers should pass errno before making other calls that could change it. Zero maps to
// 0, so a call made without a pending error reports success.
int os_verr_get(int eno)
{
    for (const code_eno &r : posix_verr_tab)
        if (r.eno == eno) return r.code;
    pl_log(LOG2_WARN, "unkown eno=%d\n", eno);
    // An unlisted errno becomes the general failure code. Converting that back with verr_2_posix
    // gives EPERM, so the original number survives only in the warning above.
    return -1;
}

// Sets the calling thread's errno from a status code, for callers that report failure in the POSIX
// way. Code 0 sets errno to 0, and a code without a row sets EPERM.
void os_errno_set_verr(int code)
{
    // The store comes after the lookup has returned, so whatever the lookup's warning does to
    // errno on the way is overwritten.
    errno = verr_2_posix(code);
}

// Does the same as os_errno_set_verr: on this platform both names write the one errno, so the
// later call of the two decides its value.
void os_last_error_set_verr(int code)
{
    errno = verr_2_posix(code);
}

// Writes the text for eno into the caller's buffer and returns that buffer. The text is cut to
// size - 1 bytes, then trimmed, and replaced by a numeric form if nothing is left. With size 8,
// the text "Operation not permitted" becomes "Operati".
char *os_errno_str_r(int eno, char *buf, size_t size)
{
    // Without room for even a terminator nothing is written. A NULL buffer comes back as NULL, so
    // such a caller can't print the result unchecked.
    if (!buf || size == 0) return buf;
    char sys[256];
    // This is the GNU strerror_r, which returns the text and may point at a constant string
    // instead of filling sys. Use the returned pointer, not sys, which may hold nothing. Zero is
    // answered here with "ok" and doesn't reach the library.
    const char *text = eno == 0 ? "ok" : strerror_r(eno, sys, sizeof sys);
    // Leaves one byte for the terminator. Size 1 gives len 0, and the result is then an empty
    // string, because the fallback below has no room for text either.
    size_t len = strnlen(text, size - 1);
    memcpy(buf, text, len);
    buf[len] = 0;
    char *t = str_trim(buf);
    // When the trimmed text starts further into buf, it is moved to the front so that the returned
    // pointer is the caller's own buffer. Source and target overlap, hence memmove, and the + 1
    // carries the terminator along.
    if (t != buf) memmove(buf, t, strlen(t) + 1);
    // Reached only when the text is empty after trimming. snprintf cuts the numeric form to size
    // and terminates it.
    if (!buf[0]) snprintf(buf, size, "unkown os_errno=%u (0x%x)", (unsigned)eno, (unsigned)eno);
    return buf;
}

// Describes the current errno in a buffer that belongs to the calling thread. The next call on the
// same thread overwrites it, so two results used in one log call would both show the later text.
// Copy the text if it has to last, and don't pass the pointer to a thread that may outlive this
// one.
const char *os_errno_str(void)
{
    static thread_local char buf[256];
    // errno is read as the argument, before the formatting calls inside can change it.
    return os_errno_str_r(errno, buf, sizeof buf);
}

// Shares both errno and the per-thread buffer with os_errno_str, so a call to either one
// overwrites the text returned by the other.
const char *os_last_error_str(void)
{
    return os_errno_str();
}

void os_last_error_clear(void)
{
}

// Fills a parcel with the place of the error, its status code and a formatted message. PL_ERR_SET
// supplies file, line and func from the spot where it is used. A new call replaces the earlier
// content, so to keep an older message pass err->msg as an argument, for example with the format
// "open: %s".
void pl_err_set(pl_err *err, const char *file, int line, const char *func, int code, const char *fmt, ...)
{
    // A NULL parcel means the caller doesn't want details, so functions can pass on an optional
    // err without testing it.
    if (!err) return;
    // Only the pointers are kept for file and func. They must outlive the parcel, which holds for
    // the __FILE__ and __func__ values that the macro passes.
    err->file = file;
    err->func = func;
    err->line = line;
    err->code = code;
    if (!fmt) {
        // An empty message is a valid state: pl_err_msg then falls back to the table text for the
        // code. Clearing it also keeps the text of an earlier error from appearing beside the new
        // code.
        err->msg[0] = 0;
        return;
    }
    // Format aside first: callers may pass the parcel's own message as an
    // argument (to prefix it), and the output must not overlap the input.
    char tmp[PL_ERR_MSG_SIZE];
    va_list ap;
    va_start(ap, fmt);
    // A message longer than 4095 bytes is cut here and still terminated, so n may be larger than
    // what tmp holds. That is why n is tested only for being negative and is not used as the copy
    // length.
    int n = os_vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    // After a formatting error the content of tmp can't be relied on, so the message is made empty
    // and readers get the table text instead.
    if (n < 0) tmp[0] = 0;
    // Copies the text and its terminator only, at most 4095 + 1 = 4096 bytes, which is exactly the
    // size of msg. Bytes behind the terminator keep their old content.
    memcpy(err->msg, tmp, strnlen(tmp, sizeof tmp - 1) + 1);
}

// Prefers the parcel's own message and otherwise gives the general text for its code: code -8 with
// an empty message reads "Memory allocation failed." The result may point into err, so it lasts
// only as long as the parcel and changes with the next pl_err_set on it. err must not be NULL
// here, unlike in pl_err_set.
const char *pl_err_msg(const pl_err *err)
{
    return err->msg[0] ? err->msg : verr2str(err->code);
}

// Copies a parcel without moving the whole 4 KB message array when the text is short. Both
// pointers must be valid. The message becomes independent of src, while file and func still point
// at the same strings.
void pl_err_copy(pl_err *dst, const pl_err *src)
{
    // Copying a parcel onto itself would hand memcpy overlapping ranges, which it doesn't allow.
    if (dst == src) return;
    dst->file = src->file;
    dst->func = src->func;
    dst->line = src->line;
    dst->code = src->code;
    // The bound keeps the read inside src->msg even if that array has no terminator; in that case
    // the first 4095 bytes are taken.
    size_t len = strnlen(src->msg, sizeof dst->msg - 1);
    memcpy(dst->msg, src->msg, len);
    // The terminator is written separately because len doesn't include it. With len at its limit
    // of 4095, this is the last byte of the array.
    dst->msg[len] = 0;
}
