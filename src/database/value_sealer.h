#pragma once
// The seam through which the settings store seals and opens the six sensitive values. The
// secrets area supplies the body (the per-install key); the data store never sees key bytes.
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::database {

class ValueSealer {
public:
    virtual ~ValueSealer() = default;
    // True when the stored text is in the sealed form.
    virtual bool is_encrypted(std::string_view stored) const = 0;
    // Fails when no key is loaded; the caller then refuses to store the secret.
    virtual Result<std::string> encrypt_value(std::string_view plain) const = 0;
    virtual Result<std::string> decrypt_value(std::string_view sealed) const = 0;
};

}  // namespace tarnlex::database
