#pragma once
// The secrets area owns the per-install key `.secret_key`, sealed "enc:v1:" values and the
// credential vault shared by all instances. It never logs a key, a token or a plaintext, never
// writes a secret in clear, and never replaces a key file or a vault it could not read.
#include "secrets/local_crypto.h"
#include "secrets/oauth_vault.h"
#include "secrets/startup_sealing.h"
