// The table of known settings: one row per setting with its default and its
// rules. A subsystem that reads a new setting with special rules (a default,
// several values, protection, a secret) adds its row here.
#pragma once

#include <array>

#include "foundation/ini_store.h"

namespace kestrune::foundation {

inline constexpr std::uint8_t kIniMultiProtected = kIniMulti | kIniProtected;

inline constexpr std::array kIniSettings{
    IniSettingRow{"base_dir", nullptr, 0},
    IniSettingRow{"managers_password", nullptr, kIniProtected | kIniSecret | kIniHidden | kIniFromFile},
    IniSettingRow{"dictionary", "words.dat", 0},
    IniSettingRow{"domain", nullptr, 0},
    IniSettingRow{"module", nullptr, kIniMultiProtected},
    IniSettingRow{"serverhost", "127.0.0.1", kIniProtected},
    IniSettingRow{"serverport", "9000", kIniProtected},
    IniSettingRow{"log_path", "./", kIniProtected},
    // The log rotation size; "max_log_size" is accepted as its alias.
    IniSettingRow{"log_size", "100000", kIniProtected},
    IniSettingRow{"log_level", "info", 0},
    IniSettingRow{"workarea", nullptr, kIniProtected},
    IniSettingRow{"objectclass", "objectClass", kIniProtected},
    IniSettingRow{"Referral", nullptr, kIniMultiProtected},
    IniSettingRow{"dynamic_subtrees", nullptr, kIniMultiProtected},
    IniSettingRow{"admin_password", nullptr, kIniProtected | kIniSecret},
    IniSettingRow{"base_dn", nullptr, kIniMultiProtected},
    IniSettingRow{"shell", nullptr, kIniMultiProtected},
    IniSettingRow{"replicate", nullptr, kIniMultiProtected},
    IniSettingRow{"replicate_in", nullptr, kIniMultiProtected},
    // The mirror login's shared secret: no default, never logged.
    IniSettingRow{"replicate_password", nullptr, kIniProtected | kIniSecret},
    IniSettingRow{"max_ip_connection", nullptr, kIniMultiProtected},
    IniSettingRow{"max_ip_rate", nullptr, kIniMultiProtected},
    IniSettingRow{"max_pass_guess", nullptr, kIniMultiProtected},
};

// Other names for known settings.
inline constexpr std::array<IniFallbackRow, 1> kIniAliases{{
    {"max_log_size", "log_size"},
}};

// "workarea" also names "templates" as its fallback, which is no known
// setting and so never answers; only the row that works is kept.
inline constexpr std::array<IniFallbackRow, 1> kIniFallbacks{{
    {"log_path", "workarea"},
}};

}  // namespace kestrune::foundation
