#pragma once
// What the client's request and mail bodies share inside the area; libcurl stays in the .cpp files.
#include "http/client.h"

namespace tarnlex::http {

// libcurl's process-wide set-up, done once before the first handle.
void global_init_once();
// The error kind of a libcurl result code (a CURLcode).
ErrorKind kind_of(int curl_code);
// Makes every socket the handle (a CURL*) opens close-on-exec, so no child keeps a connection.
void sockets_close_on_exec(void* curl_handle);

}  // namespace tarnlex::http
