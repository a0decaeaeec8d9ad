#pragma once
// Files a phone sends as attachments: decoded strictly, stored under the data folder in
// "mobile-uploads"/<day>/ with a time, a random part and a safe name, told to the desktop as
// "mobile-attachment-received"; and the clean-up that removes uploads older than 7 days.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "phone/router.h"

namespace tarnlex::phone {

// The name part of a stored upload: trimmed, every character other than an ASCII letter, digit,
// "-", "." or "_" made one "_", "file" when only "_" remain; cut to fit the system's name limit
// beside the stored name's prefix, the extension kept.
std::string safe_upload_name(std::string_view filename);

http::ServerReply receive_upload(const PhoneRequest& request);

struct CleanupCount {
    std::size_t files = 0, folders = 0;
};
// Removes, in every day folder under data_dir/"mobile-uploads", the files last modified before
// `now` less 7 days, then the day folders left empty. Errors leave the item in place.
CleanupCount cleanup_old_uploads(const std::filesystem::path& data_dir, std::time_t now);

}  // namespace tarnlex::phone
