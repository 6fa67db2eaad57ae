#include "codec.h"

#include <array>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdexcept>

namespace relay {

bool equalInConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // CRYPTO_memcmp takes a single length for both buffers, which is why unequal sizes are settled
    // before it.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the raw digest, 32 bytes that may include zeros, not printable text.
std::string sha256(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return std::string(reinterpret_cast<const char *>(digest.data()), length);
}

} // namespace relay
