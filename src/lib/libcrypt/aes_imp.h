// Private parts shared by the AES, dispatch and XTS sources.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#define AES_ROUNDS 14

// Whether the key set-ups last chose the AES instructions, and with them
// the 256-bit form for whole data units.
extern std::atomic<bool> g_cipher_hw;
extern std::atomic<bool> g_cipher_wide;

// Overwrites key material; never dropped as a dead store.
inline void secure_wipe(void *p, size_t n) { explicit_bzero(p, n); }

// XTS over nblocks whole blocks with the AES instructions: tweaks
// encrypted with the encryption schedule tweak_enc, data with the schedule
// data (encryption or decryption, as the name says).
void xts_hw_encrypt(uint8_t *p, size_t nblocks, uint64_t unit, const uint8_t *tweak_enc, const uint8_t *data);
void xts_hw_decrypt(uint8_t *p, size_t nblocks, uint64_t unit, const uint8_t *tweak_enc, const uint8_t *data);

// One whole data unit (32 blocks) in place on the 256-bit AES
// instructions; first_tweak is the unit's encrypted tweak. Call only when
// cpu_has_vaes().
void xts_vaes_unit_encrypt(uint8_t *p, const uint8_t first_tweak[16], const uint8_t *enc_schedule);
void xts_vaes_unit_decrypt(uint8_t *p, const uint8_t first_tweak[16], const uint8_t *dec_schedule);

// One XTS pass with separate tweak and data keys (the sector cipher passes
// the same key area for both): tweak_enc is an encryption schedule,
// key_area holds the data key's two schedules.
void xts_pass_imp(bool dec, void *buf, int64_t len, uint64_t unit, int cipher_id, const uint8_t *tweak_enc,
                  const uint8_t *key_area);
