#pragma once
// A phone's recorded voice clip turned into text by the desktop's own recogniser, with its
// settings and key, so the phone never holds a speech key.
#include "phone/router.h"

namespace tarnlex::phone {

http::ServerReply transcribe_speech(const PhoneRequest& request);

}  // namespace tarnlex::phone
