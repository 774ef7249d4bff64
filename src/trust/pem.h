// PEM blocks as signature files and certificate texts hold them.
//
// The decoder is tolerant in the way publishers' tools need: text before,
// between and after blocks is skipped, header lines ("Key: value") inside a
// block are ignored, and a malformed block is skipped rather than failing the
// whole text. It never reads outside the given text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kryvane::trust::detail {

struct PEMBlock {
  std::string type;  // the text between "BEGIN " and the closing dashes
  Bytes bytes;       // the decoded base64 body
};

// Decodes the first well-formed block of `text`. On success `rest` is the
// text after the block's END line; without a block, nullopt.
std::optional<PEMBlock> decodePEM(std::string_view text, std::string_view& rest);

}  // namespace kryvane::trust::detail
