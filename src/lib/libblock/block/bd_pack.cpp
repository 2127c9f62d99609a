// Packed transport: when input and output agree on a block codec, copies
// move packed blocks unchanged through the drivers' packed calls. The
// agreement sets the input's readz_on and the output's writez_on.
#include "bd_int.h"

int bd_get_pack_cap(bd_dev *dev)
{
    int32_t codec = 0;
    if (bd_ioctl(dev, BLOCK_GET_PACK_CAP, &codec, sizeof(codec)) != 0) return -1;
    return codec;
}

int bd_get_pack_param(bd_dev *dev, bd_pack_param *param)
{
    return bd_ioctl(dev, BLOCK_GET_PACK_PARAM, param, sizeof(*param)) == 0 ? 0 : -1;
}

int bd_set_pack_param(bd_dev *dev, const bd_pack_param *param)
{
    bd_pack_param p = *param;
    return bd_ioctl(dev, BLOCK_SET_PACK_PARAM, &p, sizeof(p)) == 0 ? 0 : -1;
}

void bd_pack_mode_off(bd_dev *in, bd_dev *out)
{
    if (in) in->readz_on = 0;
    if (out) out->writez_on = 0;
}

namespace {

bool is_image(const bd_dev *dev)
{
    return dev->drv->id == BD_DRV_QVZ;
}

// The output image takes its codec, block length and sector size from the
// input and the agreement.
int set_new_image(bd_dev *out, bd_pack_param *op, int32_t codec, const bd_pack_agree *agree)
{
    op->codec = codec;
    op->block_len = agree->block_len;
    op->sector = agree->sector;
    return bd_set_pack_param(out, op);
}

}  // namespace

int bd_set_best_pack_mode(bd_dev *in, bd_dev *out, bd_pack_agree *agree)
{
    chk_assert_ret(in && out && agree, -1);
    int in_codec = bd_get_pack_cap(in);
    int out_codec = bd_get_pack_cap(out);
    if (in_codec < 0 || out_codec < 0) return -1;
    int on = 0;
    bd_pack_param ip{}, op{};
    if (is_image(out) && !is_image(in)) {
        if (bd_get_pack_param(out, &op) != 0) return -1;
        if (op.new_image) {
            on = in_codec != 0;
            if (set_new_image(out, &op, on ? in_codec : op.codec, agree) != 0) return -1;
        } else {
            on = in_codec != 0 && in_codec == op.codec;
            agree->block_len = op.block_len;
        }
    } else if (is_image(in) && !is_image(out)) {
        if (bd_get_pack_param(in, &ip) != 0) return -1;
        on = out_codec != 0 && out_codec == ip.codec;
        agree->block_len = ip.block_len;
    } else if (is_image(in) && is_image(out)) {
        if (bd_get_pack_param(in, &ip) != 0 || bd_get_pack_param(out, &op) != 0) return -1;
        if (op.new_image) {
            on = 1;
            agree->block_len = ip.block_len;
            if (set_new_image(out, &op, ip.codec, agree) != 0) return -1;
        } else {
            // Blocks of the input are moved as they are stored, so an
            // existing output must take blocks of the same length.
            on = ip.codec == op.codec && ip.block_len == op.block_len;
            agree->block_len = op.block_len;
        }
    } else {
        on = in_codec != 0 && in_codec == out_codec;
    }
    // Packed blocks pass the drivers untouched, so they would bypass a
    // sector cipher and a window's bounds.
    if (in->cipher || out->cipher || in->windowed || out->windowed) on = 0;
    agree->on = on;
    in->readz_on = static_cast<uint8_t>(on);
    out->writez_on = static_cast<uint8_t>(on);
    return 0;
}
