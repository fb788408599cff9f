// Cross-function memory keys for zero-copy transfers.
#include <cstdlib>

#include <kest.h>
#include "device/nvme_emu_dev.h"
#include "device/nvme_emu_qops.h"
#include "foundation/logger.h"

namespace {

// The key forgets its mkey even when destroying it fails; the failure is only logged, so the
// caller's update or destroy carries on.
void zcopy_drop_mkey(zcopy_key *key)
{
    if (!key->mkey)
        return;
    if (kest_destroy_cross_mkey(key->mkey) != 0)
        tarn_log_err("Failed to destroy crossing mkey %p (key %u)", static_cast<void *>(key->mkey), key->id);
    key->mkey = nullptr;
    key->id = 0;
}

} // namespace

// The zeroed key has no mkey and id 0 until its first update, which therefore finds nothing to
// drop.
zcopy_key *zcopy_kest_create_key(kest_device *dev)
{
    auto *key = static_cast<zcopy_key *>(calloc(1, sizeof(zcopy_key)));
    if (!key)
        return nullptr;
    key->dev = dev;
    key->update = zcopy_kest_update_key;
    key->destroy = zcopy_kest_destroy_key;
    return key;
}

zcopy_key *nvme_emu_create_zcopy_key(nvme_emu_dev *dev)
{
    return zcopy_kest_create_key(dev->kdev);
}

bool zcopy_kest_update_key(zcopy_key *key, ibv_pd *pd)
{
    // The old mkey goes first, so a failed create leaves a null mkey and id 0, not the previous
    // pair; pd already names the new domain.
    zcopy_drop_mkey(key);
    key->pd = pd;
    key->mkey = kest_create_cross_mkey(pd, key->dev);
    if (!key->mkey) {
        key->id = 0;
        tarn_log_err("Failed to create cross function mkey");
        return false;
    }
    key->id = key->mkey->id;
    return true;
}

void zcopy_kest_destroy_key(zcopy_key *key)
{
    if (!key)
        return;
    zcopy_drop_mkey(key);
    free(key);
}
