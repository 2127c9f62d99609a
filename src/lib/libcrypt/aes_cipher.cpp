// Dispatch by cipher id: key set-up into a key area and block operations
// that take the AES instructions when the last key set-up chose them, the
// table-driven cipher otherwise. Both give the same bytes, so the switch
// may be read by one call while another key set-up rewrites it.
#include "aes_imp.h"
#include "crypt.h"

std::atomic<bool> g_cipher_hw{false};
std::atomic<bool> g_cipher_wide{false};

namespace {
std::atomic<bool> g_hw_forced_off{false};
std::atomic<bool> g_wide_forced_off{false};

void choose_forms()
{
    const bool hw = cpu_has_aes() && !g_hw_forced_off.load();
    g_cipher_wide.store(hw && cpu_has_vaes() && !g_wide_forced_off.load());
    g_cipher_hw.store(hw);
}

bool hw_on() { return g_cipher_hw.load(std::memory_order_relaxed); }
}  // namespace

void cipher_hw_force_off(bool off)
{
    g_hw_forced_off.store(off);
    choose_forms();
}

void cipher_hw_wide_force_off(bool off)
{
    g_wide_forced_off.store(off);
    choose_forms();
}

int cipher_key_init(int cipher_id, const void *key, uint8_t *key_area)
{
    choose_forms();
    if (cipher_id != CIPHER_ID_AES) return -1;
    aes_key_schedule_enc(key, key_area);
    aes_key_schedule_dec(key, key_area + AES_SCHEDULE_SIZE);
    return 0;
}

bool cipher_use_hw_batch(int cipher_id) { return cipher_id == CIPHER_ID_AES && hw_on(); }

void cipher_block_encrypt(int cipher_id, void *block, const uint8_t *enc_schedule)
{
    if (cipher_id != CIPHER_ID_AES) return;
    if (hw_on())
        aes_hw_cpu_encrypt(enc_schedule, block);
    else
        aes_encrypt(block, block, enc_schedule);
}

void cipher_block_decrypt(int cipher_id, void *block, const uint8_t *key_area)
{
    if (cipher_id != CIPHER_ID_AES) return;
    const uint8_t *dec = key_area + AES_SCHEDULE_SIZE;
    if (hw_on())
        aes_hw_cpu_decrypt(dec, block);
    else
        aes_decrypt(block, block, dec);
}

void cipher_blocks_encrypt(int cipher_id, void *blocks, const uint8_t *enc_schedule, size_t n)
{
    uint8_t *p = (uint8_t *)blocks;
    if (cipher_use_hw_batch(cipher_id) && n % CIPHER_UNIT_BLOCKS == 0) {
        for (size_t i = 0; i < n; i += CIPHER_UNIT_BLOCKS) aes_hw_cpu_encrypt_32_blocks(enc_schedule, p + 16 * i);
        return;
    }
    for (size_t i = 0; i < n; i++) cipher_block_encrypt(cipher_id, p + 16 * i, enc_schedule);
}

void cipher_blocks_decrypt(int cipher_id, void *blocks, const uint8_t *key_area, size_t n)
{
    uint8_t *p = (uint8_t *)blocks;
    if (cipher_use_hw_batch(cipher_id) && n % CIPHER_UNIT_BLOCKS == 0) {
        for (size_t i = 0; i < n; i += CIPHER_UNIT_BLOCKS)
            aes_hw_cpu_decrypt_32_blocks(key_area + AES_SCHEDULE_SIZE, p + 16 * i);
        return;
    }
    for (size_t i = 0; i < n; i++) cipher_block_decrypt(cipher_id, p + 16 * i, key_area);
}
