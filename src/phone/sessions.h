#pragma once
// The phone's view of the desktop's sessions: the live list, transcript search, one row (trashed
// ones too), create (told to the desktop as "remote:session-created"), trash and the favourite
// mark, all over the session store. Only create and delete are audited.
#include "phone/router.h"

namespace tarnlex::phone {

http::ServerReply list_sessions(const PhoneRequest& request);
http::ServerReply search_sessions(const PhoneRequest& request);
http::ServerReply read_session(const PhoneRequest& request);
http::ServerReply create_session(const PhoneRequest& request);
http::ServerReply trash_session(const PhoneRequest& request);
http::ServerReply toggle_favorite(const PhoneRequest& request);

// The search's hit limit from the `max` item: an unsigned decimal (a leading "+" allowed), 50
// when missing or unreadable, at most 200.
std::size_t search_limit(const std::optional<std::string>& max);

}  // namespace tarnlex::phone
