// VDI fixtures made at test time: sources with data, whole zero blocks and
// an odd tail, images written by qemu-img, header fields read and patched
// in place, and a sparse image with 5000 blocks of 1 MiB whose last block
// lies beyond 4 GiB in the file. Plain POSIX calls and the real tool only,
// nothing of the code under test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace vdifx {

constexpr int64_t MiB = 1 << 20;

// Header offsets of a version 1.1 image.
constexpr int OFF_VERSION = 68, OFF_TYPE = 76, OFF_MAP = 340, OFF_DATA = 344, OFF_DISK_SIZE = 368,
              OFF_BLOCK_SIZE = 376, OFF_BLOCK_EXTRA = 380, OFF_BLOCKS = 384, OFF_ALLOCATED = 388,
              OFF_UUID_LINK = 424, OFF_UUID_PARENT = 440;

inline std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command with its output dropped; true when it exits 0.
inline bool sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string random_text(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string b(n, '\0');
    for (auto &c : b) c = static_cast<char>(gen() & 0xff);
    return b;
}

inline bool write_all(const std::string &path, const std::string &data)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = data.empty() || ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return ::close(fd) == 0 && ok;
}

inline std::string read_all(const std::string &path)
{
    std::string s;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return s;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
}

inline int64_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A source of blocks: 'd' 1 MiB of data, 'z' 1 MiB of zeros, 'h' 1 MiB
// of data with a zero run inside, then a tail of tail bytes of data.
inline std::string source(const std::string &blocks, size_t tail, uint32_t seed)
{
    std::string s;
    for (size_t i = 0; i < blocks.size(); i++) {
        std::string b = random_text(MiB, seed + static_cast<uint32_t>(i));
        if (blocks[i] == 'z') b.assign(MiB, '\0');
        if (blocks[i] == 'h') b.replace(100000, 300000, 300000, '\0');
        s += b;
    }
    return s + random_text(tail, seed + 1000);
}

// qemu-img convert of a raw file into a VDI (static: every block stored).
inline bool to_vdi(const std::string &raw, const std::string &vdi, bool is_static = false)
{
    return sh("qemu-img convert -f raw -O vdi " + std::string(is_static ? "-o static=on " : "") + quote(raw) + " " +
              quote(vdi));
}

// The bytes qemu-img reads from a VDI.
inline std::string qemu_raw(const std::string &vdi, const std::string &out)
{
    if (!sh("qemu-img convert -f vdi -O raw " + quote(vdi) + " " + quote(out))) return "<qemu-img failed>";
    return read_all(out);
}

inline bool patch(const std::string &path, int64_t off, const void *data, size_t n)
{
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::pwrite(fd, data, n, off) == static_cast<ssize_t>(n);
    return ::close(fd) == 0 && ok;
}

inline bool put32(const std::string &path, int64_t off, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return patch(path, off, b, 4);
}

inline bool put64(const std::string &path, int64_t off, uint64_t v)
{
    return put32(path, off, uint32_t(v)) && put32(path, off + 4, uint32_t(v >> 32));
}

inline uint64_t get(const std::string &path, int64_t off, int width)
{
    uint8_t b[8] = {};
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return ~0ull;
    ssize_t n = ::pread(fd, b, width, off);
    ::close(fd);
    if (n != width) return ~0ull;
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--) v = v << 8 | b[i];
    return v;
}

inline uint32_t get32(const std::string &path, int64_t off)
{
    return static_cast<uint32_t>(get(path, off, 4));
}

// The sparse image: a qemu-made header for 5000 blocks of 1 MiB, with
// block 3072 (map page 3) stored as block 0 and block 4999 as block 4200,
// so its data lies beyond 4 GiB in the file; every other block free.
struct big_image {
    std::string path;
    int64_t data_off = 0;
    std::string b3072, b4999;  // the two blocks' data
};

constexpr int BIG_BLOCKS = 5000;

inline bool make_big(big_image &img)
{
    if (!sh("qemu-img create -f vdi " + quote(img.path) + " " + std::to_string(BIG_BLOCKS) + "M")) return false;
    int64_t map = get32(img.path, OFF_MAP);
    img.data_off = get32(img.path, OFF_DATA);
    std::string entries(4 * BIG_BLOCKS, '\xff');
    auto set = [&](int b, uint32_t v) {
        for (int i = 0; i < 4; i++) entries[4 * b + i] = static_cast<char>(v >> (8 * i));
    };
    set(3072, 0);
    set(4999, 4200);
    img.b3072 = random_text(MiB, 3072);
    img.b4999 = random_text(MiB, 4999);
    return patch(img.path, map, entries.data(), entries.size()) && put32(img.path, OFF_ALLOCATED, 4201) &&
           patch(img.path, img.data_off, img.b3072.data(), MiB) &&
           patch(img.path, img.data_off + 4200 * MiB, img.b4999.data(), MiB);
}

}  // namespace vdifx
