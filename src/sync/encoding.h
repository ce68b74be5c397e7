#pragma once

// How a Library document travels: one gzip stream when that is strictly
// shorter than the document, the plain bytes ("identity") otherwise, hashed
// exactly as sent; and back, decoded by the named encoding and never inflated
// past the largest document Cloud Sync carries.

#include <functional>
#include <memory>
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

// The same decoding for a body that arrives in pieces: each piece's decoded
// bytes go to the output as they come, never past the largest document.
class DocumentDecoder {
public:
    using Output = std::function<void(std::string_view decoded)>;
    // Fails, as decode_document does, for an encoding this version cannot read.
    static lib::Result<DocumentDecoder> open(std::string_view content_encoding);
    DocumentDecoder(DocumentDecoder&&) noexcept;
    DocumentDecoder& operator=(DocumentDecoder&&) noexcept;
    ~DocumentDecoder();

    // After a failure the decoder takes nothing more.
    lib::Result<void> feed(std::string_view piece, const Output& out);
    // Fails when the body ended before its stream did.
    lib::Result<void> finish();
    bool identity() const { return !inflater_; }

private:
    struct Inflater;
    explicit DocumentDecoder(std::unique_ptr<Inflater> inflater);
    std::unique_ptr<Inflater> inflater_; // none for identity
    std::size_t decoded_ = 0;
};

} // namespace cloud_sync
