#pragma once
// libcurl, opened at its first use instead of with the program: it brings a TLS stack of its own
// (GnuTLS with p11-kit, Nettle and GMP, through its LDAP and RTMP support) besides OpenSSL, whose
// loading and constructors cost every start about 3 MiB, while a run that makes no request of
// its own needs none of it. Only the area's sources include this, after <curl/curl.h>.
#include <curl/curl.h>

namespace tarnlex::http {

// The functions of libcurl the area calls, each of the type curl.h declares.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_nextheader) easy_nextheader;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
};

// Opened once, by its soname (the package depends on it); a system without it ends the process
// with a message, as the loader did at start when the program was linked to it.
const CurlLibrary& libcurl();

}  // namespace tarnlex::http
