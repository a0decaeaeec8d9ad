/*
 * Opens the shared libcurl at run time and fills a table of its function pointers, which callers
 * use in place of linked symbols. The first call of libcurl() loads the library and looks up the
 * symbols in turn; later calls return the same table. A library or symbol that cannot be found
 * ends the process, so a returned table has no null slot.
 */
#include <curl/curl.h>

#include "http/curl_library.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace tarnlex::http {
namespace {

constexpr const char* kSoname = "libcurl.so.4";

[[noreturn]] void unavailable(const char* what) {
    std::fprintf(stderr, "libcurl (%s) cannot be loaded: %s\n", kSoname, what);
    std::abort();
}

template <class F>
void bind(void* library, F& slot, const char* name) {
    // F comes from the slot, whose type curl.h declares; dlsym matches the name alone, so a slot
    // bound to another function's name would compile and fail only when called.
    slot = reinterpret_cast<F>(::dlsym(library, name));
    if (!slot) unavailable(name);
}

CurlLibrary open_libcurl() {
    // RTLD_NOW makes an unresolved function fail here, not at its first call; RTLD_LOCAL keeps
    // libcurl's symbols out of the lookup for libraries loaded later.
    void* library = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!library) unavailable(::dlerror());
    CurlLibrary c{};
    bind(library, c.global_init, "curl_global_init");
    bind(library, c.easy_init, "curl_easy_init");
    bind(library, c.easy_setopt, "curl_easy_setopt");
    bind(library, c.easy_getinfo, "curl_easy_getinfo");
    bind(library, c.easy_perform, "curl_easy_perform");
    bind(library, c.easy_reset, "curl_easy_reset");
    bind(library, c.easy_cleanup, "curl_easy_cleanup");
    bind(library, c.easy_strerror, "curl_easy_strerror");
    bind(library, c.easy_nextheader, "curl_easy_nextheader");
    bind(library, c.multi_init, "curl_multi_init");
    bind(library, c.multi_add_handle, "curl_multi_add_handle");
    bind(library, c.multi_remove_handle, "curl_multi_remove_handle");
    bind(library, c.multi_perform, "curl_multi_perform");
    bind(library, c.multi_poll, "curl_multi_poll");
    bind(library, c.multi_wakeup, "curl_multi_wakeup");
    bind(library, c.multi_info_read, "curl_multi_info_read");
    bind(library, c.multi_cleanup, "curl_multi_cleanup");
    bind(library, c.slist_append, "curl_slist_append");
    bind(library, c.slist_free_all, "curl_slist_free_all");
    bind(library, c.url, "curl_url");
    bind(library, c.url_set, "curl_url_set");
    bind(library, c.url_get, "curl_url_get");
    bind(library, c.url_strerror, "curl_url_strerror");
    bind(library, c.url_cleanup, "curl_url_cleanup");
    bind(library, c.free, "curl_free");
    return c;  // the library stays open for the process
}

}  // namespace

const CurlLibrary& libcurl() {
    // Threads that make the first call together wait for one initialisation.
    static const CurlLibrary library = open_libcurl();
    return library;
}

}  // namespace tarnlex::http
