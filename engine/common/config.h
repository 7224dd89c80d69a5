// The reader of the engine's configuration files (launch configuration, update manifest, maker
// configuration: one XML shape) and the lookups on a loaded one. The exported side (openConfig,
// configSetPairValue, saveConfig, closeConfig) is in zephane/config.h.
#pragma once

#include "zephane/config.h"

namespace engine::common {

// Loads path into slot, replacing what the slot held. A missing or malformed file, or one larger
// than 4 MiB, gives empty lists and an empty document; nothing is reported. Loads run one at a time (the XML visitor has
// no context of its own).
void loadConfigFile(zp_config* slot, const char* path);
// Releases the records, lists and document; the slot is then empty. NULL is ignored.
void releaseConfig(zp_config* slot);

// The value of the first Pair keyed exactly key (case-sensitive), or NULL. The text stays the
// configuration's: valid until the slot is reloaded or released.
const char* configValue(const zp_config* config, const char* key);
// The leading decimal number of configValue (white space and a sign allowed, the first other
// character ends it), clamped to 32 bits; 0 when the key is missing or the value has no digits.
int configNumber(const zp_config* config, const char* key);

// The two slots openConfig hands out, owned by the update run and the make run.
zp_config* manifestSlot();
zp_config* makeSlot();

}  // namespace engine::common
