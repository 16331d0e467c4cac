// The form in which the program holds the package key: for each hexadecimal
// digit, the positions at which it stands in the key's and the IV's text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace upgrade {

inline constexpr size_t KEY_TABLE_ROWS = 16;   // one per digit value
inline constexpr size_t KEY_TABLE_ROW = 64;    // count + 63 key positions
inline constexpr size_t IV_TABLE_ROW = 32;     // count + 31 IV positions
inline constexpr size_t KEY_BUFFER_LEN = 1025;

// Position 0 is stored as this, since a 0 ends a row.
inline constexpr uint8_t POSITION_ZERO = 255;

using KeyTable = volatile uint8_t[KEY_TABLE_ROWS][KEY_TABLE_ROW];
using IvTable = volatile uint8_t[KEY_TABLE_ROWS][IV_TABLE_ROW];

// Counts the rows of both tables (in place), spreads their digits into two
// fresh buffers and decodes them. 0, or -1 with both outputs null.
int assemble_package_key(KeyTable& key_table, IvTable& iv_table, uint8_t** key_out,
                         uint8_t** iv_out);

}  // namespace upgrade
