// Test helpers for the block layer: a temporary folder with an independent
// reader and writer (plain POSIX calls), a guard that closes devices, and
// a configurable fake driver that records what the layer hands it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "block.h"
#include "qv_tmpdir.h"

using bytes = std::vector<uint8_t>;

// Distinct bytes for every offset, so a read from the wrong place shows.
inline bytes bd_pattern(size_t n, uint32_t seed = 1)
{
    bytes b(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// The block suites' temporary folder, with byte-vector reads and writes
// through plain POSIX calls.
struct bd_tmpdir : qv_tmpdir {
    bd_tmpdir() : qv_tmpdir("qv_block") {}

    bool put(const std::string &name, const bytes &b) const
    {
        int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        bool ok = b.empty() || ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
        ::close(fd);
        return ok;
    }
    // Bytes [off, off + n) as pread delivers them (short at the end).
    bytes pread_at(const std::string &name, int64_t off, size_t n) const
    {
        bytes b(n);
        int fd = ::open(path(name).c_str(), O_RDONLY);
        if (fd < 0) return {};
        ssize_t got = ::pread(fd, b.data(), n, off);
        ::close(fd);
        b.resize(got < 0 ? 0 : static_cast<size_t>(got));
        return b;
    }
    bytes get(const std::string &name) const
    {
        return pread_at(name, 0, static_cast<size_t>(std::max<int64_t>(size(name), 0)));
    }
};

struct bd_dev_close {
    void operator()(bd_dev *d) const { bd_close(d); }
};
using bd_dev_ptr = std::unique_ptr<bd_dev, bd_dev_close>;

// Opens text; on failure the parcel's text is in *msg.
inline bd_dev_ptr bd_test_open(const std::string &text, uint32_t flags, std::string *msg = nullptr,
                               int *code = nullptr)
{
    pl_err err{};
    bd_dev *d = bd_open2s(text.c_str(), flags, nullptr, &err);
    if (!d) {
        if (msg) *msg = pl_err_msg(&err);
        if (code) *code = err.code;
    }
    return bd_dev_ptr(d);
}

inline int64_t bd_read_vec(bd_dev *d, bytes *out, int64_t len, int64_t off)
{
    out->assign(static_cast<size_t>(len), 0xEE);
    int64_t n = bd_pread(d, out->data(), len, off);
    if (n >= 0) out->resize(static_cast<size_t>(n));
    return n;
}

// MemAvailable of /proc/meminfo in bytes, read independently of the layer.
inline int64_t test_mem_available()
{
    FILE *f = fopen("/proc/meminfo", "r");
    if (!f) return 0;
    char line[256];
    long long kb = 0;
    while (fgets(line, sizeof(line), f))
        if (sscanf(line, "MemAvailable: %lld kB", &kb) == 1) break;
    fclose(f);
    return kb * 1024;
}

// ---- fake driver -------------------------------------------------------------------
// Its state travels in the descriptor's plugin slot, which the layer hands
// to probe and open unchanged.
struct fake_drv {
    bd_drv drv{};
    std::string prefix;              // probe takes URLs that begin with it
    bool open_fails_silently = false;
    bool keeps_position = false;
    uint32_t sector_if_unset = 0;    // sets dev->sector when still 0
    int32_t pos_kind = BD_KIND_BDEV;
    int64_t size = 1 << 20;
    bytes data;                      // backing store, size bytes
    int64_t pos = 0;                 // own position when keeps_position
    // What the layer handed over.
    std::string url;
    uint32_t flags = 0;
    int32_t vol_idx = 0;
    std::string text;
    std::vector<int64_t> read_offs, write_offs;
    std::vector<int> codes;
    int32_t pack_cap = 0;
    bd_pack_param pack{};
    bool pack_set = false;
    bd_pwritex_arg fill{};           // the last fill write handed over
    int fills = 0;
    bool fill_counts = false;        // a fill write answers its length (else 0)
    int opens = 0, closes = 0;

    static fake_drv *of(const bd_plugin_ops *p) { return reinterpret_cast<fake_drv *>(const_cast<bd_plugin_ops *>(p)); }
    static fake_drv *of(bd_dev *dev) { return of(dev->drv->plugin); }

    static int probe(const char *url, uint32_t, const bd_plugin_ops *p)
    {
        fake_drv *f = of(p);
        return strncmp(url, f->prefix.c_str(), f->prefix.size()) == 0 ? 0 : -1;
    }
    static void *open(const char *url, bd_open_args *a)
    {
        fake_drv *f = of(a->plugin);
        f->url = url;
        f->flags = a->flags;
        f->vol_idx = a->vol_idx;
        f->text = a->text;
        if (f->open_fails_silently) return nullptr;
        f->opens++;
        if (a->dev->sector == 0 && f->sector_if_unset) a->dev->sector = f->sector_if_unset;
        a->dev->size = f->size;
        a->dev->keeps_position = f->keeps_position;
        if (f->data.size() != static_cast<size_t>(f->size)) f->data.assign(static_cast<size_t>(f->size), 0);
        f->pos = 0;
        return f;
    }
    static int close(void *h)
    {
        static_cast<fake_drv *>(h)->closes++;
        return 0;
    }
    static int64_t at(fake_drv *f, int64_t off) { return off == -1 ? f->pos : off; }
    static int64_t read(bd_dev *, void *h, int64_t off, void *buf, int64_t len)
    {
        auto *f = static_cast<fake_drv *>(h);
        f->read_offs.push_back(off);
        int64_t o = at(f, off);
        if (o >= f->size) return 0;
        len = std::min(len, f->size - o);
        memcpy(buf, f->data.data() + o, static_cast<size_t>(len));
        if (off == -1) f->pos += len;
        return len;
    }
    static int64_t write(bd_dev *, void *h, int64_t off, const void *buf, int64_t len)
    {
        auto *f = static_cast<fake_drv *>(h);
        f->write_offs.push_back(off);
        int64_t o = at(f, off);
        if (o >= f->size) return 0;
        len = std::min(len, f->size - o);
        memcpy(f->data.data() + o, buf, static_cast<size_t>(len));
        if (off == -1) f->pos += len;
        return len;
    }
    static int64_t readz(bd_dev *dev, void *h, int64_t off, void *buf, int64_t len, int64_t *plen)
    {
        *plen = len / 2;
        return read(dev, h, off, buf, len);
    }
    static int64_t writez(bd_dev *dev, void *h, int64_t off, const void *buf, int64_t len, int64_t)
    {
        return write(dev, h, off, buf, len);
    }
    static int64_t size_of(bd_dev *, void *h) { return static_cast<fake_drv *>(h)->size; }
    static int ioctl(bd_dev *dev, void *h, int code, void *arg, int64_t)
    {
        auto *f = static_cast<fake_drv *>(h);
        f->codes.push_back(code);
        switch (code) {
        case BLOCK_SEEK:
            f->pos = *static_cast<int64_t *>(arg);
            return 0;
        case BLOCK_GET_POS_INFO: {
            auto *p = static_cast<bd_pos_info *>(arg);
            p->type = f->pos_kind;
            p->offset = f->pos;
            snprintf(p->info, sizeof(p->info), "bd_type=%s", f->drv.name);
            return 0;
        }
        case BLOCK_GET_PACK_CAP:
            *static_cast<int32_t *>(arg) = f->pack_cap;
            return 0;
        case BLOCK_GET_PACK_PARAM:
            *static_cast<bd_pack_param *>(arg) = f->pack;
            return 0;
        case BLOCK_SET_PACK_PARAM:
            f->pack = *static_cast<bd_pack_param *>(arg);
            f->pack_set = true;
            return 0;
        case BLOCK_IS_FILE:
            *static_cast<int32_t *>(arg) = 0x101;
            return 0;
        case BLOCK_GET_HASH_ALGO:
            *static_cast<uint64_t *>(arg) = 0x1;
            return 0;
        case BLOCK_PWRITEX:
            f->fill = *static_cast<bd_pwritex_arg *>(arg);
            f->fills++;
            return f->fill_counts ? static_cast<int>(f->fill.len) : 0;
        case BLOCK_PWRITEX_INIT:
            return 0;
        default:
            PL_ERR_SET(&dev->err, -37, "Not supported.");
            return -1;
        }
    }

    fake_drv(uint32_t id, const char *name, const std::string &pfx, bool writable = true, bool packed = false)
        : prefix(pfx)
    {
        drv.id = id;
        drv.plugin = reinterpret_cast<const bd_plugin_ops *>(this);
        drv.name = name;
        drv.bdrv_probe = probe;
        drv.bdrv_open = open;
        drv.bdrv_close = close;
        drv.bdrv_read = read;
        drv.bdrv_readz = packed ? readz : nullptr;
        drv.bdrv_write = writable ? write : nullptr;
        drv.bdrv_writez = packed && writable ? writez : nullptr;
        drv.bdrv_size = size_of;
        drv.bdrv_ioctl = ioctl;
    }
    fake_drv(const fake_drv &) = delete;
    fake_drv &operator=(const fake_drv &) = delete;
};

// Restarts the registry around a test so that fakes registered by it do
// not leak into the next one.
class bd_registry_guard {
public:
    bd_registry_guard()
    {
        bd_exit();
        bd_init();
    }
    ~bd_registry_guard()
    {
        bd_set_cache_drv(nullptr);
        bd_exit();
        bd_init();
    }
};

class bd_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        bd_init();
        ASSERT_TRUE(tmp.ok());
    }
    bd_tmpdir tmp;
};
