#pragma once

// How a Library document travels: one gzip stream when that is strictly
// shorter than the document, the plain bytes ("identity") otherwise, hashed
// exactly as sent; and back, decoded by the named encoding and never inflated
// past the largest document Cloud Sync carries.

#include <optional>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "sync/transport.h"

namespace cloud_sync {

// Taken by value: an identity body keeps the caller's bytes without a copy.
// A known hash of the bytes saves hashing an identity body again.
lib::Result<EncodedBody> gzip_document(std::string bytes, std::optional<std::string> plain_hash = std::nullopt);
// "gzip" or "identity" in any ASCII case, and "" as identity; parse failures otherwise.
lib::Result<std::string> decode_document(std::string body, std::string_view content_encoding);

} // namespace cloud_sync
